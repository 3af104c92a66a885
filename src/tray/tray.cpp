/*
 * Builds the tray icon with its menu and reacts to clicks on it. The menu entries and the handler
 * are tied together by their id strings alone, and the handler acts on the main window or ends the
 * program.
 */
#include "tray/tray.h"

#include "zephyn/manifest.h"

namespace zephyn {

std::optional<std::string> build_tray(trellis::App& app) {
  trellis::TrayConfig config;
  config.id = std::string(kTrayId);
  // An id changed here must be changed in handle_tray_menu_item too; it ignores ids it does not
  // know, "version" among them.
  config.menu = {
      {"version", "Version " + std::string(kAppVersion), false},
      {"show", "Show App", true},
      {"hide", "Hide App", true},
      {"quit", "Quit App", true},
  };
  config.tooltip = std::string(kProductName);
  config.icon = app.manifest().default_icon;
  config.on_menu = handle_tray_menu_item;
  std::string error;
  if (!app.create_tray(std::move(config), &error)) return error;
  return std::nullopt;
}

void handle_tray_menu_item(trellis::App& app, const std::string& id) {
  // Handled before the window lookup, so quitting works without a window.
  if (id == "quit") {
    // The loop gone already: the same end as the loop's, at once.
    if (!app.exit(0)) app.end_now(0);
    return;
  }
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  // Covers a hidden window as well as a minimised one, and then brings it to the front.
  if (id == "show") {
    (void)window->show();
    (void)window->unminimize();
    (void)window->focus();
  } else if (id == "hide") {
    (void)window->hide();
  }
}

}  // namespace zephyn
