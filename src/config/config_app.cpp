// The settings operations bound to a running application.
#include "config/config_state.h"
#include "gaming/throttle.h"

namespace zephyn {

std::shared_ptr<ConfigState> lookup_config_state(trellis::App& app) { return app.try_state<ConfigState>(); }

// Returns null when the plugin is missing, with the reason in error if the caller passed one.
std::shared_ptr<trellis::Store> open_settings_store(trellis::App& app, std::string* error) {
  auto* plugin = app.plugin<trellis::StorePlugin>();
  if (!plugin) {
    if (error) *error = "the store plugin is not registered";
    return nullptr;
  }
  return plugin->open(app, kSettingsFile, kSettingsAutosave, error);
}

// Packs the app's services into callbacks, so the functions in config_state.cpp work without
// knowing the App. The callbacks hold a bare pointer: the app must outlive the returned host and
// its copies.
SettingsHost settings_host(trellis::App& app) {
  trellis::App* owner = &app;
  SettingsHost host;
  // Opened anew at each call and without an error text; callers see a failure only as a null
  // store.
  host.open_store = [owner] { return open_settings_store(*owner); };
  host.emit = [owner](const std::string& event, const std::string& payload) { (void)owner->emit(event, payload); };
  host.hand_over_gaming_mode = [owner](bool gaming_mode) { hand_over_gaming_mode(*owner, gaming_mode); };
  return host;
}

void save_config(trellis::App& app, const DesktopConfig& config) { save_config(settings_host(app), config); }

void emit_config(trellis::App& app, const DesktopConfig& config) { emit_config(settings_host(app), config); }

DesktopConfig load_desktop_config(trellis::App& app) { return load_desktop_config(settings_host(app)); }

// Takes the app from the call itself, so the host always belongs to the app that was invoked.
void set_desktop_config(const trellis::Invoke& call, ConfigState& state, const trellis::Json& patch) {
  set_desktop_config(call, state, patch, settings_host(call.app()));
}

}  // namespace zephyn
