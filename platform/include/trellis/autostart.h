#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trellis/app.h"
#include "trellis/window.h"

namespace trellis {

namespace autostart {

// The text of the XDG autostart entry that starts `program` with `args` at login.
std::string desktop_entry(std::string_view app_name, std::string_view program,
                          const std::vector<std::string>& args);

// One argument of an Exec= line: written as it is when it holds no reserved character,
// otherwise double-quoted with ", `, $ and \ escaped; then "%" doubled and the
// key-file escapes applied, as the Desktop Entry format reads the line.
std::string exec_argument(std::string_view arg);

// The program the entry starts: the running program's path (trellis/program.h), the one
// a restart starts too. nullopt and *error when the executable cannot be found.
std::optional<std::string> program_path(std::string* error);

// The user's home folder: HOME when set and not empty, else the password database's
// entry for this user.
std::optional<std::filesystem::path> home_dir();

}  // namespace autostart

// The login-autostart manager: an XDG autostart entry "<app name>.desktop" in the
// "autostart" folder of ~/.config. Page commands: enable, disable, is_enabled.
// Safe to use from any thread.
class AutostartPlugin : public Plugin {
 public:
  using HomeLookup = std::function<std::optional<std::filesystem::path>()>;

  AutostartPlugin(std::string app_name, std::vector<std::string> args, HomeLookup home = autostart::home_dir);

  std::string_view name() const override { return "autostart"; }
  // Finds the program path; an error fails the build.
  std::optional<std::string> initialize(App& app, const Json& config) override;
  bool handle(App& app, std::string_view command, const Invoke& call) override;

  // Sets the program path by hand (what initialize() does with program_path()).
  void set_program(std::string program);

  // nullopt on success, else the error text.
  std::optional<std::string> enable();
  std::optional<std::string> disable();
  Query<bool> is_enabled();

  // The entry's path, or the error text in Query::error.
  Query<std::filesystem::path> entry_path() const;

 private:
  std::string app_name_;
  std::vector<std::string> args_;
  HomeLookup home_;
  mutable std::mutex mutex_;
  std::string program_;
};

}  // namespace trellis
