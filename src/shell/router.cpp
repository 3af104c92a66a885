/*
 * Turns a command name into a call of the function that carries it out. The router looks the name
 * up in an index over a fixed table; the table entry then reads the state and parameters it needs
 * while still in the dispatching call, and the body runs only when those reads succeed. Autostart,
 * update check and install entries pass their bodies to a worker with the values already read,
 * while the others finish inside the dispatch. The table is built once and stays unchanged, so the
 * index can point into it.
 */
#include "shell/router.h"

#include <string>
#include <unordered_map>

#include "config/config_state.h"
#include "gaming/throttle.h"
#include "shell/command_args.h"
#include "shell/shell_commands.h"
#include "shell/startup_log.h"
#include "updater/updater_commands.h"

namespace zephyn {

namespace {

using trellis::Invoke;

// Reads the state parameter of the command, then runs the body with it.
template <class T, class F>
auto with_state(const char* field, F body) {
  // The pointer `field` is captured as it is, not its text, so it must outlive the table; the
  // string literals used below do.
  return [field, body](const Invoke& call) {
    if (auto state = read_state<T>(call, field)) body(call, *state);
  };
}

// The parameters are read on the loop; the body runs on a worker and answers there.
template <class F>
void spawn(const Invoke& call, F body) {
  // The job takes its own copy of the call, because the reference passed in may be gone by the
  // time a worker starts.
  call.app().runtime().spawn([call, body] { body(call); });
}

}  // namespace

const std::vector<Command>& command_table() {
  // Built on first use and kept until the process ends, so pointers to its elements and views of
  // their names stay valid for the router's index.
  static const std::vector<Command> table = {
      {"minimise", minimise},
      {"maximise", with_state<ConfigState>("config", maximise)},
      {"close_window", close_window},
      {"reload_client", reload_client},
      {"get_versions", get_versions},
      {"is_wayland", is_wayland},
      {"set_ui_idle", with_state<GamingState>("gaming",
                                              [](const Invoke& call, GamingState& state) {
                                                // The test asks whether the parameter was read, not
                                                // what it holds: an `idle` of false still reaches
                                                // set_ui_idle.
                                                if (auto idle = read_bool(call, "idle"))
                                                  set_ui_idle(call, call.app(), state, *idle);
                                              })},
      {"get_gaming_throttle", with_state<GamingState>("gaming", get_gaming_throttle)},
      {"get_desktop_config", with_state<ConfigState>("state", get_desktop_config)},
      {"set_desktop_config", with_state<ConfigState>("state",
                                                     [](const Invoke& call, ConfigState& state) {
                                                       if (auto patch = read_any(call, "patch"))
                                                         set_desktop_config(call, state, *patch);
                                                     })},
      {"get_autostart", [](const Invoke& call) { spawn(call, get_autostart); }},
      {"set_autostart",
       [](const Invoke& call) {
         // Read before the spawn, so a missing value starts no worker; the job then carries a
         // plain copy of the bool.
         if (auto value = read_bool(call, "value"))
           spawn(call, [v = *value](const Invoke& c) { set_autostart(c, v); });
       }},
      {"open_logs_folder", with_state<LogState>("logs", open_logs_folder)},
      {"set_badge_count",
       [](const Invoke& call) {
         if (auto count = read_i32(call, "count")) set_badge_count(call, *count);
       }},
      {"check_update", with_state<UpdaterState>("state",
                                                [](const Invoke& call, UpdaterState& state) {
                                                  // The job holds a reference to the state, not a
                                                  // copy. That works because the registry keeps the
                                                  // state until the process ends, well past this call.
                                                  spawn(call, [&state](const Invoke& c) { check_update(c, state); });
                                                })},
      {"get_update_available", with_state<UpdaterState>("state", get_update_available)},
      {"get_desktop_update", with_state<UpdaterState>("state", get_desktop_update)},
      {"get_desktop_update_progress", with_state<UpdaterState>("state", get_desktop_update_progress)},
      {"install_desktop_update", with_state<UpdaterState>("state",
                                                          [](const Invoke& call, UpdaterState& state) {
                                                            spawn(call, [&state](const Invoke& c) {
                                                              install_update(c, state);
                                                            });
                                                          })},
      {"download_and_install_update", with_state<UpdaterState>("state",
                                                               [](const Invoke& call, UpdaterState& state) {
                                                                 spawn(call, [&state](const Invoke& c) {
                                                                   install_update(c, state);
                                                                 });
                                                               })},
      {"quit_and_install", with_state<UpdaterState>("state",
                                                    [](const Invoke& call, UpdaterState& state) {
                                                      // This name runs the same routine as the two install
                                                      // commands above: a new check, then download,
                                                      // verification and installation. No package is kept
                                                      // from an earlier call, and a run already in
                                                      // progress makes this one fail.
                                                      spawn(call,
                                                            [&state](const Invoke& c) { install_update(c, state); });
                                                    })},
  };
  return table;
}

bool command_router(const Invoke& call) {
  static const auto by_name = [] {
    std::unordered_map<std::string_view, const Command*> index;
    // If two entries shared a name, emplace would keep the first and ignore the later one.
    for (const Command& c : command_table()) index.emplace(c.name, &c);
    return index;
  }();
  auto it = by_name.find(call.name());
  if (it == by_name.end()) return false;
  it->second->body(call);
  // True means that the body was called, not that the command succeeded; success or failure goes
  // through the call's own answer.
  return true;
}

}  // namespace zephyn
