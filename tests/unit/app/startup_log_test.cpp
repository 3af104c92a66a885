/*
 * Checks startup logs on real files in temporary folders: which old ones are pruned, how times and
 * file names are written, and how lines are appended. A prune case lists entries with chosen
 * times; create() builds them, the folder is read before and after the prune, and the difference
 * must match the case's expectation. Pruning and formatting get fixed times, so the clock has no
 * influence on them. Lines written through log_line carry the real time, so there only their shape
 * is checked.
 */
#include "shell/startup_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using zephyn_test::TempDir;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;  // a fixed "now" in 2027
// Seven days of 86400 seconds. An age equal to this is still kept; one second more is too old.
constexpr std::int64_t kWeek = 604800;

enum class Kind { File, Folder, Link };

struct Entry {
  std::string name;
  std::int64_t mtime;        // seconds since the epoch of the entry itself
  Kind kind = Kind::File;
  std::string link_target;   // Link: a name in the same folder (created as a plain file)
  // Separate from mtime so that a link and its target can disagree about being old.
  std::int64_t target_mtime = 0;
};

Entry at(std::string name, std::int64_t mtime, Kind kind = Kind::File) {
  return Entry{std::move(name), mtime, kind, "", 0};
}
// The age counts back from kNow, so 60 gives 1799999940. A larger age is an older file, and some
// cases pass two weeks.
Entry young(std::string name, std::int64_t age) { return at(std::move(name), kNow - age); }

// AT_SYMLINK_NOFOLLOW stamps a link itself; without it the target would get the time and the link
// cases would test nothing.
void set_own_mtime(const fs::path& path, std::int64_t secs) {
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void create(const fs::path& dir, const Entry& e) {
  const fs::path path = dir / e.name;
  switch (e.kind) {
    case Kind::File:
      // The temporary stream closes at the end of the statement, so no late write can disturb the
      // time set below.
      std::ofstream(path) << "old run\n";
      break;
    case Kind::Folder:
      fs::create_directory(path);  // empty: a remove that also takes folders would take it
      break;
    case Kind::Link:
      std::ofstream(dir / e.link_target) << "target\n";
      set_own_mtime(dir / e.link_target, e.target_mtime);
      fs::create_symlink(e.link_target, path);
      break;
  }
  // Comes last, since creating or writing an entry stamps it with the present time.
  set_own_mtime(path, e.mtime);
}

// Keeps the order the system returns, which is unspecified but is what ties between equal times
// are settled by. It is therefore not sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

std::set<std::string> names_in(const fs::path& dir) {
  auto names = listing(dir);
  return {names.begin(), names.end()};
}

using Expectation = std::function<std::set<std::string>(const std::vector<std::string>& listing_order)>;

// For expectations that do not depend on the listing order. The names are captured by value
// because the returned function outlives the parameter.
Expectation deletes(std::set<std::string> names) {
  return [names](const std::vector<std::string>&) { return names; };
}

struct PruneCase {
  std::string title;
  std::vector<Entry> entries;
  Expectation deleted;
};

// File i is first_age + i * step seconds old, so a higher number is an older file: with 25, 60 and
// 60, number 00 is 60 seconds old and number 24 is 1500.
std::vector<Entry> numbered(const std::string& stem, int count, std::int64_t first_age, std::int64_t step) {
  std::vector<Entry> out;
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%02d.log", stem.c_str(), i);
    out.push_back(young(name, first_age + i * step));
  }
  return out;
}

