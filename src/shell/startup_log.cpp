/*
 * Names, opens, writes and prunes the log files that are created one per start. Pruning walks the
 * folder through an open listing, filters entries by name, sorts them by age and deletes by name
 * relative to that same open folder, so a path swapped meanwhile has no effect. Writing goes
 * through a shared LogState that owns the descriptor and a lock. Both the file names and the line
 * stamps come from one split of the time into UTC parts.
 */
#include "shell/startup_log.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "trellis/app.h"

namespace zephyn {

namespace {

using namespace std::chrono;

struct UtcParts {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
  std::int64_t nanos;  // 0..999'999'999
};

UtcParts split_utc(system_clock::time_point time) {
  const auto ns = time_point_cast<nanoseconds>(time);
  // Rounds down, not towards zero, so times before the epoch keep non-negative parts: half a
  // second before it gives second -1 with 500'000'000 nanoseconds, which is 23:59:59.5 of the
  // previous day.
  const auto secs = floor<seconds>(ns);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return UtcParts{int(ymd.year()),     unsigned(ymd.month()),    unsigned(ymd.day()),
                  long(hms.hours().count()), long(hms.minutes().count()), long(hms.seconds().count()),
                  std::int64_t((ns - secs).count())};
}

}  // namespace

LogState::LogState(std::filesystem::path logs_dir, std::filesystem::path log_file, int fd)
    : logsDir(std::move(logs_dir)), logFile(std::move(log_file)), file(fd) {}

LogState::~LogState() {
  // A negative descriptor stands for no open file.
  if (file >= 0) ::close(file);
}

namespace {

// The folder itself: a link in its place is not followed.
int open_folder(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::optional<std::string> logs_dir_error(const std::filesystem::path& logs_dir) {
  const int fd = open_folder(logs_dir);
  // errno is read at once, before another call can overwrite it.
  if (fd < 0) return std::error_code(errno, std::system_category()).message();
  ::close(fd);
  return std::nullopt;
}

StartupLogListing::StartupLogListing(std::filesystem::path logs_dir) : logs_dir_(std::move(logs_dir)) {
  // Uses the member, because the parameter of the same meaning has been moved from.
  const int fd = open_folder(logs_dir_);
  if (fd < 0) return;
  dir_ = ::fdopendir(fd);
  // On success the DIR owns the descriptor and closedir closes it; on failure it is still ours to
  // close.
  if (!dir_) ::close(fd);
}

void StartupLogListing::remove(const StartupLogFile& file) {
  // unlinkat without AT_REMOVEDIR: a folder named like a log stays, a link goes itself.
  if (dir_) (void)::unlinkat(::dirfd(dir_), file.path.filename().c_str(), 0);
}

StartupLogListing::~StartupLogListing() {
  if (dir_) ::closedir(dir_);
}

bool is_startup_log_name(std::string_view raw_name) {
  // Returns a newly allocated string, so it is copied and then freed with g_free.
  gchar* valid = g_utf8_make_valid(raw_name.data(), gssize(raw_name.size()));
  std::string name(valid);
  g_free(valid);
  // The suffix is compared with its case, the prefix without: "Startup-x.log" passes and
  // "startup-x.LOG" does not.
  if (!name.ends_with(kStartupLogSuffix)) return false;
  // Keeps the loop below from reading past the end of a name such as "a.log".
  if (name.size() < kStartupLogPrefix.size()) return false;
  for (std::size_t i = 0; i < kStartupLogPrefix.size(); ++i) {
    if (g_ascii_tolower(name[i]) != kStartupLogPrefix[i]) return false;
  }
  return true;
}

std::optional<StartupLogFile> next_startup_log_file(StartupLogListing& listing) {
  if (!listing.dir_) return std::nullopt;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.dir_);
    if (!entry) return std::nullopt;  // the end, or a listing error: nothing more can be read
    const std::string_view name = entry->d_name;
    // This also drops the "." and ".." entries.
    if (!is_startup_log_name(name)) continue;
    struct stat st {};
    // The entry itself: a link's own time, not its target's.
    if (::fstatat(::dirfd(listing.dir_), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Upholds the rule that modifiedSecs is never negative; such an entry is no candidate and so
    // is not pruned either.
    if (st.st_mtim.tv_sec < 0) continue;
    // The name is copied into the path here, since the next readdir may overwrite the entry.
    return StartupLogFile{listing.logs_dir_ / std::string(name), std::int64_t(st.st_mtim.tv_sec)};
  }
}

std::vector<StartupLogFile> collect_startup_log_files(const std::filesystem::path& logs_dir) {
  std::vector<StartupLogFile> files;
  StartupLogListing listing(logs_dir);
  while (auto file = next_startup_log_file(listing)) files.push_back(std::move(*file));
  return files;
}

void sort_log_files_newest_first(std::vector<StartupLogFile>& files) {
  // The comparison is strict, as sorting requires: equal times must compare false in both
  // directions.
  std::stable_sort(files.begin(), files.end(),
                   [](const StartupLogFile& a, const StartupLogFile& b) { return a.modifiedSecs > b.modifiedSecs; });
}

void prune_startup_logs(const std::filesystem::path& logs_dir, std::int64_t now_secs) {
  // One open folder for the listing and the deletions, so both see the same folder.
  StartupLogListing listing(logs_dir);
  // The listing is read to its end before anything is deleted, because the sort needs the whole
  // set and deleting during a listing could disturb it.
  std::vector<StartupLogFile> files;
  while (auto file = next_startup_log_file(listing)) files.push_back(std::move(*file));
  sort_log_files_newest_first(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Signed: a time in the future is never too old.
    const bool too_old = now_secs - files[i].modifiedSecs > startup_log_max_age_secs;
    // The index counts from 0, so the 21st newest file is the first to go by number. The age test
    // is strict: a file exactly 604800 seconds old stays, one of 604801 goes even if it is among
    // the newest.
    if (i >= startup_log_keep_count || too_old) listing.remove(files[i]);
  }
}

std::string startup_log_file_name(std::chrono::system_clock::time_point time) {
  const UtcParts t = split_utc(time);
  char buf[64];
  // Hyphens replace the colons of the time. Milliseconds are cut, not rounded: 45'678'000
  // nanoseconds gives ".045". The fixed widths make names with four-digit years sort by time.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld-%02ld-%02ld.%03lldZ", t.year, t.month, t.day, t.hours,
                t.minutes, t.seconds, static_cast<long long>(t.nanos / 1'000'000));
  return std::string(kStartupLogPrefix) + buf + std::string(kStartupLogSuffix);
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  const UtcParts t = split_utc(time);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", t.year, t.month, t.day, t.hours,
                        t.minutes, t.seconds);
  std::string out(buf, std::size_t(n));
  if (t.nanos != 0) {
    // Picks the shortest of three widths that loses nothing: 120'000'000 gives ".120", 120'500'000
    // gives ".120500" and 1 gives ".000000001".
    if (t.nanos % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(t.nanos / 1'000'000));
    else if (t.nanos % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(t.nanos / 1'000));
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(t.nanos));
    out.append(buf, std::size_t(n));
  }
  out += "+00:00";
  return out;
}

std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view message) {
  std::string line = "[";
  line += format_rfc3339(time);
  line += "] [INFO] ";
  line += message;
  line += '\n';
  return line;
}

std::optional<int> open_startup_log(const std::filesystem::path& path, std::string* error) {
  // Neither O_EXCL nor O_TRUNC is given, so a file that already has this name is continued, not
  // refused or emptied.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (error) *error = std::error_code(errno, std::system_category()).message();
    return std::nullopt;
  }
  return fd;
}

void log_line(LogState& state, std::string_view message) {
  // The line is stamped and built before the lock is taken, which keeps the lock short; two
  // threads may therefore write their lines slightly out of stamp order.
  const std::string line = format_log_line(std::chrono::system_clock::now(), message);
  std::lock_guard lock(state.fileLock);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write may accept just part of the line, so the loop goes on from where it stopped. The lock
    // is held throughout, so lines from other threads cannot land in the middle.
    const ssize_t n = ::write(state.file, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an error or no progress: the rest of the line is dropped
    data += n;
    left -= std::size_t(n);
  }
}

std::shared_ptr<LogState> lookup_log_state(trellis::App& app) { return app.try_state<LogState>(); }

}  // namespace zephyn
