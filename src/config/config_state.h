#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/desktop_config.h"
#include "trellis/app.h"
#include "trellis/invoke.h"
#include "trellis/json.h"
#include "trellis/store.h"

namespace zephyn {

inline constexpr const char* kSettingsFile = "desktop-config.json";
inline constexpr const char* kSettingsKey = "config";
inline constexpr const char* kConfigEvent = "config";
inline constexpr std::chrono::milliseconds kSettingsAutosave{100};

// The live settings. The lock is held only for a copy or a replacement, never across a
// file write, an event or a call elsewhere.
struct ConfigState {
  explicit ConfigState(DesktopConfig initial) : config(std::move(initial)) {}
  std::mutex lock;
  DesktopConfig config;
};

std::shared_ptr<ConfigState> lookup_config_state(trellis::App& app);
DesktopConfig read_config(ConfigState& state);
void replace_config(ConfigState& state, DesktopConfig config);

// Opens, or reuses, the store of the settings file in the data folder.
std::shared_ptr<trellis::Store> open_settings_store(trellis::App& app, std::string* error = nullptr);
// Stores the record under "config" and writes the file now; errors are dropped.
void save_config(trellis::App& app, const DesktopConfig& config);
// Sends the "config" event with the compact record; errors are dropped.
void emit_config(trellis::App& app, const DesktopConfig& config);
void respond_desktop_config(const trellis::Invoke& call, const DesktopConfig& config);

// The settings at start: the stored record, or the default one; firstLaunch is always
// false afterwards and is written back when it was true. Setup registers the result.
DesktopConfig load_desktop_config(trellis::App& app);

// Command bodies; the router has already found the state and read the arguments.
void get_desktop_config(const trellis::Invoke& call, ConfigState& state);
void set_desktop_config(const trellis::Invoke& call, ConfigState& state, const trellis::Json& patch);

// What the settings logic needs from the application. settings_host(app) fills it from a
// running application; tests give a store on a folder of their own.
struct SettingsHost {
  // The settings store, or null when it cannot be opened.
  std::function<std::shared_ptr<trellis::Store>()> open_store;
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
  // A changed gamingMode for the gaming throttle.
  std::function<void(bool gaming_mode)> hand_over_gaming_mode;
};

SettingsHost settings_host(trellis::App& app);

void save_config(const SettingsHost& host, const DesktopConfig& config);
void emit_config(const SettingsHost& host, const DesktopConfig& config);
DesktopConfig load_desktop_config(const SettingsHost& host);
void set_desktop_config(const trellis::Invoke& call, ConfigState& state, const trellis::Json& patch,
                        const SettingsHost& host);

}  // namespace zephyn
