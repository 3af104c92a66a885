#include "tray/tray.h"

#include "zephyn/manifest.h"

namespace zephyn {

namespace {
constexpr std::string_view kMain = "main";
}

std::optional<std::string> build_tray(trellis::App& app) {
  trellis::TrayConfig config;
  config.id = std::string(kTrayId);
  config.menu = {
      {"version", "Version " + std::string(kAppVersion), false},
      {"show", "Show App", true},
      {"hide", "Hide App", true},
      {"quit", "Quit App", true},
  };
  config.tooltip = std::string(kProductName);
  config.icon = app.manifest().default_icon;
  config.on_menu = handle_tray_menu_item;
  config.on_icon = handle_tray_click;
  std::string error;
  if (!app.create_tray(std::move(config), &error)) return error;
  return std::nullopt;
}

void handle_tray_menu_item(trellis::App& app, const std::string& id) {
  if (id == "quit") {
    // The loop gone already: the same end as the loop's, at once.
    if (!app.exit(0)) app.end_now(0);
    return;
  }
  auto window = app.window(kMain);
  if (!window) return;
  if (id == "show") {
    (void)window->show();
    (void)window->unminimize();
    (void)window->focus();
  } else if (id == "hide") {
    (void)window->hide();
  }
}

void handle_tray_click(trellis::App& app, const trellis::TrayIconEvent& event) {
  if (event.kind != trellis::TrayClickKind::Click || event.button != trellis::TrayClickButton::Left ||
      !event.released)
    return;
  auto window = app.window(kMain);
  if (!window) return;
  auto visible = window->is_visible();
  if (visible.ok() && *visible.value) {
    (void)window->hide();
  } else {
    (void)window->show();
    (void)window->focus();
  }
}

}  // namespace zephyn
