/*
 * Carries the application from assembly to its end. A Builder collects plugins, command handler
 * and setup function, and build() moves them into an App, so a Builder serves for one App. run()
 * posts setup to the main loop, blocks there, and afterwards finishes plugins, trays and windows
 * once. Windows, trays and page listeners are guarded by a mutex each, and windows are created and
 * destroyed on the main thread.
 */
#include "trellis/app.h"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "trellis/fatal.h"
#include "trellis/program.h"
#include "trellis/tray.h"

namespace trellis {

std::string random_key(std::size_t length) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned n = sizeof(alphabet) - 1;  // 62
  std::string key;
  key.reserve(length);
  unsigned char buf[64];
  while (key.size() < length) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the outer loop
    // keeps drawing until the key is full.
    ssize_t got = getrandom(buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("failed to read the system's random source: ") + os_error_text(errno));
    }
    for (ssize_t i = 0; i < got && key.size() < length; ++i) {
      // Bytes 0 to 247 reach each character four times; keeping 250 would give "C" (250 % 62 = 2)
      // a fifth chance.
      if (buf[i] >= 248) continue;  // 248 = 4 * 62: reject to keep the choice uniform
      key.push_back(alphabet[buf[i] % n]);
    }
  }
  return key;
}

// ---------------------------------------------------------------------------------------
// Builder

Builder::Builder() : state_(std::make_shared<StateRegistry>()), key_(random_key()) {}

// A plugin with a name already registered replaces the earlier one and moves to the end, which
// also changes its turn in initialization and exit. Names therefore stay unique, and one erase is
// enough.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  for (auto it = plugins_.begin(); it != plugins_.end(); ++it) {
    if ((*it)->name() == plugin->name()) {
      plugins_.erase(it);
      break;
    }
  }
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}

// Plugins start in registration order and the first failure stops the rest. A plugin without
// settings in the manifest receives a default-constructed Json.
bool Builder::initialize_plugins(App& app, std::string* error) {
  for (auto& plugin : app.plugins_) {
    std::string name(plugin->name());
    auto found = app.manifest_.plugin_settings.find(name);
    const Json config = found == app.manifest_.plugin_settings.end() ? Json() : found->second;
    if (auto failed = plugin->initialize(app, config)) {
      if (error) *error = "failed to initialize plugin `" + name + "`: " + *failed;
      return false;
    }
  }
  return true;
}

std::unique_ptr<App> Builder::build(AppManifest manifest, std::string* error) {
  // The calling thread becomes the main thread, which create_window() and cleanup_before_exit()
  // later check for.
  internal_set_main_thread();
  // Decided before any plugin (updater, autostart) looks at it, and never again.
  (void)running_program();
  if (!gtk_init_check(nullptr, nullptr)) fatal("Failed to initialize gtk backend!");

  std::unique_ptr<App> app(new App());
  app->manifest_ = std::move(manifest);
  app->state_ = state_;
  app->handler_ = std::move(handler_);
  app->setup_ = std::move(setup_);
  app->key_ = key_;
  app->plugins_ = std::move(plugins_);
  // Its own, not the engine's default: what it registers stays with this app.
  app->web_context_ = webkit_web_context_new();

  ipc_install(*app);
  downloads_install(*app);

  // On failure the half-built App is destroyed on return, and its destructor releases the web
  // context.
  if (!initialize_plugins(*app, error)) return nullptr;
  return app;
}

// ---------------------------------------------------------------------------------------
// App: lifecycle

App::~App() {
  if (web_context_) g_object_unref(web_context_);
}

std::unique_ptr<App> App::headless(AppManifest manifest, CommandHandler handler) {
  std::unique_ptr<App> app(new App());
  app->manifest_ = std::move(manifest);
  app->handler_ = std::move(handler);
  app->state_ = std::make_shared<StateRegistry>();
  app->key_ = random_key();
  return app;
}

std::unique_ptr<App> Builder::build_headless(AppManifest manifest, std::string* error) {
  (void)running_program();
  std::unique_ptr<App> app = App::headless(std::move(manifest), std::move(handler_));
  app->state_ = state_;
  // Replaces the key that headless() drew, so the App carries the Builder's key just as after
  // build(). The setup function is not handed over, and no GTK or web context is created.
  app->key_ = key_;
  app->plugins_ = std::move(plugins_);
  if (!initialize_plugins(*app, error)) return nullptr;
  return app;
}

std::optional<std::filesystem::path> App::app_data_dir(std::string* error) const {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') {
    if (error) *error = "unknown path: the user data folder cannot be determined";
    return std::nullopt;
  }
  // The path is only put together here, not created: base "/data" and identifier "app.x" give
  // "/data/app.x".
  return std::filesystem::path(base) / manifest_.identifier;
}

