#pragma once
#include <chrono>
#include <functional>

#include "trellis/app.h"
#include "trellis/runtime.h"

namespace zephyn {

inline constexpr std::chrono::seconds kFirstUpdateCheckDelay{8};
inline constexpr std::chrono::seconds kUpdateCheckInterval{600};

// Runs check once `first` after the task first runs, then `every` after each check has
// ended, on the runtime's timers: no worker is held while waiting. The checks go on
// while check returns true (the program's always does).
void schedule_update_checks(trellis::Runtime& runtime, std::chrono::steady_clock::duration first,
                            std::chrono::steady_clock::duration every, std::function<bool()> check);

// The periodic check_and_notify: 8 s after start, then 600 s after each check ends;
// runs until the process ends.
void updater_loop(trellis::App& app);

// Spawns updater_loop on the async runtime, detached.
void start_updater_loop(trellis::App& app);

}  // namespace zephyn
