/*
 * Lets a page end or relaunch the application through a plugin whose one handler receives the
 * command as text.
 */
#pragma once
#include <string_view>

#include "trellis/app.h"

namespace trellis {

// "plugin:process|exit" {code} and "plugin:process|restart".
class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(App& app, std::string_view command, const Invoke& call) override;
};

}  // namespace trellis
