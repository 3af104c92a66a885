#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace trellis {

// The program that is running: what the updater replaces or hands to the package manager,
// what a restart starts and what the login-autostart entry runs.
struct RunningProgram {
  bool appimage = false;
  // What starts the program: the AppImage as APPIMAGE names it, else the executable.
  std::string path;
  // The file itself, symlinks resolved.
  std::filesystem::path file;
};

// The program runs as an AppImage only when `appimage` is set, not empty, valid UTF-8 and
// names an existing regular file this process really runs from: `exe` lies under `appdir`
// (the mounted image), or the file is `exe` itself. Anything else (a variable inherited
// from another AppImage, an empty one) gives the executable `exe`. None when `exe` is empty.
std::optional<RunningProgram> decide_running_program(const char* appimage, const char* appdir,
                                                     const std::filesystem::path& exe);

// Decided once, on the first call, from APPIMAGE, APPDIR and /proc/self/exe; the
// application build makes that call before any plugin starts. None when the running
// executable cannot be found; *error then holds why.
const std::optional<RunningProgram>& running_program(std::string* error = nullptr);

}  // namespace trellis
