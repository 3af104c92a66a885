#pragma once
#include <optional>
#include <string>

#include "trellis/app.h"

namespace zephyn {

// The one start-up routine after the platform runs: startup log, settings, main window,
// tray, the config event and the updater task. An error text ends start-up.
std::optional<std::string> setup(trellis::App& app);

}  // namespace zephyn