// The cases pin two rules for matching files: those older than a week go, and of the rest the 20
// newest stay.
std::vector<PruneCase> prune_cases() {
  std::vector<PruneCase> cases;

  // All are under half an hour old, so the age rule takes none; numbers 00 to 19 fill the 20
  // places and 20 to 24 are left over.
  cases.push_back({"25 young files: the 5 oldest go", numbered("startup-", 25, 60, 60),
                   deletes({"startup-20.log", "startup-21.log", "startup-22.log", "startup-23.log",
                            "startup-24.log"})});

  cases.push_back({"exactly seven days stays, one second more goes",
                   {young("startup-week.log", kWeek), young("startup-week-and-a-second.log", kWeek + 1)},
                   deletes({"startup-week-and-a-second.log"})});

  {
    // All too old, so every candidate is deleted and every non-candidate stays.
    std::vector<Entry> e;
    // The prefix "startup-" matches in any case but ".log" only in lower case, and nothing is
    // needed between them. "startup.log" lacks the hyphen. Bytes that are not UTF-8 do not keep a
    // name from matching.
    for (const char* name : {"STARTUP-x.log", "Startup-2026.log", "startup-x.LOG", "startup.log", "startup-.log",
                             "startup-\xff\xfe.log", "\xffstartup-.log", "xstartup-1.log", "startup-1.log.bak"})
      e.push_back(young(name, 2 * kWeek));
    cases.push_back({"name matching", e,
                     deletes({"STARTUP-x.log", "Startup-2026.log", "startup-.log", "startup-\xff\xfe.log"})});
  }

  {
    // With the future file there are 21 for 20 places. It sorts first and pushes out
    // startup-19.log, the oldest at 200 seconds.
    auto e = numbered("startup-", 20, 10, 10);
    e.push_back(at("startup-future.log", kNow + 10 * kWeek));
    cases.push_back({"a future time survives the age rule and sorts first", e, deletes({"startup-19.log"})});
  }

  {
    // 18 newer files, then three with one equal second: places 18, 19, 20. Only the last
    // of the three in listing order falls beyond the 20th place.
    auto e = numbered("startup-", 18, 10, 10);
    for (const char* name : {"startup-tie-a.log", "startup-tie-b.log", "startup-tie-c.log"})
      e.push_back(young(name, 1000));
    // Which tie comes last is known only once the folder exists, so the answer is worked out from
    // its listing. at(2) throws if fewer than three ties were found.
    cases.push_back({"equal seconds keep the listing order", e, [](const std::vector<std::string>& order) {
                       std::vector<std::string> ties;
                       for (const auto& n : order)
                         if (n.starts_with("startup-tie-")) ties.push_back(n);
                       return std::set<std::string>{ties.at(2)};
                     }});
  }

  {
    std::vector<Entry> e;
    // Old enough for the age rule, yet it has to stay because only files and links are candidates.
    e.push_back(at("startup-folder.log", kNow - 2 * kWeek, Kind::Folder));
    // Old link to a young target: the link's own time counts, the target stays.
    e.push_back(Entry{"startup-old-link.log", kNow - 2 * kWeek, Kind::Link, "young-target", kNow - 10});
    // Young link to an old target: stays.
    e.push_back(Entry{"startup-young-link.log", kNow - 10, Kind::Link, "old-target", kNow - 3 * kWeek});
    cases.push_back({"a folder and links named like logs", e, deletes({"startup-old-link.log"})});
  }

  {
    // A time before the epoch is skipped: neither counted nor deleted.
    auto e = numbered("startup-", 20, 10, 10);
    // Its age would be far over a week, so it would be deleted if the age rule were applied to it.
    e.push_back(at("startup-prehistoric.log", -100));
    cases.push_back({"a time before the epoch is skipped", e, deletes({})});
  }

  cases.push_back({"an empty folder", {}, deletes({})});
  return cases;
}

TEST(StartupLogPrune, Cases) {
  TempDir root;
  int index = 0;
  for (const auto& c : prune_cases()) {
    SCOPED_TRACE(c.title);
    // A folder of its own for each case, so files left by one do not count in the next.
    const fs::path dir = root.path() / std::to_string(index++);
    fs::create_directory(dir);
    for (const auto& e : c.entries) create(dir, e);
    // A failed ASSERT in create or set_own_mtime leaves only that function; without this return
    // the case would go on with wrong times.
    if (::testing::Test::HasFatalFailure()) return;

    // Read before the prune, while the folder is as the prune will find it; the tie case depends
    // on this order.
    const auto order = listing(dir);
    const auto before = names_in(dir);
    const auto expected_deleted = c.deleted(order);
    // A misspelt expectation would subtract nothing below and blame the prune, so it is caught
    // here.
    for (const auto& name : expected_deleted) ASSERT_TRUE(before.count(name)) << name;

    zephyn::prune_startup_logs(dir, kNow);

    std::set<std::string> expected;
    // set_difference needs both ranges sorted, which the sets provide; what is left is each entry
    // that should survive.
    std::set_difference(before.begin(), before.end(), expected_deleted.begin(), expected_deleted.end(),
                        std::inserter(expected, expected.end()));
    EXPECT_EQ(names_in(dir), expected);
  }
}

