/*
 * Carries out the commands for the main window, the version list, the logs folder, the badge and
 * autostart. A typical command looks up its window or plugin, makes one platform call and answers
 * the call once with JSON text or an error. A missing main window counts as success with nothing
 * to do, whereas a missing autostart plugin is an error. Maximising also records the new window
 * state in the shared settings and saves it.
 */
#include "shell/shell_commands.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tray/tray.h"
#include "trellis/autostart.h"
#include "trellis/opener.h"
#include "zephyn/manifest.h"

namespace zephyn {

namespace {


// `error` is an optional text, so an empty optional is the success case. `ok_json` is sent as it
// stands and must already be valid JSON.
void answer_request(const trellis::Invoke& call, const trellis::RequestError& error, const char* ok_json = "null") {
  if (error) {
    call.reject("runtime error: " + *error);
  } else {
    call.resolve(ok_json);
  }
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0, since a negative count would turn into a huge number in
  // the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

void minimise(const trellis::Invoke& call) {
  auto window = call.app().window(kMainWindowLabel);
  if (!window) return call.resolve("null");
  answer_request(call, window->minimize());
}

void maximise(const trellis::Invoke& call, ConfigState& state) {
  auto window = call.app().window(kMainWindowLabel);
  if (!window) return call.resolve("false");
  auto maximised = window->is_maximized();
  // Toggles the window. A failed query counts as not maximised, so the command then maximises;
  // only a successful "true" leads to unmaximize.
  bool maximise_now = !(maximised.ok() && *maximised.value);
  auto error = maximise_now ? window->maximize() : window->unmaximize();
  // Leaves before the settings are touched, so a window that refused the change is not recorded as
  // changed.
  if (error) return call.reject("runtime error: " + *error);
  DesktopConfig config = read_config(state);
  config.windowState.isMaximised = maximise_now;
  // read_config's result is edited and put back, so both the shared settings and the saved ones
  // carry the new flag.
  replace_config(state, config);
  save_config(call.app(), config);
  call.resolve(maximise_now ? "true" : "false");
}

void close_window(const trellis::Invoke& call) {
  auto window = call.app().window(kMainWindowLabel);
  if (!window) return call.resolve("null");
  auto state = lookup_config_state(call.app());
  // The window is really closed only when the settings are present and say not to minimise to the
  // tray. With no settings it is hidden, which keeps it available.
  if (state && !read_config(*state).minimiseToTray) {
    answer_request(call, window->close());
  } else {
    answer_request(call, window->hide());
  }
}

void reload_client(const trellis::Invoke& call) {
  auto window = call.app().window(kMainWindowLabel);
  if (!window) return call.resolve("null");
  // The millisecond stamp makes the address differ from the one before, so a cache that goes by
  // the full address does not match it.
  std::string address = chat_origin() + "/?zephyn_reload=" + std::to_string(now_ms());
  std::string error;
  auto url = trellis::Url::parse(address, &error);
  if (!url) return call.reject(error);
  answer_request(call, window->navigate(url->text));
}

void get_versions(const trellis::Invoke& call) {
  trellis::Json versions = trellis::Json::object();
  versions["chrome"] = "webview";
  versions["desktop"] = std::string(kAppVersion);
  versions["electron"] = std::string(trellis::kNameLower);
  versions["node"] = "";
  versions[std::string(trellis::kNameLower)] = std::string(trellis::kVersion);
  call.resolve(versions.dump());  // objects keep their keys in byte order
}

bool is_wayland_session(const char* session_type, const char* wayland_display) {
  if (session_type && g_utf8_validate(session_type, -1, nullptr) && std::strlen(session_type) == 7 &&
      g_ascii_strcasecmp(session_type, "wayland") == 0)
    return true;
  // Reached when the session type is unset or something else, so that value alone never rules
  // Wayland out: "x11" together with a WAYLAND_DISPLAY of "wayland-0" still gives true.
  return wayland_display && g_utf8_validate(wayland_display, -1, nullptr);
}

void is_wayland(const trellis::Invoke& call) {
  call.resolve(is_wayland_session(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY")) ? "true"
                                                                                                    : "false");
}

void open_logs_folder(const trellis::Invoke& call, LogState& logs) {
  std::error_code ec;
  // Creates the folder again if it was deleted while the program ran; an existing folder is not an
  // error.
  std::filesystem::create_directories(logs.logsDir, ec);
  if (ec) return call.reject(ec.message());
  if (auto error = trellis::opener::open_path(logs.logsDir)) return call.reject(*error);
  call.resolve("null");
}

std::string badge_tooltip(std::int32_t count) {
  std::string name(kProductName);
  if (count == 0) return name;
  // A negative count means unread messages without a known number.
  if (count < 0) return name + " \u2014 unread";
  return name + " \u2014 " + std::to_string(count) + " notifications";
}

void set_badge_count(const trellis::Invoke& call, std::int32_t count) {
  auto window = call.app().window(kMainWindowLabel);
  if (!window) return call.resolve("null");
  std::optional<long long> shown;
  // Zero leaves the optional empty, which means no badge number at all, while a negative count
  // becomes 0. So 0 gives none, -1 gives 0 and 5 gives 5.
  if (count != 0) shown = std::max<long long>(count, 0);
  (void)window->set_badge(desktop_entry_name(), shown);
  // Badge and tooltip are best effort: their failures are ignored and the command still answers
  // null.
  if (auto tray = call.app().tray(kTrayId)) (void)tray->set_tooltip(badge_tooltip(count));
  call.resolve("null");
}

void get_autostart(const trellis::Invoke& call) {
  auto* autostart = call.app().plugin<trellis::AutostartPlugin>();
  if (!autostart) return call.reject("autostart is not available");
  auto enabled = autostart->is_enabled();
  if (!enabled.ok()) return call.reject(enabled.error);
  call.resolve(*enabled.value ? "true" : "false");
}

void set_autostart(const trellis::Invoke& call, bool value) {
  auto* autostart = call.app().plugin<trellis::AutostartPlugin>();
  if (!autostart) return call.reject("autostart is not available");
  auto done = value ? autostart->enable() : autostart->disable();
  if (done) return call.reject(*done);
  // Answers with the state read back from the plugin, not with the requested value, and this is
  // the call's one answer on success.
  get_autostart(call);
}

}  // namespace zephyn
