// What the platform offers a page: every granted command goes through the real command
// channel, and the set that answers "not found" must equal the reviewed list below, so a
// new silent gap (or a new body) shows here. The page scripts call only commands that
// answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test_manifest.h"
#include "test_support.h"
#include "trellis/app.h"
#include "trellis/autostart.h"
#include "trellis/notification.h"
#include "trellis/opener.h"
#include "trellis/os.h"
#include "trellis/page_api.h"
#include "trellis/process.h"
#include "trellis/shell.h"
#include "trellis/store.h"
#include "trellis/updater.h"

namespace {

using namespace std::chrono_literals;

// Granted, and answered by nothing: "Command <key> not found". Reviewed; a change here
// is a change of what the platform offers (README, "What it does not do").
// clang-format off
const std::map<std::string, std::set<std::string>>& not_offered() {
  static const std::map<std::string, std::set<std::string>> list = {
      {"app", {"bundle_type", "register_listener", "remove_listener"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "list_channels", "permission_state", "register_action_types", "register_listener", "remove_active",
        "remove_listener", "show"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_fullscreen", "is_maximizable", "is_minimizable", "is_resizable",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier",
        "theme", "title"}},
  };
  return list;
}
// clang-format on

// Restarts the process whatever its arguments; the end-to-end exit tests call it.
const std::set<std::string> kNotCalled = {"plugin:process|restart"};

struct Answer {
  bool ok = false;
  std::string body;
};

class CommandWalk : public testing::Test {
 protected:
  void SetUp() override {
    trellis::Builder builder;
    // The plugins that have page commands, as an application registers them.
    const std::filesystem::path home = home_.path();
    builder.plugin(std::make_unique<trellis::OpenerPlugin>())
        .plugin(std::make_unique<trellis::StorePlugin>())
        .plugin(std::make_unique<trellis::ShellPlugin>())
        .plugin(std::make_unique<trellis::OsPlugin>())
        .plugin(std::make_unique<trellis::NotificationPlugin>())
        .plugin(std::make_unique<trellis::ProcessPlugin>())
        .plugin(std::make_unique<trellis::UpdaterPlugin>())
        .plugin(std::make_unique<trellis::AutostartPlugin>("Trellis Test", std::vector<std::string>{},
                                                           [home] { return std::optional(home); }));
    std::string error;
    app_ = builder.build_headless(trellis_test::manifest(), &error);
    ASSERT_TRUE(app_) << error;
  }

  // Sends the command with empty arguments from the front-end page of the window "main".
  Answer call(const std::string& key) {
    trellis::CallOrigin origin;
    origin.window_label = origin.webview_label = "main";
    origin.local = true;
    origin.url = app_->manifest().frontend;
    const std::string message =
        trellis::Json{{"key", app_->command_key()}, {"cmd", key}, {"args", trellis::Json::object()}}.dump();
    struct Pending {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<Answer> answer;
    };
    auto pending = std::make_shared<Pending>();
    EXPECT_TRUE(app_->handle_message(message, origin, [pending](bool ok, std::string body) {
      std::lock_guard lock(pending->mutex);
      pending->answer = Answer{ok, std::move(body)};
      pending->cv.notify_all();
    }));
    std::unique_lock lock(pending->mutex);
    EXPECT_TRUE(pending->cv.wait_for(lock, 10s, [&] { return pending->answer.has_value(); }))
        << key << " never answered";
    return pending->answer.value_or(Answer{false, "no answer"});
  }

  zephyn_test::TempDir home_{"trellis-walk"};
  std::unique_ptr<trellis::App> app_;
};

TEST_F(CommandWalk, EveryGrantedCommandAnswersOrIsOnTheReviewedList) {
  const auto& granted = app_->manifest().grants.allowed;
  ASSERT_EQ(granted.size(), 142u) << "the default sets of the platform's manifests";

  std::set<std::string> expected;
  for (const auto& [plugin, commands] : not_offered())
    for (const auto& command : commands) {
      const std::string key = "plugin:" + plugin + "|" + command;
      EXPECT_EQ(granted.count(key), 1u) << key << " is listed but not granted";
      expected.insert(key);
    }

  std::set<std::string> not_found, answered;
  for (const auto& [key, entries] : granted) {
    if (kNotCalled.count(key)) continue;
    const Answer answer = call(key);
    if (!answer.ok && answer.body == "Command " + key + " not found")
      not_found.insert(key);
    else
      answered.insert(key);
  }
  for (const auto& key : not_found)
    EXPECT_TRUE(expected.count(key)) << key << " answers \"not found\" but is not listed";
  for (const auto& key : expected) EXPECT_TRUE(not_found.count(key)) << key << " is listed but answers";
  EXPECT_EQ(answered.size() + kNotCalled.size(), 31u);
}

// The texts between `marker` and the next double quote, wherever the marker occurs.
std::vector<std::string> quoted_after(const std::string& text, const std::string& marker) {
  std::vector<std::string> out;
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const auto start = at + marker.size();
    const auto end = text.find('"', start);
    if (end != std::string::npos) out.push_back(text.substr(start, end - start));
  }
  return out;
}

// Every command a page script names must answer: no page member that always rejects.
TEST_F(CommandWalk, PageScriptsCallOnlyOfferedCommands) {
  const auto scripts = trellis::page_api_scripts();
  ASSERT_FALSE(scripts.empty());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const std::string text(scripts[i]);
    std::set<std::string> keys;
    std::string prefix;  // "plugin:<name>|" of a script's call() helper
    for (const auto& literal : quoted_after(text, "\"plugin:")) {
      if (!literal.empty() && literal.back() == '|')
        prefix = "plugin:" + literal;
      else
        keys.insert("plugin:" + literal);
    }
    for (const auto& command : quoted_after(text, "call(\"")) {
      ASSERT_FALSE(prefix.empty()) << "script " << i << " calls call() without a command prefix";
      keys.insert(prefix + command);
    }
    EXPECT_FALSE(keys.empty()) << "script " << i << " names no command";
    for (const auto& key : keys) {
      const auto bar = key.find('|');
      const auto listed = not_offered().find(key.substr(7, bar - 7));
      const bool offered = listed == not_offered().end() || !listed->second.count(key.substr(bar + 1));
      EXPECT_TRUE(offered) << "script " << i << " offers " << key << ", which nothing answers";
      EXPECT_TRUE(app_->manifest().grants.allowed.count(key)) << "script " << i << " calls " << key << ", not granted";
    }
  }
}

}  // namespace
