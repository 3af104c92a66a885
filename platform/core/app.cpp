#include "trellis/app.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal.h"
#include "trellis/fatal.h"
#include "trellis/program.h"
#include "trellis/tray.h"

extern char** environ;

namespace trellis {

std::string random_key(std::size_t length) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned n = sizeof(alphabet) - 1;  // 62
  std::string key;
  key.reserve(length);
  unsigned char buf[64];
  while (key.size() < length) {
    ssize_t got = getrandom(buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("failed to read the system's random source: ") + std::strerror(errno));
    }
    for (ssize_t i = 0; i < got && key.size() < length; ++i) {
      if (buf[i] >= 248) continue;  // 248 = 4 * 62: reject to keep the choice uniform
      key.push_back(alphabet[buf[i] % n]);
    }
  }
  return key;
}

std::vector<std::string> internal_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

std::vector<std::string> restart_command() {
  const auto& program = running_program();
  if (!program) return {};
  // The path found at start: the file there now may be a newer one (a package manager
  // renames it over the old, whose /proc/self/exe then ends in " (deleted)").
  std::vector<std::string> args = internal_command_line();
  if (args.empty()) args.emplace_back();
  args[0] = program->path;
  return args;
}

// ---------------------------------------------------------------------------------------
// Builder

Builder::Builder() : state_(std::make_shared<StateRegistry>()), key_(random_key()) {}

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

  ipc_install(*app);
  downloads_install(*app);

  if (!initialize_plugins(*app, error)) return nullptr;
  return app;
}

// ---------------------------------------------------------------------------------------
// App: lifecycle

App::~App() = default;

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
  return std::filesystem::path(base) / manifest_.identifier;
}

namespace {

// Starts the program anew, detached in a session of its own.
void spawn_self() {
  auto args = restart_command();
  if (args.empty()) {
    std::fprintf(stderr, "failed to restart: the running program is unknown\n");
    return;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) std::fprintf(stderr, "failed to restart %s: %s\n", args[0].c_str(), std::strerror(rc));
}

}  // namespace

int App::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  internal_set_loop_accepts(true);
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
    std::lock_guard lock(end_mutex_);
    finish_locked();
    again = restart_requested_;
  }
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  if (again) spawn_self();
  return exit_code_.load();
}

// The end of the application, once: plugins finish (the single-instance name is given
// back, stores are written), then windows and trays go.
void App::finish_locked() {
  if (ended_) return;
  ended_ = true;
  for (auto& plugin : plugins_) plugin->on_exit(*this);
  cleanup_before_exit();
}

void end_process(int code) {
  std::fflush(nullptr);
  _exit(code);
}

void App::end_now(int code) {
  {
    std::lock_guard lock(end_mutex_);
    finish_locked();
  }
  end_process(code);
}

bool App::exit(int code) {
  if (!loop_running_) return false;
  exit_code_ = code;
  GMainLoop* loop = loop_;
  return post_to_main([loop] { g_main_loop_quit(loop); });
}

void App::wait_for_page_scripts(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (on_main_thread()) {
    // The scripts finish on this loop: run it meanwhile.
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(scripts_mutex_);
        if (pending_scripts_ == 0) return;
      }
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return;
  }
  std::unique_lock lock(scripts_mutex_);
  scripts_cv_.wait_until(lock, deadline, [this] { return pending_scripts_ == 0; });
}

void App::restart() {
  // Events sent just before (an update that is ready) should reach the pages first.
  if (loop_running_) wait_for_page_scripts(std::chrono::seconds(2));
  if (!on_main_thread()) {
    bool run_restarts = false;
    {
      std::lock_guard lock(end_mutex_);
      restart_requested_ = true;
      run_restarts = !ended_;
    }
    if (run_restarts) {
      // run() ends and starts the program anew, whether this request reaches the loop
      // or the loop is ending already; this worker waits for the process end.
      exit(kRestartExitCode);
      while (true) pause();
    }
  } else {
    // On the loop thread: end here the way the loop's end would.
    std::lock_guard lock(end_mutex_);
    restart_requested_ = true;
    finish_locked();
  }
  spawn_self();
  std::fflush(nullptr);
  _exit(kRestartExitCode & 0xff);
}