TEST(StartupLogPrune, ALinkInPlaceOfTheFolderIsNeverFollowed) {
  TempDir root;
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // All 25 are over the age limit, so a prune that went through the link would empty the folder.
  for (const auto& e : numbered("startup-", 25, 2 * kWeek, 60)) create(elsewhere, e);
  const fs::path logs = root.path() / "logs";
  fs::create_directory_symlink(elsewhere, logs);
  const auto before = names_in(elsewhere);

  zephyn::prune_startup_logs(logs, kNow);
  EXPECT_EQ(names_in(elsewhere), before);
  EXPECT_TRUE(zephyn::collect_startup_log_files(logs).empty());

  // Setup treats such a folder as one it cannot use, with the system's text.
  auto refused = zephyn::logs_dir_error(logs);
  // An empty result means the folder can be used, so the text may be read only after this check.
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::error_code(ENOTDIR, std::system_category()).message());  // not a folder: a link
  // The same folder reached by its real path is accepted, so the refusal above is due to the link.
  EXPECT_EQ(zephyn::logs_dir_error(elsewhere), std::nullopt);
  EXPECT_TRUE(zephyn::logs_dir_error(root.path() / "missing"));
}

TEST(StartupLogPrune, CandidatesCarryPathAndWholeSecondsInListingOrder) {
  TempDir dir;
  std::ofstream(dir.path() / "startup-a.log") << "a";
  std::ofstream(dir.path() / "startup-b.log") << "b";
  std::ofstream(dir.path() / "other.txt") << "c";
  // One nanosecond short of second 1235: the time has to be cut to 1234, not rounded.
  timespec times[2] = {{1234, 999'999'999}, {1234, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "startup-a.log").c_str(), times, 0), 0);

  std::vector<std::string> order;
  // Drops the one name that is no candidate, leaving the order the collected files should have.
  for (const auto& n : listing(dir.path()))
    if (n != "other.txt") order.push_back(n);

  const auto files = zephyn::collect_startup_log_files(dir.path());
  // Guards the loop below, where a surplus file would index past the end of order.
  ASSERT_EQ(files.size(), 2u);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].path, dir.path() / order[i]);
  for (const auto& f : files)
    if (f.path.filename() == "startup-a.log") {
      EXPECT_EQ(f.modifiedSecs, 1234);
    }

  // A folder that does not exist gives an empty list, so a prune has nothing to do there.
  EXPECT_TRUE(zephyn::collect_startup_log_files(dir.path() / "missing").empty());
}

TEST(StartupLogPrune, SortIsStableNewestFirst) {
  // By time the groups are b and d at 9, then a, c and f at 5, then e at 1. Within a group the
  // input order stays, which gives "bdacfe".
  std::vector<zephyn::StartupLogFile> files = {{"a", 5}, {"b", 9}, {"c", 5}, {"d", 9}, {"e", 1}, {"f", 5}};
  zephyn::sort_log_files_newest_first(files);
  std::string order;
  for (const auto& f : files) order += f.path.string();
  EXPECT_EQ(order, "bdacfe");
}

struct TimeCase {
  std::int64_t secs;
  std::int64_t nanos;
  const char* rfc3339;
  const char* file_name;
};

