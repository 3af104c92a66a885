#pragma once
#include <memory>
#include <string>

#include "trellis/app.h"

namespace trellis {

// A tray icon on the Linux desktop: an application indicator (StatusNotifierItem with
// its menu exported over dbusmenu), the indicator library loaded at run time. Shows
// the icon and the menu; reports no icon events, and shows no tooltip (the text is
// kept and given to the indicator as its title). Menu activations reach
// config.on_menu on the main thread. Built on the main thread (a call from elsewhere
// waits for it). Null and *error when it cannot be built, for example when no
// indicator library is installed.
std::shared_ptr<Tray> build_indicator_tray(App& app, TrayConfig config, std::string* error);

}  // namespace trellis
