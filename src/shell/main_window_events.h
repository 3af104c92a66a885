#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trellis/app.h"
#include "trellis/window.h"
#include "zephyn/manifest.h"

namespace zephyn {

inline constexpr std::uint64_t focus_check_min_interval_ms = 45000;

// Starts the focus-triggered update check; the updater installs it. Default: nothing.
using FocusCheckStarter = std::function<void(trellis::App&)>;
void set_focus_check_starter(FocusCheckStarter starter);

// The real-time clock the focus gate reads; empty restores the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
void set_wall_clock(WallClock clock);
// Milliseconds since the epoch, rounded down; a time before the epoch gives 0.
std::uint64_t wall_clock_ms();

// When the last focus-triggered check was started (0: none yet in this process).
std::uint64_t last_focus_check_ms();

// What the handler reaches outside itself; handle_main_window_event(App&, ...) fills it
// from the application.
struct MainWindowEventContext {
  std::function<void()> start_focus_check;
  std::function<std::optional<bool>()> minimise_to_tray;  // none: no ConfigState
  std::function<void()> hide_main;
  std::function<void()> evaluate_throttle;  // does nothing without GamingState
};

void handle_main_window_event(const MainWindowEventContext& context, const trellis::WindowEvent& event);
// Every event of the window "main", on the main thread.
void handle_main_window_event(trellis::App& app, const trellis::WindowEvent& event);

// The single-instance guard's callback (its own thread): brings "main" to the front. The
// second start's arguments and folder are not used.
void on_second_instance(trellis::App& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace zephyn
