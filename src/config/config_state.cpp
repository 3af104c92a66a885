/*
 * Keeps the desktop settings in memory and in the store, and handles the calls that read and
 * change them. The copy in ConfigState is reached under its lock, while storing, announcing and
 * switching gaming mode go through the callbacks of a SettingsHost, some of which may be unset.
 */
#include "config/config_state.h"

#include <utility>

namespace zephyn {

using trellis::Json;

// Returns a copy, so the caller can use it after the lock is released.
DesktopConfig read_config(ConfigState& state) {
  std::lock_guard lock(state.lock);
  return state.config;
}

void replace_config(ConfigState& state, DesktopConfig config) {
  std::lock_guard lock(state.lock);
  state.config = std::move(config);
}

void respond_desktop_config(const trellis::Invoke& call, const DesktopConfig& config) {
  call.resolve(desktop_config_text(config));
}

void save_config(const SettingsHost& host, const DesktopConfig& config) {
  std::shared_ptr<trellis::Store> store = host.open_store ? host.open_store() : nullptr;
  if (!store) return;
  store->set(kSettingsKey, desktop_config_to_json(config));
  // The put armed the auto-save; writing now cancels it, so this is the only write.
  (void)store->save();
}

void emit_config(const SettingsHost& host, const DesktopConfig& config) {
  if (host.emit) host.emit(kConfigEvent, desktop_config_text(config));
}

DesktopConfig load_desktop_config(const SettingsHost& host) {
  std::shared_ptr<trellis::Store> store = host.open_store ? host.open_store() : nullptr;
  // Without a store the defaults are used, with the first launch already marked as done.
  if (!store) {
    DesktopConfig config;
    config.firstLaunch = false;
    save_config(host, config);
    return config;
  }
  DesktopConfig config;
  // A missing record, or one that cannot be read, leaves the defaults in place.
  if (std::optional<Json> stored = store->get(kSettingsKey)) {
    if (auto read = desktop_config_from_json(*stored)) config = std::move(*read);
  }
  // Cleared and saved at once, so the result never has the flag set.
  if (config.firstLaunch) {
    config.firstLaunch = false;
    save_config(host, config);
  }
  return config;
}

void get_desktop_config(const trellis::Invoke& call, ConfigState& state) {
  respond_desktop_config(call, read_config(state));
}

void set_desktop_config(const trellis::Invoke& call, ConfigState& state, const Json& patch,
                        const SettingsHost& host) {
  const bool old_gaming_mode = read_config(state).gamingMode;
  DesktopConfig current = read_config(state);
  Json merged = desktop_config_to_json(current);
  // Shallow merge: a member of the patch replaces the record's member whole.
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) merged[key] = value;
  }
  std::optional<DesktopConfig> read = desktop_config_from_json(merged);
  // If the merged record cannot be read, the current settings stay, and they are still saved,
  // announced and returned as the answer.
  DesktopConfig next = read ? std::move(*read) : std::move(current);

  // Memory changes before the event goes out, so a listener that reads the settings back finds the
  // new ones.
  replace_config(state, next);
  save_config(host, next);
  emit_config(host, next);
  if (next.gamingMode != old_gaming_mode && host.hand_over_gaming_mode) host.hand_over_gaming_mode(next.gamingMode);
  respond_desktop_config(call, next);
}

}  // namespace zephyn
