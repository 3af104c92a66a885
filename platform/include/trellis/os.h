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

// The processor architecture the program was built for ("x86_64", ...), or null.
const char* compiled_arch();

}  // namespace trellis
