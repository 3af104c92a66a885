#pragma once
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellis {
class App;
}

namespace zephyn {

inline constexpr std::string_view kLogsFolderName = "logs";
inline constexpr std::string_view kStartupLogPrefix = "startup-";
inline constexpr std::string_view kStartupLogSuffix = ".log";
inline constexpr std::size_t startup_log_keep_count = 20;
inline constexpr std::int64_t startup_log_max_age_secs = 604800;

// The startup log of this run. The paths never change; only the file is locked.
struct LogState {
  LogState(std::filesystem::path logs_dir, std::filesystem::path log_file, int fd);
  ~LogState();  // closes the file (a discarded duplicate must not keep it open)
  LogState(const LogState&) = delete;
  LogState& operator=(const LogState&) = delete;

  const std::filesystem::path logsDir;
  const std::filesystem::path logFile;
  std::mutex fileLock;
  int file;  // open for appending; written only by log_line
};

// One pruning candidate.
struct StartupLogFile {
  std::filesystem::path path;
  std::int64_t modifiedSecs = 0;  // whole seconds since the epoch, never negative
};

// The operating system's text when the log folder cannot be used: it must be a folder
// itself, not a link to one (pruning through a link would delete files elsewhere).
std::optional<std::string> logs_dir_error(const std::filesystem::path& logs_dir);

// An open listing of the log folder, never through a link in its place.
class StartupLogListing {
 public:
  // A listing that cannot be opened yields nothing.
  explicit StartupLogListing(std::filesystem::path logs_dir);
  ~StartupLogListing();
  StartupLogListing(const StartupLogListing&) = delete;
  StartupLogListing& operator=(const StartupLogListing&) = delete;
  bool is_open() const { return dir_ != nullptr; }
  // Deletes a candidate of this listing (a file or link, never a folder); errors ignored.
  void remove(const StartupLogFile& file);

 private:
  friend std::optional<StartupLogFile> next_startup_log_file(StartupLogListing& listing);
  std::filesystem::path logs_dir_;
  DIR* dir_ = nullptr;
};

// The name test of the pruning: ASCII-lower-cased name starts with "startup-", the
// unchanged name ends with ".log". Invalid UTF-8 is replaced by U+FFFD first.
bool is_startup_log_name(std::string_view raw_name);

// The next qualifying entry of the listing in listing order, or none at its end.
std::optional<StartupLogFile> next_startup_log_file(StartupLogListing& listing);
// All candidates of the folder in listing order (empty when it cannot be listed).
std::vector<StartupLogFile> collect_startup_log_files(const std::filesystem::path& logs_dir);
// Stable: equal times keep their order.
void sort_log_files_newest_first(std::vector<StartupLogFile>& files);
// Keeps the 20 newest candidates that are at most seven days old; every error is ignored.
void prune_startup_logs(const std::filesystem::path& logs_dir, std::int64_t now_secs);

// "startup-%Y-%m-%dT%H-%M-%S.mmmZ.log" of the UTC time.
std::string startup_log_file_name(std::chrono::system_clock::time_point time);
// RFC 3339 in UTC with "+00:00"; the fraction only when not zero (3, 6 or 9 digits).
std::string format_rfc3339(std::chrono::system_clock::time_point time);
// "[<time>] [INFO] <message>\n"
std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view message);

// Creates (if missing) and opens the file for appending with mode 0666 before the umask.
// Returns the descriptor, or none with *error holding the system's text.
std::optional<int> open_startup_log(const std::filesystem::path& path, std::string* error);

// Appends one line stamped with the current time; write errors drop the line's rest.
void log_line(LogState& state, std::string_view message);

std::shared_ptr<LogState> lookup_log_state(trellis::App& app);

}  // namespace zephyn
