#include "internal.h"
#include "trellis/app.h"

namespace trellis {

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
      if (!it->is_string())
        return call.reject("invalid args `label` for command `" + std::string(cmd) +
                           "`: invalid type: " + describe_value(*it) + ", expected a string"),
               true;
      label = it->get<std::string>();
    }
    auto w = app.window(label);
    auto answer = [&](const Query<bool>& q) {
      if (q.ok())
        call.resolve(*q.value ? "true" : "false");
      else
        call.reject(q.error);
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
