/*
 * Brings the program from a running platform to a usable window, in an order that later steps
 * depend on. The log folder and file come first so that the rest can be logged, then the settings,
 * which decide how the window is created, then the window, the tray and the updater loop. Log,
 * settings and gaming state are handed to the app's registry, where the commands find them.
 * Failures up to the window's creation are returned as text and end start-up; a tray failure is
 * just logged.
 */
#include "shell/setup.h"

#include <chrono>
#include <filesystem>

#include "config/config_state.h"
#include "gaming/throttle.h"
#include "shell/main_window_events.h"
#include "shell/policy.h"
#include "shell/startup_log.h"
#include "tray/tray.h"
#include "trellis/os.h"
#include "updater/updater_loop.h"
#include "updater/updates_disabled.h"
#include "zephyn/manifest.h"

// Declared outside the namespace, so it names a global symbol. A const object has internal linkage
// by default, so the definition has to be extern as well.
extern const std::string_view zephyn_native_bridge_js;

namespace zephyn {

namespace {

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> setup(trellis::App& app) {
  std::string error;
  auto data_dir = app.app_data_dir(&error);
  if (!data_dir) return error;

  std::filesystem::path logs_dir = *data_dir / std::string(kLogsFolderName);
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) return ec.message();
  if (auto unusable = logs_dir_error(logs_dir)) return unusable;

  // Runs before this run's file exists, so the new file is not counted: with 20 recent logs kept,
  // the folder holds 21 once it is opened.
  prune_startup_logs(logs_dir, now_secs());

  std::filesystem::path log_file = logs_dir / startup_log_file_name(std::chrono::system_clock::now());
  auto fd = open_startup_log(log_file, &error);
  if (!fd) return error;
  // The state takes over the descriptor and closes it in its destructor, so it must not be closed
  // here.
  auto log_state = std::make_shared<LogState>(logs_dir, log_file, *fd);

  log_line(*log_state, "=== Zephyn Chat Desktop (" + std::string(trellis::kName) + ") startup ===");
  log_line(*log_state, "appVersion=" + std::string(kAppVersion));
  log_line(*log_state, "platform=linux");
  const char* arch = trellis::compiled_arch();
  log_line(*log_state, std::string("arch=") + (arch ? arch : "unknown"));
  log_line(*log_state, "logsDir=" + logs_dir.string());
  log_line(*log_state, "logFile=" + log_file.string());
  log_line(*log_state, "setup: begin");

  app.state().manage_if_absent(log_state);
  // From here on the log is reached through lookup_log_state, which finds the registered state
  // whether or not this one was accepted.
  log_state.reset();  // a discarded duplicate closes its file here

  DesktopConfig config = load_desktop_config(app);
  app.state().manage_if_absent(std::make_shared<ConfigState>(config));
  app.state().manage_if_absent(std::make_shared<GamingState>(config.gamingMode));

  auto url = trellis::Url::parse(chat_origin(), &error);
  if (!url) return error;

  trellis::WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.url = url->text;
  window.title = std::string(kProductName);
  window.width = 1280;
  window.height = 720;
  window.min_width = 300;
  window.min_height = 300;
  // The system's frame is dropped when the page draws its own.
  window.decorations = !config.customFrame;
  window.visible = !config.startMinimisedToTray;
  window.init_script = std::string(zephyn_native_bridge_js);
  window.on_navigation = [](const trellis::NavigationRequest& request) { return navigation_policy(request); };
  window.notification_origins = {chat_origin()};
  window.on_permission = [](trellis::Window& w, trellis::PermissionKind kind) { return permission_policy(w, kind); };
  auto main_window = app.create_window(std::move(window), &error);
  if (!main_window) return error;

  // The handler keeps a plain pointer, so the app must outlive the window's events.
  trellis::App* handle = &app;
  main_window->on_event([handle](const trellis::WindowEvent& event) { handle_main_window_event(*handle, event); });

  // A missing tray does not stop start-up; the window already exists.
  if (auto tray_error = build_tray(app)) {
    if (auto logs = lookup_log_state(app)) log_line(*logs, "tray init failed: " + *tray_error);
  }

  emit_config(app, config);

  if (!updates_disabled()) start_updater_loop(app);

  if (auto logs = lookup_log_state(app)) log_line(*logs, "setup: complete");
  return std::nullopt;
}

}  // namespace zephyn
