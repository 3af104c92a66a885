#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "trellis/json.h"

namespace zephyn {

// Member names are the JSON keys; declaration order is the order of the compact text and
// of the array form.
struct WindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool isMaximised = false;

  bool operator==(const WindowState&) const = default;
};

struct DesktopConfig {
  bool firstLaunch = true;
  bool customFrame = true;
  bool minimiseToTray = true;
  bool startMinimisedToTray = false;
  bool spellchecker = true;
  bool hardwareAcceleration = true;
  bool gamingMode = true;
  std::string lastLaunchedDesktopVersion;
  WindowState windowState;

  bool operator==(const DesktopConfig&) const = default;
};

// Reads a record from an object (all keys required, others skipped) or an array in
// declaration order. On failure returns none and, if asked, the reason.
std::optional<DesktopConfig> desktop_config_from_json(const trellis::Json& value, std::string* error = nullptr);
std::optional<WindowState> window_state_from_json(const trellis::Json& value, std::string* error = nullptr);

// Appends the compact JSON text, members in declaration order.
void serialize_desktop_config(const DesktopConfig& config, std::string& out);
std::string desktop_config_text(const DesktopConfig& config);

// The record as a JSON object (members sorted by key, as the settings file holds them).
trellis::Json desktop_config_to_json(const DesktopConfig& config);
trellis::Json window_state_to_json(const WindowState& state);

}  // namespace zephyn
