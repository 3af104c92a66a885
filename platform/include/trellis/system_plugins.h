#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "trellis/app.h"

namespace trellis {

// "plugin:os|..." facts about the running system: arch, platform, family, os_type,
// version, exe_extension, locale.
class OsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  bool handle(App& app, std::string_view command, const Invoke& call) override;

  // A POSIX locale name ("en_US.UTF-8", "de_DE@euro") as a language tag ("en-US",
  // "de-DE"); nullopt for none, "C" and "POSIX".
  static std::optional<std::string> language_tag(std::string_view posix_locale);
  // From LC_ALL, LC_MESSAGES, then LANG: the first that is set and not empty.
  static std::optional<std::string> current_locale();
};

// "plugin:notification|...": permission is always granted; notify {title, body} goes
// through the default GApplication's notifications, and does nothing without one.
class NotificationPlugin : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  bool handle(App& app, std::string_view command, const Invoke& call) override;
};

// "plugin:process|exit" {code} and "plugin:process|restart".
class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(App& app, std::string_view command, const Invoke& call) override;
};

// The processor architecture the program was built for ("x86_64", ...), or null.
const char* compiled_arch();

}  // namespace trellis