int App::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  internal_set_loop_accepts(true);
  // exit() refuses while this is false. It is set before setup is posted, so setup can already ask
  // for the end.
  loop_running_ = true;
  // Setup runs once the loop is ready.
  post_to_main([this] {
    if (!setup_) return;
    if (auto failed = setup_(*this)) fatal("Failed to setup app: " + *failed);
  });
  g_main_loop_run(loop_);
  loop_running_ = false;
  internal_set_loop_accepts(false);

  bool again = false;
  {
    // end_now() may be finishing the application on another thread. This waits for it, and
    // finish_locked() then returns at once.
    std::lock_guard lock(end_mutex_);
    finish_locked();
    again = restart_requested_;
  }
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  // The successor starts after the plugins have finished, so it does not meet a single-instance
  // name still held by this process.
  if (again) spawn_self();
  return exit_code_.load();
}

// The end of the application, once: plugins finish (the single-instance name is given
// back, stores are written), then windows and trays go.
void App::finish_locked() {
  // The caller must hold end_mutex_, which makes this test and the assignment below one step for
  // competing threads.
  if (ended_) return;
  ended_ = true;
  for (auto& plugin : plugins_) plugin->on_exit(*this);
  cleanup_before_exit();
}

void end_process(int code) {
  // _exit runs no exit handlers or static destructors and does not flush stdio, so buffered output
  // has to be written out first.
  std::fflush(nullptr);
  _exit(code);
}

// Ends the process without returning to run(). From another thread the plugins still finish, but
// windows and trays are left to the end of the process.
void App::end_now(int code) {
  {
    std::lock_guard lock(end_mutex_);
    finish_locked();
  }
  end_process(code);
}

// Only queues the quit: true means it was posted, not that the loop has ended. run() returns the
// code stored here.
bool App::exit(int code) {
  if (!loop_running_) return false;
  exit_code_ = code;
  GMainLoop* loop = loop_;
  return post_to_main([loop] { g_main_loop_quit(loop); });
}

void App::cleanup_before_exit() {
  // Windows, web views and tray icons belong to the loop's thread; elsewhere the loop's
  // own end releases them.
  if (!on_main_thread()) return;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    // The windows are moved out so that they are destroyed without the lock; window_destroyed()
    // takes the same mutex. The local map keeps the Window objects alive through the loop below.
    windows.swap(windows_);
  }
  {
    std::lock_guard lock(trays_mutex_);
    trays_.clear();
  }
  for (auto& [label, window] : windows) {
    if (window->alive() && window->gtk_window()) gtk_widget_destroy(window->gtk_window());
  }
}

// ---------------------------------------------------------------------------------------
// Windows and trays

std::shared_ptr<Window> App::create_window(WindowConfig config, std::string* error) {
  {
    std::lock_guard lock(windows_mutex_);
    // The lock is released between this test and the insertion, but insertions happen on the main
    // thread alone, so no second creation can slip in with the same label.
    if (windows_.count(config.label)) {
      if (error) *error = "a webview with label `" + config.label + "` already exists";
      return nullptr;
    }
  }
  if (!on_main_thread()) {
    if (error) *error = "windows can only be created on the main thread";
    return nullptr;
  }
  auto window = std::make_shared<Window>(*this, std::move(config));
  {
    std::lock_guard lock(windows_mutex_);
    // Registered before the native part is built, so window() already finds it during the build; a
    // failed build takes the entry out again.
    windows_[window->label()] = window;
  }
  if (auto failed = window->build_native()) {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(window->label());
    if (error) *error = *failed;
    return nullptr;
  }
  return window;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  // The caller gets shared ownership, so the object outlives its removal from the map for as long
  // as it is held.
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void App::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
    last = windows_.empty();
  }
  {
    std::lock_guard lock(listeners_mutex_);
    // Listeners go with their page, so a later window with the same label does not inherit them.
    std::erase_if(page_listeners_, [&](const PageListener& l) { return l.webview == label; });
  }
  // Closing the last window ends the application with code 0. During run()'s own shutdown the flag
  // is already false, so no second quit is posted.
  if (last && loop_running_) exit(0);
}

std::shared_ptr<Tray> App::create_tray(TrayConfig config, std::string* error) {
  // Copied first, because config is moved away on the next line. A tray with an id already in use
  // takes the earlier one's place in the map.
  std::string id = config.id;
  auto tray = build_indicator_tray(*this, std::move(config), error);
  if (!tray) return nullptr;
  std::lock_guard lock(trays_mutex_);
  trays_[id] = tray;
  return tray;
}

std::shared_ptr<Tray> App::tray(std::string_view id) const {
  std::lock_guard lock(trays_mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// The App keeps ownership; the pointer is null for an unknown name.
Plugin* App::plugin(std::string_view name) const {
  for (auto& p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

}  // namespace trellis
