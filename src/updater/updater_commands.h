#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trellis/app.h"
#include "trellis/updater.h"
#include "updater/updater_state.h"

namespace zephyn {

inline constexpr std::string_view kUpdateAvailableEvent = "update-available";
inline constexpr std::string_view kUpdateProgressEvent = "desktop-update-progress";
inline constexpr std::string_view kUpdateReadyEvent = "desktop-update-ready";
inline constexpr std::string_view kUpdatesDisabledText = "updates disabled";
inline constexpr std::string_view kNoUpdateText = "no update available";
inline constexpr std::string_view kInstallRunningText = "an update is already being downloaded or installed";

// What the update bodies reach outside themselves; updater_host(App&) fills it from the
// application.
struct UpdaterHost {
  UpdaterState* state = nullptr;  // none: not registered
  std::function<std::optional<trellis::Updater>(std::string* error)> build_updater;
  // Sends an event with a JSON payload; a failure is dropped.
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
  // Restarts the program; in the program it never returns.
  std::function<void()> restart;
};

std::shared_ptr<UpdaterState> lookup_updater_state(trellis::App& app);
// The host for the application; state: the registered UpdaterState (looked up when null).
UpdaterHost updater_host(trellis::App& app, UpdaterState* state = nullptr);

// Events.
void emit_update_available_or_null(const UpdaterHost& host, const std::optional<std::string>& version);
void emit_update_progress_or_null(const UpdaterHost& host, const std::optional<DesktopUpdateProgress>& progress);
void emit_version_event(const UpdaterHost& host, std::string_view event, const std::string& version);
void emit_update_progress(const UpdaterHost& host, const DesktopUpdateProgress& progress);
// desktop-update-ready, then update-available, both with the version.
void emit_update_ready(const UpdaterHost& host, const std::string& version);

// Answers {"version": v} or null.
void respond_update_available(const trellis::Invoke& call, const std::optional<std::string>& version);

// A command body's outcome: the answer's JSON text, or an error text.
struct Outcome {
  bool ok = true;
  std::string text;
};

// At most one check runs at a time: a check asked for while one runs joins it.

// One background check; every failure is silent. Skipped when a check runs already.
void check_and_notify(const UpdaterHost& host);
// The body of check_update (the caller has found UpdaterState): answers the outcome of
// its own check on this thread, or of the check running already once that ends (this
// then returns at once, holding no worker while the network is slow).
void run_check_update(const UpdaterHost& host, std::function<void(const Outcome&)> answer);
// The shared body of the three install commands. Returns the error text; it returns
// none only when the restart hook comes back (tests).
std::optional<std::string> download_and_install(const UpdaterHost& host);

// The read commands' copies, under the slot locks.
std::optional<std::string> read_desktop_update(UpdaterState& state);
std::optional<std::string> read_update_available(UpdaterState& state);
std::optional<DesktopUpdateProgress> read_update_progress(UpdaterState& state);

// The commands as the router runs them: the sync ones on the main thread, the async
// ones already on a worker; each answers the call.
void check_update(const trellis::Invoke& call, UpdaterState& state);
void get_desktop_update(const trellis::Invoke& call, UpdaterState& state);
void get_update_available(const trellis::Invoke& call, UpdaterState& state);
void get_desktop_update_progress(const trellis::Invoke& call, UpdaterState& state);
// install_desktop_update, download_and_install_update and quit_and_install.
void install_update(const trellis::Invoke& call, UpdaterState& state);

// One check_and_notify, for a focus gained.
void focus_check_task(trellis::App& app);
// Starts focus_check_task on the async runtime, detached.
void spawn_focus_check(trellis::App& app);

// Wires the updater into the main-window event handler (the focus check).
void install_updater_hooks();

}  // namespace zephyn
