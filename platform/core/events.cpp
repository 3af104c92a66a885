/*
 * Carries named events to page listeners and to native callbacks. App::emit copies the matching
 * entries of both lists under listeners_mutex_, posts one script per target webview to the main
 * thread, then calls the native callbacks itself. Posted scripts are counted in pending_scripts_
 * under scripts_mutex_, and wait_for_page_scripts watches that count. Pages come in through
 * handle_event_command, which App::dispatch calls for "plugin:event|..." commands.
 */
#include <gtk/gtk.h>

#include <algorithm>
#include <thread>

#include "internal.h"
#include "trellis/app.h"

namespace trellis {

// Returns once no script is pending or the limit has passed, without telling the caller which.
void App::wait_for_page_scripts(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (on_main_thread()) {
    // The scripts finish on this loop: run it meanwhile.
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock must end with this block: the loop iteration below can run the callback that
        // takes the same mutex to lower the count.
        std::lock_guard lock(scripts_mutex_);
        if (pending_scripts_ == 0) return;
      }
      // FALSE keeps the iteration from blocking on an idle loop, so the deadline is checked again
      // about every millisecond.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return;
  }
  std::unique_lock lock(scripts_mutex_);
  scripts_cv_.wait_until(lock, deadline, [this] { return pending_scripts_ == 0; });
}

// ---------------------------------------------------------------------------------------
// Events

namespace {

// ASCII only and never empty: "job:done/2" passes, "job.done" does not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Returns the error text for a bad name. nullopt means the scripts were handed over, not that the
// pages have run them.
std::optional<std::string> App::emit(std::string_view event, const std::string& payload_json) {
  if (!valid_event_name(event)) return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  std::vector<std::string> targets;
  // Copies, so that callbacks run without the lock and may call listen, unlisten or emit. A
  // callback removed after the copy is still called this once.
  std::vector<std::function<void(const std::string&)>> locals;
  {
    std::lock_guard lock(listeners_mutex_);
    // A webview with several listeners for the event becomes one target and gets one script.
    for (auto& l : page_listeners_)
      if (l.event == event && std::find(targets.begin(), targets.end(), l.webview) == targets.end())
        targets.push_back(l.webview);
    for (auto& [id, entry] : local_listeners_)
      if (entry.first == event) locals.push_back(entry.second);
  }
  // Json(payload_json) wraps the text as a string literal: {"a":1} is sent as "{\"a\":1}". Invalid
  // UTF-8 is replaced, where a strict dump would throw.
  if (!targets.empty()) {
    // The payload travels as JSON text and is parsed in the page, so member order holds.
    std::string script = "window.__TRELLIS_IPC__&&window.__TRELLIS_IPC__.dispatch(" + Json(std::string(event)).dump() +
                         "," + Json(payload_json).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    for (auto& label : targets) {
      {
        // Counted before posting, so a script that finishes at once cannot take the count below
        // zero.
        std::lock_guard lock(scripts_mutex_);
        ++pending_scripts_;
      }
      auto finished = [this] {
        std::lock_guard lock(scripts_mutex_);
        --pending_scripts_;
        scripts_cv_.notify_all();
      };
      // The window is looked up by label on the main thread, since it may be gone by the time this
      // runs; the count is then lowered directly.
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

// Ids come from the counter that page listeners use too, so the two kinds never share one.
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

// True means the command was answered, even by a rejection; false makes App::dispatch reject it as
// not found.
bool App::handle_event_command(std::string_view cmd, const Invoke& call) {
  const Json& args = call.args();
  // A value of the wrong type counts as absent, so an event of 5 is reported as a missing key.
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
    // Native callbacks have run by the time the page gets its reply, while page scripts may still
    // be pending.
    if (auto failed = emit(*event, text)) {
      call.reject(*failed);
    } else {
      call.resolve("null");
    }
    return true;
  }
  return false;
}

}  // namespace trellis
