/*
 * Starts a program at login by keeping a desktop entry in the user's .config/autostart folder;
 * whether that file exists is the whole enabled state, and nothing is cached. initialize() stores
 * the running program's path, which enable() later writes into the Exec line, while disable() and
 * is_enabled() need only the entry's own path. Page commands come in through handle(), which turns
 * an error text into a reject and its absence into a resolve. The mutex guards the program path.
 */
#include "trellis/autostart.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/internal.h"
#include "trellis/program.h"

namespace trellis {
namespace autostart {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

// Works in two passes because a reader of the entry undoes two layers. A plain word such as
// /usr/bin/app stays unquoted; a$b becomes "a\$b" in the first pass and "a\\$b" in the second.
std::string exec_argument(std::string_view arg) {
  std::string quoted;
  if (arg.find_first_of(kReserved) == std::string_view::npos) {
    quoted.assign(arg);
  } else {
    quoted.push_back('"');
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
  }
  // A lone "%" would start a field code; then the value is read as a key-file string,
  // whose own escapes come off before the quoting is looked at.
  std::string out;
  out.reserve(quoted.size() + 8);
  for (char c : quoted) {
    switch (c) {
      case '%': out += "%%"; break;
      // Backslashes added by the quoting are doubled as well, so one backslash in the argument
      // ends up as four.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string desktop_entry(std::string_view app_name, std::string_view program,
                          const std::vector<std::string>& args) {
  std::string exec = exec_argument(program) + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) exec += " ";
    exec += exec_argument(args[i]);
  }
  std::string name(app_name);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name + "\n"
         "Comment=" + name + " startup script\n"
         "Exec=" + exec + "\n"
         "StartupNotify=false\n"
         "Terminal=false";
}

std::optional<std::string> program_path(std::string* error) {
  const auto& program = running_program(error);
  if (!program) return std::nullopt;
  return program->path;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size. The strings that entry
  // points to live in this buffer, so it must outlast the last use of pw_dir.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry;
  struct passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles a buffer that is too small: from 16384 the sizes tried end at 1048576, where another
    // ERANGE counts as no home directory.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) found = nullptr;
    break;
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace autostart

AutostartPlugin::AutostartPlugin(std::string app_name, std::vector<std::string> args, HomeLookup home)
    : app_name_(std::move(app_name)), args_(std::move(args)), home_(std::move(home)) {}

std::optional<std::string> AutostartPlugin::initialize(App& app, const Json& config) {
  (void)app;
  (void)config;
  std::string error;
  auto program = autostart::program_path(&error);
  if (!program) return error;
  set_program(std::move(*program));
  // What a write killed before its rename left beside the entry.
  if (auto path = entry_path(); path.ok())
    remove_stale_temporaries(path.value->parent_path(), path.value->filename().string() + ".");
  return std::nullopt;
}

void AutostartPlugin::set_program(std::string program) {
  std::lock_guard lock(mutex_);
  program_ = std::move(program);
}

// Looks the home directory up afresh on each call and creates nothing. With home /home/u and the
// name Demo the result is /home/u/.config/autostart/Demo.desktop; an unset home_ fails just like a
// lookup that finds nothing.
Query<std::filesystem::path> AutostartPlugin::entry_path() const {
  auto home = home_ ? home_() : std::nullopt;
  if (!home) return {std::nullopt, "Failed to find home directory"};
  return {*home / ".config" / "autostart" / (app_name_ + ".desktop"), {}};
}

std::optional<std::string> AutostartPlugin::enable() {
  auto path = entry_path();
  if (!path.ok()) return path.error;
  std::string text;
  {
    // The lock covers only building the text; the file work below runs without it, so
    // set_program() does not wait for the disk.
    std::lock_guard lock(mutex_);
    text = autostart::desktop_entry(app_name_, program_, args_);
  }
  std::error_code ec;
  std::filesystem::create_directories(path.value->parent_path(), ec);
  if (ec) return ec.message();
  // By replacement, never through what is there: a link in the entry's place is
  // replaced itself, and a killed write leaves the old entry or the new one.
  GError* error = nullptr;
  if (!g_file_set_contents_full(path.value->c_str(), text.data(), static_cast<gssize>(text.size()),
                                static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                   G_FILE_SET_CONTENTS_DURABLE),
                                0666, &error)) {
    std::string message = error ? error->message : "failed to write " + path.value->string();
    g_clear_error(&error);
    return message;
  }
  return std::nullopt;
}

std::optional<std::string> AutostartPlugin::disable() {
  auto path = entry_path();
  if (!path.ok()) return path.error;
  // A missing file, or a missing folder or a file in the folder's place: no entry.
  if (::unlink(path.value->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return os_error_text(errno);
  return std::nullopt;
}

Query<bool> AutostartPlugin::is_enabled() {
  auto path = entry_path();
  if (!path.ok()) return {std::nullopt, path.error};
  std::error_code ec;
  // A missing entry or folder gives false with ec clear; ec is set when the lookup itself fails,
  // for example without search permission on a folder. Links are followed, so a dangling one reads
  // as false.
  bool exists = std::filesystem::exists(*path.value, ec);
  if (ec) return {std::nullopt, ec.message()};
  return {exists, {}};
}

// Returns false, with the call left unanswered, for a command it does not know; a known one is
// resolved or rejected exactly once.
bool AutostartPlugin::handle(App& app, std::string_view command, const Invoke& call) {
  (void)app;
  std::optional<std::string> failed;
  if (command == "enable") {
    failed = enable();
  } else if (command == "disable") {
    failed = disable();
  } else if (command == "is_enabled") {
    auto enabled = is_enabled();
    if (enabled.ok()) call.resolve(*enabled.value ? "true" : "false");
    else call.reject(enabled.error);
    return true;
  } else {
    return false;
  }
  if (failed) call.reject(*failed);
  else call.resolve("null");
  return true;
}

}  // namespace trellis
