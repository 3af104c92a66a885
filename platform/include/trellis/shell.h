#pragma once
#include <string_view>

#include "trellis/app.h"

namespace trellis {

// "plugin:shell|open" {path, with?}: opens only web, mail and telephone addresses, with
// the desktop's default handler, as parsed and written out again; `with` is ignored.
class ShellPlugin : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  bool handle(App& app, std::string_view command, const Invoke& call) override;

  // Whether "plugin:shell|open" accepts the target.
  static bool allowed_target(std::string_view target);
};

}  // namespace trellis