void App::cleanup_before_exit() {
  // Windows, web views and tray icons belong to the loop's thread; elsewhere the loop's
  // own end releases them.
  if (!on_main_thread()) return;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  {
    std::lock_guard lock(windows_mutex_);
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
    std::erase_if(page_listeners_, [&](const PageListener& l) { return l.webview == label; });
  }
  if (last && loop_running_) exit(0);
}

std::shared_ptr<Tray> App::create_tray(TrayConfig config, std::string* error) {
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

Plugin* App::plugin(std::string_view name) const {
  for (auto& p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Events

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> App::emit(std::string_view event, const std::string& payload_json) {
  if (!valid_event_name(event))
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  std::vector<std::string> targets;
  std::vector<std::function<void(const std::string&)>> locals;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto& l : page_listeners_)
      if (l.event == event && std::find(targets.begin(), targets.end(), l.webview) == targets.end())
        targets.push_back(l.webview);
    for (auto& [id, entry] : local_listeners_)
      if (entry.first == event) locals.push_back(entry.second);
  }
  if (!targets.empty()) {
    // The payload travels as JSON text and is parsed in the page, so member order holds.
    std::string script = "window.__TRELLIS_IPC__&&window.__TRELLIS_IPC__.dispatch(" +
                         Json(std::string(event)).dump() + "," +
                         Json(payload_json).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    for (auto& label : targets) {
      {
        std::lock_guard lock(scripts_mutex_);
        ++pending_scripts_;
      }
      auto finished = [this] {
        std::lock_guard lock(scripts_mutex_);
        --pending_scripts_;
        scripts_cv_.notify_all();
      };
      bool posted = run_on_main([this, label, script, finished] {
        if (auto w = window(label)) {
          w->evaluate_script(script, finished);
        } else {
          finished();
        }
      });
      if (!posted) finished();
    }
  }
  for (auto& fn : locals) fn(payload_json);
  return std::nullopt;
}

std::uint64_t App::listen(std::string event, std::function<void(const std::string&)> fn) {
  std::lock_guard lock(listeners_mutex_);
  std::uint64_t id = next_listener_++;
  local_listeners_[id] = {std::move(event), std::move(fn)};
  return id;
}

void App::unlisten(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  local_listeners_.erase(id);
}

void App::webview_committed(const std::string& label) {
  // A new document: the listeners of the old one are gone with it.
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(page_listeners_, [&](const PageListener& l) { return l.webview == label; });
}

bool App::handle_event_command(std::string_view cmd, const Invoke& call) {
  const Json& args = call.args();
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (cmd == "listen") {
    auto event = text_arg("event");
    if (!event) {
      call.reject("invalid args `event` for command `listen`: command listen missing required key event");
      return true;
    }
    if (!valid_event_name(*event)) {
      call.reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
      return true;
    }
    std::uint64_t id;
    {
      std::lock_guard lock(listeners_mutex_);
      id = next_listener_++;
      page_listeners_.push_back({call.webview_label(), *event, id});
    }
    call.resolve(std::to_string(id));
    return true;
  }
  if (cmd == "unlisten") {
    auto event = text_arg("event");
    auto it = args.find("eventId");
    if (event && it != args.end() && it->is_number_unsigned()) {
      std::uint64_t id = it->get<std::uint64_t>();
      std::lock_guard lock(listeners_mutex_);
      std::erase_if(page_listeners_, [&](const PageListener& l) { return l.id == id && l.event == *event; });
    }
    call.resolve("null");
    return true;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    auto event = text_arg("event");
    if (!event) {
      call.reject("invalid args `event` for command `" + std::string(cmd) + "`: command " + std::string(cmd) +
                  " missing required key event");
      return true;
    }
    auto payload = args.find("payload");
    std::string text = payload == args.end() ? "null" : payload->dump();
    if (auto failed = emit(*event, text)) {
      call.reject(*failed);
    } else {
      call.resolve("null");
    }
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// The command channel

namespace {

bool core_command(App& app, std::string_view group, std::string_view cmd, const Invoke& call) {
  const auto& m = app.manifest();
  if (group == "app") {
    if (cmd == "version") return call.resolve(Json(m.version).dump()), true;
    if (cmd == "name") return call.resolve(Json(m.product_name).dump()), true;
    if (cmd == "identifier") return call.resolve(Json(m.identifier).dump()), true;
    if (cmd == std::string(kNameLower) + "_version") return call.resolve(Json(std::string(kVersion)).dump()), true;
    if (cmd == "supports_multiple_windows") return call.resolve("true"), true;
    return false;
  }
  if (group == "window") {
    // What is offered does not depend on which windows exist.
    if (cmd != "is_maximized" && cmd != "is_minimized" && cmd != "is_visible" && cmd != "is_focused") return false;
    std::string label = call.webview_label();
    if (auto it = call.args().find("label"); it != call.args().end()) {
      if (!it->is_string()) return call.reject("invalid args `label` for command `" + std::string(cmd) + "`: invalid type: " + describe_value(*it) + ", expected a string"), true;
      label = it->get<std::string>();
    }
    auto w = app.window(label);
    auto answer = [&](const Query<bool>& q) {
      if (q.ok()) call.resolve(*q.value ? "true" : "false");
      else call.reject(q.error);
      return true;
    };
    if (!w) return call.reject("window not found"), true;
    if (cmd == "is_maximized") return answer(w->is_maximized());
    if (cmd == "is_minimized") return answer(w->is_minimized());
    if (cmd == "is_visible") return answer(w->is_visible());
    return answer(w->is_focused());
  }
  return false;
}

}  // namespace

std::string App::label_of(const WebKitWebView* view) const {
  std::lock_guard lock(windows_mutex_);
  for (auto& [label, w] : windows_)
    if (w->webview() == view) return label;
  return "";
}

void App::dispatch(const Invoke& call, const std::string& cmd, const CallOrigin& origin) {
  if (cmd.starts_with("plugin:")) {
    if (auto refused = check_command(manifest_.grants, cmd, origin)) {
      call.reject(*refused);
      return;
    }
    std::string_view rest(cmd);
    rest.remove_prefix(7);
    auto bar = rest.find('|');
    bool handled = false;
    if (bar != std::string_view::npos) {
      std::string_view plugin_name = rest.substr(0, bar);
      std::string_view command = rest.substr(bar + 1);
      if (plugin_name == "event") {
        handled = handle_event_command(command, call);
      } else if (Plugin* p = plugin(plugin_name)) {
        handled = p->handle(*this, command, call);
      } else {
        handled = core_command(*this, plugin_name, command, call);
      }
    }
    if (!handled) call.reject("Command " + cmd + " not found");
    return;
  }
  if (!origin.local) {
    call.reject("Command " + cmd + " not allowed by ACL");
    return;
  }
  if (!handler_ || !handler_(call)) call.reject("Command " + cmd + " not found");
}

bool App::handle_message(std::string_view body, const CallOrigin& origin, Invoke::Sink sink) {
  // The key is written out in every message of the page API: a body without its text is
  // dropped unread, so a flood of keyless messages costs no parsing.
  if (key_.empty() || body.find(key_) == std::string_view::npos) return false;
  std::string unreadable;
  // A lone surrogate is what JSON.stringify makes of half a character: read as U+FFFD,
  // which loses nothing a command could use.
  std::optional<Json> message = read_json(body, &unreadable, /*lone_surrogates=*/true);
  if (!message) {
    // It carries the key but is no message: told why it gets nothing else.
    sink(false, "invalid message: " + unreadable);
    return true;
  }
  if (!message->is_object()) return false;
  auto key = message->find("key");
  if (key == message->end() || !key->is_string() || key->get_ref<const std::string&>() != key_) return false;
  auto cmd_it = message->find("cmd");
  if (cmd_it == message->end() || !cmd_it->is_string()) {
    sink(false, "invalid message: no command name");
    return true;
  }
  std::string cmd = cmd_it->get<std::string>();
  Json args = Json::object();
  if (auto a = message->find("args"); a != message->end() && a->is_object()) args = std::move(*a);
  message.reset();

  Invoke call(this, cmd, std::move(args), origin.webview_label, std::move(sink));
  // A body that throws has met input it did not expect: the call gets the text.
  try {
    dispatch(call, cmd, origin);
  } catch (const std::exception& e) {
    call.reject(e.what());
  }
  return true;
}

}  // namespace trellis
