#include "trellis/program.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

namespace trellis {
namespace {

namespace fs = std::filesystem;

bool is_under(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

}  // namespace

std::optional<RunningProgram> decide_running_program(const char* appimage, const char* appdir,
                                                     const fs::path& exe) {
  if (exe.empty()) return std::nullopt;
  RunningProgram executable{false, exe.string(), exe};
  if (!appimage || !*appimage || !g_utf8_validate(appimage, -1, nullptr)) return executable;

  std::error_code ec;
  const fs::path file = fs::canonical(appimage, ec);
  if (ec || !fs::is_regular_file(file, ec)) return executable;

  bool runs_from_it = false;
  if (appdir && *appdir) {
    const fs::path mount = fs::canonical(appdir, ec);
    if (!ec) runs_from_it = is_under(fs::weakly_canonical(exe, ec), mount);
  }
  if (!runs_from_it) runs_from_it = fs::equivalent(file, exe, ec) && !ec;
  if (!runs_from_it) return executable;
  return RunningProgram{true, appimage, file};
}

const std::optional<RunningProgram>& running_program(std::string* error) {
  static std::string failure;
  static const std::optional<RunningProgram> decided = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) failure = "failed to find the running executable: " + ec.message();
    return decide_running_program(std::getenv("APPIMAGE"), std::getenv("APPDIR"), ec ? fs::path() : exe);
  }();
  if (!decided && error) *error = failure;
  return decided;
}

}  // namespace trellis
