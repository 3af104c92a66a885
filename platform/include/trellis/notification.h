#pragma once
#include <string_view>

#include "trellis/app.h"

namespace trellis {

// "plugin:notification|...": permission is always granted; notify {title, body} goes
// through the default GApplication's notifications, and does nothing without one.
class NotificationPlugin : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  bool handle(App& app, std::string_view command, const Invoke& call) override;
};

}  // namespace trellis
