#include "shell/main_window_events.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "config/config_state.h"
#include "gaming/throttle.h"
#include "updater/updates_disabled.h"

namespace zephyn {

namespace {

std::mutex hooks_mutex;
FocusCheckStarter focus_check_starter;
WallClock wall_clock;

// Touched only by the handler on the main thread; atomic so a reader elsewhere is safe.
std::atomic<std::uint64_t> last_check_ms{0};

FocusCheckStarter current_starter() {
  std::lock_guard lock(hooks_mutex);
  return focus_check_starter;
}

void on_focus_gained(const MainWindowEventContext& context) {
  if (updates_disabled()) return;
  const std::uint64_t now = wall_clock_ms();
  const std::uint64_t last = last_check_ms.load(std::memory_order_relaxed);
  // A clock set back below the last check counts as no time passed.
  const std::uint64_t elapsed = now >= last ? now - last : 0;
  if (elapsed < focus_check_min_interval_ms) return;
  last_check_ms.store(now, std::memory_order_relaxed);
  if (context.start_focus_check) context.start_focus_check();
}

void on_close_requested(const MainWindowEventContext& context, const trellis::WindowEvent& event) {
  const std::optional<bool> to_tray = context.minimise_to_tray ? context.minimise_to_tray() : std::nullopt;
  if (to_tray.has_value() && !*to_tray) return;  // the platform goes on with the close
  event.prevent_close();
  if (context.hide_main) context.hide_main();
}

}  // namespace

void set_focus_check_starter(FocusCheckStarter starter) {
  std::lock_guard lock(hooks_mutex);
  focus_check_starter = std::move(starter);
}

void set_wall_clock(WallClock clock) {
  std::lock_guard lock(hooks_mutex);
  wall_clock = std::move(clock);
}

std::uint64_t wall_clock_ms() {
  WallClock clock;
  {
    std::lock_guard lock(hooks_mutex);
    clock = wall_clock;
  }
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t last_focus_check_ms() { return last_check_ms.load(std::memory_order_relaxed); }

void handle_main_window_event(const MainWindowEventContext& context, const trellis::WindowEvent& event) {
  switch (event.kind) {
    case trellis::WindowEventKind::Focused:
      if (event.focused) on_focus_gained(context);
      break;
    case trellis::WindowEventKind::CloseRequested:
      on_close_requested(context, event);
      break;
    default:
      break;
  }
  if (context.evaluate_throttle) context.evaluate_throttle();
}

void handle_main_window_event(trellis::App& app, const trellis::WindowEvent& event) {
  MainWindowEventContext context;
  context.start_focus_check = [&app] {
    if (auto starter = current_starter()) starter(app);
  };
  context.minimise_to_tray = [&app]() -> std::optional<bool> {
    auto config = lookup_config_state(app);
    if (!config) return std::nullopt;
    return read_config(*config).minimiseToTray;
  };
  context.hide_main = [&app] {
    if (auto window = app.window(kMainWindowLabel)) (void)window->hide();
  };
  context.evaluate_throttle = [&app] {
    if (auto gaming = lookup_gaming_state(app)) evaluate_throttle(app, *gaming);
  };
  handle_main_window_event(context, event);
}

void on_second_instance(trellis::App& app, const std::vector<std::string>& argv, const std::string& cwd) {
  (void)argv;
  (void)cwd;
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  // Off the main thread these are posted; nothing waits for them.
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

}  // namespace zephyn