// The line's stamp has no fraction or one of 3, 6 or 9 digits, the fewest that lose nothing, while
// the file name has three digits, cut and not rounded. 123'456'000 nanoseconds give ".123456" in
// the line and ".123" in the name; 999'999'999 give ".999" in the name and do not carry into the
// next second. The name also has hyphens where the time has colons.
TEST(StartupLogFormat, LineAndFileName) {
  const TimeCase cases[] = {
      {1797679290, 0, "2026-12-19T11:21:30+00:00", "startup-2026-12-19T11-21-30.000Z.log"},
      {1797679290, 123'000'000, "2026-12-19T11:21:30.123+00:00", "startup-2026-12-19T11-21-30.123Z.log"},
      {1797679290, 123'456'000, "2026-12-19T11:21:30.123456+00:00", "startup-2026-12-19T11-21-30.123Z.log"},
      {1797679290, 123'456'789, "2026-12-19T11:21:30.123456789+00:00", "startup-2026-12-19T11-21-30.123Z.log"},
      {1797679290, 1, "2026-12-19T11:21:30.000000001+00:00", "startup-2026-12-19T11-21-30.000Z.log"},
      {1797679290, 1'000, "2026-12-19T11:21:30.000001+00:00", "startup-2026-12-19T11-21-30.000Z.log"},
      {1797679290, 999'999'999, "2026-12-19T11:21:30.999999999+00:00", "startup-2026-12-19T11-21-30.999Z.log"},
      {1709251199, 500'000'000, "2024-02-29T23:59:59.500+00:00", "startup-2024-02-29T23-59-59.500Z.log"},
      {946684799, 10'000'000, "1999-12-31T23:59:59.010+00:00", "startup-1999-12-31T23-59-59.010Z.log"},
      {0, 0, "1970-01-01T00:00:00+00:00", "startup-1970-01-01T00-00-00.000Z.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    // The rows with single nanoseconds need a system clock that counts in nanoseconds; a coarser
    // one would cut those digits here.
    const system_clock::time_point t{duration_cast<system_clock::duration>(seconds(c.secs) + nanoseconds(c.nanos))};
    EXPECT_EQ(zephyn::format_rfc3339(t), c.rfc3339);
    EXPECT_EQ(zephyn::format_log_line(t, "setup: begin"), std::string("[") + c.rfc3339 + "] [INFO] setup: begin\n");
    EXPECT_EQ(zephyn::startup_log_file_name(t), c.file_name);
  }
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StartupLogWrite, AppendsStampedLinesToAnExistingFileWithMode0666BeforeUmask) {
  TempDir dir;
  const fs::path path = dir.path() / "startup-same.log";
  // Fixes the mask so that the result does not depend on who runs the test: 0666 without the bits
  // of 022 is 0644. The mask belongs to the whole process, so it is put back before any assertion
  // can leave the test.
  const mode_t old_mask = ::umask(022);
  std::string error;
  auto fd = zephyn::open_startup_log(path, &error);
  ::umask(old_mask);
  ASSERT_TRUE(fd) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    // The inner block ends this state before the file is opened again, as it would be between two
    // starts.
    zephyn::LogState state(dir.path(), path, *fd);
    zephyn::log_line(state, "first");
  }
  // A second start with the same file name appends.
  auto again = zephyn::open_startup_log(path, &error);
  ASSERT_TRUE(again) << error;
  {
    zephyn::LogState state(dir.path(), path, *again);
    zephyn::log_line(state, "second");
  }
  const std::string text = read_file(path);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // Two lines show that the second open kept the first line; opening with truncation would leave
  // only "second".
  ASSERT_EQ(got.size(), 2u) << text;
  const char* messages[] = {"first", "second"};
  for (std::size_t i = 0; i < 2; ++i) {
    // "[YYYY-MM-DDTHH:MM:SS[.fraction]+00:00] [INFO] message"
    const auto& l = got[i];
    // Makes the fixed positions below readable: '[' is at 0, the ten characters of the date at 1
    // to 10, and the T at 11.
    ASSERT_GT(l.size(), 30u);
    EXPECT_EQ(l[0], '[');
    EXPECT_EQ(l[11], 'T');
    // The fraction varies in length with the real time, so the end of the stamp is searched for.
    // The searched text is 15 characters long, and the message starts right after it.
    const auto close = l.find("+00:00] [INFO] ");
    ASSERT_NE(close, std::string::npos) << l;
    EXPECT_EQ(l.substr(close + 15), messages[i]);
  }
  // getline also returns a last line without a line end, so the final newline needs its own check.
  EXPECT_EQ(text.back(), '\n');
}

TEST(StartupLogWrite, OpenFailureGivesTheSystemText) {
  TempDir dir;
  std::string error;
  // The parent folder is missing and is not created by the open, which fails and fills in the
  // error text.
  EXPECT_FALSE(zephyn::open_startup_log(dir.path() / "missing" / "startup-x.log", &error));
  EXPECT_EQ(error, "No such file or directory");
}

TEST(StartupLogWrite, WriteErrorsDropTheLine) {
  // A full disk and a closed descriptor: the line is dropped and the call returns.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // On Linux each write to /dev/full fails with "no space left", which stands in for a full disk.
  ASSERT_GE(full, 0);
  {
    zephyn::LogState state("/dev", "/dev/full", full);
    zephyn::log_line(state, "lost");
  }
  // Writing to descriptor -1 fails as well. There is nothing to compare afterwards: the test
  // passes if both calls return without a crash or an exception.
  zephyn::LogState closed("/nowhere", "/nowhere/x.log", -1);
  zephyn::log_line(closed, "lost");
}

}  // namespace
