#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "trellis/app.h"

namespace zephyn {

// The gaming throttle's state: four fields, each under a lock of its own.
struct GamingState {
  explicit GamingState(bool gaming_mode) : gamingMode(gaming_mode) {}
  std::mutex gamingModeLock;
  bool gamingMode;
  std::mutex backgroundLock;
  bool background = false;
  std::mutex uiIdleLock;
  bool uiIdle = false;
  std::mutex frameRateLock;
  std::uint32_t frameRate = 60;
};

// What the page is told; the idle hint is not part of it.
struct GamingThrottle {
  bool background = false;
  bool gamingMode = true;
  std::uint32_t frameRate = 60;
  bool operator==(const GamingThrottle&) const = default;
};

inline constexpr std::string_view kGamingThrottleEvent = "zephyn-gaming-throttle";

inline constexpr std::uint32_t kFrameRateFull = 60;
inline constexpr std::uint32_t kFrameRateIdle = 30;
inline constexpr std::uint32_t kFrameRateBackgroundVisible = 8;
inline constexpr std::uint32_t kFrameRateBackgroundHidden = 2;

// The three facts about the window "main" that the throttle reads, in this order.
struct ThrottleWindowQueries {
  std::function<trellis::Query<bool>()> focused;
  std::function<trellis::Query<bool>()> visible;
  std::function<trellis::Query<bool>()> minimized;
};
using ThrottleEmit = std::function<void(std::string_view event, const std::string& payload_json)>;

std::shared_ptr<GamingState> lookup_gaming_state(trellis::App& app);

// Reads the window "main", stores background and frame rate, and sends the snapshot as
// "zephyn-gaming-throttle" on every evaluation. Without the window nothing changes.
void evaluate_throttle(trellis::App& app, GamingState& state);
// The same over given queries (none: no window "main") and event sink.
void evaluate_throttle(GamingState& state, const std::optional<ThrottleWindowQueries>& main_window,
                       const ThrottleEmit& emit);

// Locks background, gamingMode, frameRate in this order, always.
GamingThrottle throttle_snapshot(GamingState& state);
// Appends the compact JSON text, keys in the order background, gamingMode, frameRate.
void serialize_gaming_throttle(const GamingThrottle& throttle, std::string& buffer);

// Command bodies, after the router found the state and read the arguments.
void set_ui_idle(const trellis::Invoke& call, trellis::App& app, GamingState& state, bool idle);
// The same with the evaluation given (it runs after the hint is stored and unlocked).
void set_ui_idle(const trellis::Invoke& call, GamingState& state, bool idle, const std::function<void()>& evaluate);
void get_gaming_throttle(const trellis::Invoke& call, GamingState& state);

// Hand-over from the settings: when GamingState is registered, store the new gaming mode
// under its lock and evaluate the throttle (which sends the hint).
void hand_over_gaming_mode(trellis::App& app, bool gaming_mode);

}  // namespace zephyn
