#include "gaming/throttle.h"

#include "zephyn/manifest.h"

namespace zephyn {

namespace {

// An empty query counts the same as one that was answered with an error.
bool query_or(const std::function<trellis::Query<bool>()>& query, bool fallback) {
  if (!query) return fallback;
  const auto answer = query();
  return answer.ok() ? *answer.value : fallback;
}

}  // namespace

std::shared_ptr<GamingState> lookup_gaming_state(trellis::App& app) { return app.try_state<GamingState>(); }

void evaluate_throttle(GamingState& state, const std::optional<ThrottleWindowQueries>& main_window,
                       const ThrottleEmit& emit) {
  if (!main_window) return;
  // A failed query counts as the foreground value.
  const bool focused = query_or(main_window->focused, true);
  const bool visible = query_or(main_window->visible, true);
  const bool minimized = query_or(main_window->minimized, false);
  // Background means unfocused, invisible or minimised. If all three queries fail, the fallbacks
  // true, true and false give foreground.
  const bool background = (focused && visible) ? minimized : true;

  bool gaming_mode;
  {
    std::lock_guard lock(state.gamingModeLock);
    gaming_mode = state.gamingMode;
  }

  std::uint32_t frame_rate;
  if (background) {
    {
      std::lock_guard lock(state.uiIdleLock);
      // Going to the background drops the idle hint, so a window that comes back runs at the full
      // rate until idleness is reported again.
      state.uiIdle = false;
    }
    // Without gaming mode even a hidden window keeps 60. With it, a visible window that lost focus
    // gets 8, and a hidden or minimised one 2.
    if (!gaming_mode)
      frame_rate = kFrameRateFull;
    else if (visible && !minimized)
      frame_rate = kFrameRateBackgroundVisible;
    else
      frame_rate = kFrameRateBackgroundHidden;
  } else {
    bool ui_idle;
    {
      std::lock_guard lock(state.uiIdleLock);
      ui_idle = state.uiIdle;
    }
    frame_rate = (gaming_mode && ui_idle) ? kFrameRateIdle : kFrameRateFull;
  }

  {
    std::lock_guard lock(state.backgroundLock);
    state.background = background;
  }
  {
    std::lock_guard lock(state.frameRateLock);
    state.frameRate = frame_rate;
  }

  std::string payload;
  // The snapshot takes three of the locks again, so none of them may still be held here.
  serialize_gaming_throttle(throttle_snapshot(state), payload);
  if (emit) emit(kGamingThrottleEvent, payload);
}

void evaluate_throttle(trellis::App& app, GamingState& state) {
  const auto window = app.window(kMainWindowLabel);
  std::optional<ThrottleWindowQueries> queries;
  if (window) {
    queries = ThrottleWindowQueries{
        [&window] { return window->is_focused(); },
        [&window] { return window->is_visible(); },
        [&window] { return window->is_minimized(); },
    };
  }
  evaluate_throttle(state, queries, [&app](std::string_view event, const std::string& payload) {
    (void)app.emit(event, payload);  // a failed send is dropped
  });
}

GamingThrottle throttle_snapshot(GamingState& state) {
  // Fixed order; released in reverse by scope.
  std::lock_guard background(state.backgroundLock);
  std::lock_guard gaming(state.gamingModeLock);
  std::lock_guard frame(state.frameRateLock);
  return GamingThrottle{state.background, state.gamingMode, state.frameRate};
}

void serialize_gaming_throttle(const GamingThrottle& throttle, std::string& buffer) {
  buffer += "{\"background\":";
  buffer += throttle.background ? "true" : "false";
  buffer += ",\"gamingMode\":";
  buffer += throttle.gamingMode ? "true" : "false";
  buffer += ",\"frameRate\":";
  buffer += std::to_string(throttle.frameRate);
  buffer += '}';
}

void set_ui_idle(const trellis::Invoke& call, GamingState& state, bool idle, const std::function<void()>& evaluate) {
  {
    std::lock_guard lock(state.uiIdleLock);
    state.uiIdle = idle;
  }
  // The evaluation locks uiIdleLock itself and std::mutex is not recursive, so the block above has
  // to end first. In the background it clears the hint just stored.
  if (evaluate) evaluate();
  // Answered last, so the throttle event is emitted before the reply.
  call.resolve("null");
}

void set_ui_idle(const trellis::Invoke& call, trellis::App& app, GamingState& state, bool idle) {
  set_ui_idle(call, state, idle, [&app, &state] { evaluate_throttle(app, state); });
}

void get_gaming_throttle(const trellis::Invoke& call, GamingState& state) {
  std::string json;
  serialize_gaming_throttle(throttle_snapshot(state), json);
  call.resolve(std::move(json));
}

void hand_over_gaming_mode(trellis::App& app, bool gaming_mode) {
  auto state = lookup_gaming_state(app);
  if (!state) return;
  {
    std::lock_guard lock(state->gamingModeLock);
    state->gamingMode = gaming_mode;
  }
  evaluate_throttle(app, *state);
}

}  // namespace zephyn
