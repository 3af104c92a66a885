#pragma once
#include <cstdint>

#include "config/config_state.h"
#include "shell/startup_log.h"
#include "trellis/app.h"

namespace zephyn {

void minimise(const trellis::Invoke& call);
void maximise(const trellis::Invoke& call, ConfigState& state);
void close_window(const trellis::Invoke& call);
void reload_client(const trellis::Invoke& call);
void get_versions(const trellis::Invoke& call);
void is_wayland(const trellis::Invoke& call);
void open_logs_folder(const trellis::Invoke& call, LogState& logs);
void set_badge_count(const trellis::Invoke& call, std::int32_t count);
// Run on a worker.
void get_autostart(const trellis::Invoke& call);
void set_autostart(const trellis::Invoke& call, bool value);

// The Wayland test over the raw values of XDG_SESSION_TYPE and WAYLAND_DISPLAY (null: unset).
bool is_wayland_session(const char* session_type, const char* wayland_display);
// The tray tooltip for a badge count.
std::string badge_tooltip(std::int32_t count);

}  // namespace zephyn
