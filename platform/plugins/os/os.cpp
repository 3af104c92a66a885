/*
 * Answers queries about the system the app runs on, each as JSON text passed to `resolve`. Most
 * answers are fixed at build time; the release comes from `uname` and the locale from the
 * environment on each call.
 */
#include "trellis/os.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace trellis {
namespace {

std::string json_text(const Json& value) { return value.dump(); }

}  // namespace

// Names the build target, not the machine: a 32-bit x86 build on a 64-bit kernel still says "x86".
// Null makes `handle` ask `uname`.
const char* compiled_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return nullptr;
#endif
}

std::optional<std::string> OsPlugin::language_tag(std::string_view posix_locale) {
  std::string_view name = posix_locale;
  // "de_DE.UTF-8@euro" is cut to "de_DE" here and ends as "de-DE".
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::optional<std::string> OsPlugin::current_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    // The first non-empty variable decides, even when it yields no tag: LC_ALL=C hides LANG=fr_FR.
    if (value != nullptr && *value != '\0') return language_tag(value);
  }
  return std::nullopt;
}

bool OsPlugin::handle(App& app, std::string_view command, const Invoke& call) {
  (void)app;
  if (command == "arch") {
    const char* arch = compiled_arch();
    // Must live as long as `arch`, which may point into it.
    struct utsname u;
    if (arch == nullptr && uname(&u) == 0) arch = u.machine;
    call.resolve(json_text(arch ? arch : "unknown"));
  } else if (command == "platform" || command == "os_type") {
    call.resolve(json_text("linux"));
  } else if (command == "family") {
    call.resolve(json_text("unix"));
  } else if (command == "exe_extension") {
    call.resolve(json_text(""));
  } else if (command == "version") {
    struct utsname u;
    if (uname(&u) == 0)
      call.resolve(json_text(u.release));
    else
      call.resolve(json_text("unknown"));
  } else if (command == "locale") {
    auto tag = current_locale();
    call.resolve(tag ? json_text(*tag) : "null");
  } else {
    return false;
  }
  return true;
}

}  // namespace trellis
