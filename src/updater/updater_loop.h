#pragma once
#include "trellis/app.h"

namespace zephyn {

// Spawns the periodic update check on the async runtime, detached.
void start_updater_loop(trellis::App& app);

}  // namespace zephyn
