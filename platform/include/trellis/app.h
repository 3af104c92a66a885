#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trellis/invoke.h"
#include "trellis/json.h"
#include "trellis/manifest.h"
#include "trellis/runtime.h"
#include "trellis/state.h"
#include "trellis/window.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;

namespace trellis {

class App;

inline constexpr std::string_view kName = "Trellis";
inline constexpr std::string_view kNameLower = "trellis";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kInternalScheme = "trellis";
inline constexpr std::string_view kInternalOrigin = "trellis://localhost";
inline constexpr int kRestartExitCode = 2147483647;

// A unit registered through the builder. Its page commands are addressed as
// "plugin:<name>|<command>" and reach handle() after the grant check.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called in registration order during the build with the plugin's section of the
  // manifest's plugin settings (null when it has none). An error fails the build.
  virtual std::optional<std::string> initialize(App& app, const Json& config) {
    (void)app; (void)config;
    return std::nullopt;
  }
  // A granted command of this plugin; false when it has no such command.
  virtual bool handle(App& app, std::string_view command, const Invoke& call) {
    (void)app; (void)command; (void)call;
    return false;
  }
  // The application is ending (before the loop returns).
  virtual void on_exit(App& app) { (void)app; }
};

// Handles the application's own commands (names without "plugin:"); false: not found.
using CommandHandler = std::function<bool(const Invoke&)>;
// Called once on the main thread when the loop is ready; an error text is fatal.
using SetupFn = std::function<std::optional<std::string>(App&)>;

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);  // same name: replaces the earlier one
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupFn fn);

  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
  const std::string& command_key() const { return key_; }

  // Initialises GTK, the core plugins and the registered plugins in order.
  // Returns the application, or null with *error filled.
  std::unique_ptr<App> build(AppManifest manifest, std::string* error);
  // The same application without a display or event loop: the plugins are initialised,
  // no window can be made. For tests of the command channel.
  std::unique_ptr<App> build_headless(AppManifest manifest, std::string* error);

 private:
  // In registration order, each with its section of the plugin settings.
  static bool initialize_plugins(App& app, std::string* error);

  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::shared_ptr<StateRegistry> state_;
  CommandHandler handler_;
  SetupFn setup_;
  std::string key_;
};

// Flushes the standard streams and ends the process with the code at once: no static
// destructors, which would run under worker threads that are still going.
[[noreturn]] void end_process(int code);

// Draws a key of letters and digits from the operating system's random source.
std::string random_key(std::size_t length = 32);

// What a restart starts: the running program's path (trellis/program.h), then this
// start's arguments. Empty when the program is unknown.
std::vector<std::string> restart_command();

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayConfig {
  std::string id;
  std::vector<TrayItem> menu;
  std::string tooltip;
  std::optional<Icon> icon;
  std::function<void(App&, const std::string& item_id)> on_menu;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Waits for the main thread when called elsewhere.
  virtual std::optional<std::string> set_tooltip(const std::string& text) = 0;
  virtual std::string tooltip() const = 0;
};

class App {
 public:
  ~App();
  // An application without a display or event loop (no windows, no plugins): for tools
  // and tests of command bodies.
  static std::unique_ptr<App> headless(AppManifest manifest, CommandHandler handler = nullptr);
  const AppManifest& manifest() const { return manifest_; }
  StateRegistry& state() { return *state_; }
  template <class T>
  std::shared_ptr<T> try_state() const { return state_->get<T>(); }
  Runtime& runtime() { return Runtime::global(); }
  const std::string& command_key() const { return key_; }

  // Per-user folders derived from the identifier.
  std::optional<std::filesystem::path> app_data_dir(std::string* error = nullptr) const;

  // Runs the event loop until it ends; returns its exit code.
  int run();
  // Asks the loop to end with the code; false when the loop no longer takes requests.
  bool exit(int code);
  // Marks a restart and ends the loop with kRestartExitCode; the program starts anew
  // after the loop. Never returns.
  [[noreturn]] void restart();
  // Releases windows, web views and tray icons (used when the loop is gone).
  void cleanup_before_exit();
  // Ends the process with the code the way the loop's end does (plugins finish, windows
  // and trays go, then end_process); for when the loop takes no more requests.
  [[noreturn]] void end_now(int code);

  // Windows. create_window runs on the main thread.
  std::shared_ptr<Window> create_window(WindowConfig config, std::string* error);
  std::shared_ptr<Window> window(std::string_view label) const;

  // Events: to the page listeners of every web view, then to in-process listeners.
  // Returns an error for an invalid event name.
  std::optional<std::string> emit(std::string_view event, const std::string& payload_json);
  std::uint64_t listen(std::string event, std::function<void(const std::string& payload_json)> fn);
  void unlisten(std::uint64_t id);

  // Trays.
  std::shared_ptr<Tray> create_tray(TrayConfig config, std::string* error);
  std::shared_ptr<Tray> tray(std::string_view id) const;

  Plugin* plugin(std::string_view name) const;
  template <class P>
  P* plugin() const {
    for (auto& p : plugins_)
      if (auto* typed = dynamic_cast<P*>(p.get())) return typed;
    return nullptr;
  }

  // Internal: the command channel.
  // False when the message is dropped (without the key written out in it): it gets no
  // answer. Every message that carries the key is answered, one that cannot be read with
  // an error.
  bool handle_message(std::string_view body, const CallOrigin& origin, Invoke::Sink sink);
  std::string label_of(const WebKitWebView* view) const;
  // The web context of this app's web views, its scheme and its downloads (none headless).
  WebKitWebContext* web_context() const { return web_context_; }
  void webview_committed(const std::string& label);
  void window_destroyed(const std::string& label);

 private:
  friend class Builder;
  App() = default;
  bool handle_event_command(std::string_view cmd, const Invoke& call);
  void dispatch(const Invoke& call, const std::string& cmd, const CallOrigin& origin);

  AppManifest manifest_;
  std::shared_ptr<StateRegistry> state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  SetupFn setup_;
  std::string key_;
  WebKitWebContext* web_context_ = nullptr;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  mutable std::mutex trays_mutex_;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays_;

  struct PageListener {
    std::string webview;
    std::string event;
    std::uint64_t id;
  };
  std::mutex listeners_mutex_;
  std::vector<PageListener> page_listeners_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const std::string&)>>> local_listeners_;
  std::uint64_t next_listener_ = 1;

  // Event scripts on their way to pages; a restart lets them arrive first.
  void wait_for_page_scripts(std::chrono::milliseconds limit);
  std::mutex scripts_mutex_;
  std::condition_variable scripts_cv_;
  int pending_scripts_ = 0;

  void finish_locked();
  std::mutex end_mutex_;
  bool ended_ = false;  // under end_mutex_

  std::atomic<bool> loop_running_{false};
  std::atomic<bool> restart_requested_{false};
  std::atomic<int> exit_code_{0};
  GMainLoop* loop_ = nullptr;
};

}  // namespace trellis
