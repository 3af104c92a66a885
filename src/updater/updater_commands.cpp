/*
 * Finds, downloads, verifies and installs updates, and reports each stage to the page and to
 * shared state. The logic works on an UpdaterHost, a bundle of state and callbacks that
 * updater_host fills from the app; commands and the focus check both go through it. Checks are
 * merged, so a caller arriving during one waits for its result, whereas a second install is
 * refused. Results go into three separately locked slots (available version, ready version,
 * progress) and out as events, and the read commands answer from those slots.
 */
#include "updater/updater_commands.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "shell/main_window_events.h"
#include "updater/updater_payloads.h"
#include "updater/updates_disabled.h"

namespace zephyn {

namespace {

// Download progress stops here, so that 100 is first reported by the "installing" phase.
constexpr double kDownloadCeiling = 99.0;
// Reported throughout a download whose length is unknown or given as zero.
constexpr double kUnknownLengthPercent = 50.0;

// Held by the install run in progress: two installations of the program must not
// overlap, so a second run is refused while one is on.
std::atomic<bool> install_running{false};

class InstallGuard {
 public:
  // exchange sets the flag and returns its old value in one step, so of two threads arriving
  // together just one sees false and becomes the holder.
  InstallGuard() : held_(!install_running.exchange(true)) {}
  ~InstallGuard() {
    // A refused guard must leave the flag alone, or it would open the way for a third run while
    // the first is still busy.
    if (held_) install_running.store(false);
  }
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

template <class T>
void store(std::mutex& lock, std::optional<T>& slot, std::optional<T> value) {
  // The new value was already built by the caller, so the lock covers no more than a move.
  std::lock_guard guard(lock);
  slot = std::move(value);
}

template <class T>
std::optional<T> copy(std::mutex& lock, const std::optional<T>& slot) {
  std::lock_guard guard(lock);
  // The return value is copied before the guard is released, so the caller gets a value that later
  // writes cannot change.
  return slot;
}

// The slot writes and events of a check's result (background and check_update alike).
void apply_check_result(const UpdaterHost& host, const std::optional<std::string>& version) {
  // A found version replaces the available one and leaves the ready version and the progress as
  // they were.
  if (version) {
    if (host.state) store(host.state->availableVersionLock, host.state->availableVersion, version);
    emit_version_event(host, kUpdateAvailableEvent, *version);
    return;
  }
  // The state may be null; the slots are then skipped, but the events still go out.
  if (host.state) {
    store<std::string>(host.state->availableVersionLock, host.state->availableVersion, std::nullopt);
    const bool installed = copy(host.state->readyVersionLock, host.state->readyVersion).has_value();
    // Progress is cleared only while no installed version waits for a restart; otherwise a check
    // that finds nothing would wipe the finished install's "installing" at 100.
    if (!installed) {
      store<DesktopUpdateProgress>(host.state->progressLock, host.state->progress, std::nullopt);
      emit_update_progress_or_null(host, std::nullopt);
    }
  }
  emit_update_available_or_null(host, std::nullopt);
}

bool has_accept(const trellis::HttpHeaders& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    const std::string& name = header.first;
    static constexpr std::string_view kAccept = "accept";
    // HTTP header names ignore case, so "Accept" and "ACCEPT" both count. Comparing the sizes
    // first keeps std::equal within both strings.
    return name.size() == kAccept.size() && std::equal(name.begin(), name.end(), kAccept.begin(),
                                                       [](char a, char b) { return g_ascii_tolower(a) == b; });
  });
}

// On success the text is JSON and on failure a plain message, so the two must not be swapped.
void answer(const trellis::Invoke& call, const Outcome& outcome) {
  if (outcome.ok)
    call.resolve(outcome.text);
  else
    call.reject(outcome.text);
}

}  // namespace

std::shared_ptr<UpdaterState> lookup_updater_state(trellis::App& app) { return app.try_state<UpdaterState>(); }

UpdaterHost updater_host(trellis::App& app, UpdaterState* state) {
  UpdaterHost host;
  std::shared_ptr<UpdaterState> found;
  // Callers without a state at hand pass null and get the registered one. If none is registered,
  // host.state stays null, which is why its users test it.
  if (!state) {
    found = lookup_updater_state(app);
    state = found.get();  // the registry keeps it until the process ends
  }
  host.state = state;
  // The callbacks refer to the app, so the host and the jobs that use it must not outlive it. A
  // new updater is requested for each check or install.
  host.build_updater = [&app](std::string* error) -> std::optional<trellis::Updater> {
    auto* plugin = app.plugin<trellis::UpdaterPlugin>();
    if (!plugin) {
      if (error) *error = "the updater plugin is not registered";
      return std::nullopt;
    }
    return plugin->updater(error);
  };
  host.emit = [&app](std::string_view event, const std::string& payload) { (void)app.emit(event, payload); };
  host.restart = [&app] { app.restart(); };
  return host;
}

// ---------------------------------------------------------------------------------------
// Events and answers

void emit_update_available_or_null(const UpdaterHost& host, const std::optional<std::string>& version) {
  // The callbacks of a host may be left empty, and calling an empty std::function throws.
  if (host.emit) host.emit(kUpdateAvailableEvent, update_available_json(version));
}

void emit_update_progress_or_null(const UpdaterHost& host, const std::optional<DesktopUpdateProgress>& progress) {
  if (host.emit) host.emit(kUpdateProgressEvent, update_progress_json(progress));
}

void emit_version_event(const UpdaterHost& host, std::string_view event, const std::string& version) {
  if (host.emit) host.emit(event, update_available_json(version));
}

void emit_update_progress(const UpdaterHost& host, const DesktopUpdateProgress& progress) {
  if (host.emit) host.emit(kUpdateProgressEvent, update_progress_json(progress));
}

void emit_update_ready(const UpdaterHost& host, const std::string& version) {
  // Two events go out for one version, so a listener that knows just the "available" event learns
  // of it too.
  emit_version_event(host, kUpdateReadyEvent, version);
  emit_version_event(host, kUpdateAvailableEvent, version);
}

void respond_update_available(const trellis::Invoke& call, const std::optional<std::string>& version) {
  call.resolve(update_available_json(version));
}

// ---------------------------------------------------------------------------------------
// Checks

namespace {

// One check whose result goes to the state and the events: the check's error text, or
// none with the version found (if any) in `found`.
std::optional<std::string> check_and_apply(const UpdaterHost& host, std::optional<std::string>& found) {
  std::string error;
  auto updater = host.build_updater ? host.build_updater(&error) : std::nullopt;
  // An optional that holds a text means failure even when the text is empty, which is the case for
  // a host without build_updater.
  if (!updater) return error;
  trellis::CheckResult result = updater->check();
  // A failed check returns before the result is applied, so the slots keep the last known version
  // and no event goes out.
  if (result.error) return *result.error;
  if (result.update) found = result.update->version;
  apply_check_result(host, found);
  return std::nullopt;
}

Outcome check_outcome(const UpdaterHost& host) {
  std::optional<std::string> found;
  if (auto error = check_and_apply(host, found)) return {false, *error};
  return {true, update_available_json(found)};
}

// The check in progress, if any, and who waits for its outcome. A server that holds a
// check would otherwise hold one worker per check asked for meanwhile.
std::mutex flight_mutex;
// This flag and the list below are read and written only under flight_mutex.
bool flight_running = false;
std::vector<std::function<void(const Outcome&)>> flight_joiners;

// Runs a check on this thread and hands its outcome to `done`, unless a check runs
// already: then `done` gets that check's outcome once it ends, and this returns at once.
void run_or_join_check(const UpdaterHost& host, std::function<void(const Outcome&)> done) {
  {
    std::lock_guard lock(flight_mutex);
    // Testing and setting the flag under one lock ensures that two callers cannot both start a
    // check.
    if (flight_running) {
      // Background checks pass no callback and have nothing to wait for.
      if (done) flight_joiners.push_back(std::move(done));
      return;
    }
    flight_running = true;
  }
  Outcome outcome;
  std::vector<std::function<void(const Outcome&)>> joiners;
  try {
    // Runs without the lock, so other callers can join while the server is slow to answer.
    outcome = check_outcome(host);
  } catch (...) {
    std::lock_guard lock(flight_mutex);
    // If the flag stayed set after an exception, later checks would join one that never ends.
    flight_running = false;
    throw;
  }
  {
    std::lock_guard lock(flight_mutex);
    flight_running = false;
    // The list is taken in the same locked step that clears the flag. A caller arriving afterwards
    // starts its own check and cannot add itself to a list that was already collected.
    joiners.swap(flight_joiners);
  }
  // The callbacks run after the lock is released, since one that asked for a check would otherwise
  // block on the mutex its own thread holds.
  if (done) done(outcome);
  for (auto& joiner : joiners) joiner(outcome);
}

}  // namespace

void check_and_notify(const UpdaterHost& host) {
  // Every failure of a background check is silent; one that finds a check running is
  // skipped, since that check's result goes to the state and the events all the same.
  run_or_join_check(host, nullptr);
}

void run_check_update(const UpdaterHost& host, std::function<void(const Outcome&)> answer) {
  // With updates disabled a check succeeds with "no update", while an install fails with a text.
  if (updates_disabled()) return answer({true, "null"});
  run_or_join_check(host, std::move(answer));
}

// ---------------------------------------------------------------------------------------
// Download and install

std::optional<std::string> download_and_install(const UpdaterHost& host) {
  if (updates_disabled()) return std::string(kUpdatesDisabledText);
  // Held until the function returns, on error paths as well, so the next attempt can start after a
  // failure.
  InstallGuard guard;
  if (!guard.held()) return std::string(kInstallRunningText);

  std::string error;
  auto updater = host.build_updater ? host.build_updater(&error) : std::nullopt;
  if (!updater) return error;
  // Checks again instead of using the stored version, because the address, headers and signature
  // come with the check's result.
  trellis::CheckResult result = updater->check();
  if (result.error) return *result.error;
  if (!result.update) return std::string(kNoUpdateText);
  // Refers into `result`, which must therefore live until the install is done.
  const trellis::Update& update = *result.update;
  const std::string v = update.version;

  if (host.state) store(host.state->availableVersionLock, host.state->availableVersion, std::optional<std::string>(v));

  trellis::HttpHeaders headers = update.headers;
  // Added only if the update's own headers do not name one, so a value given there wins.
  if (!has_accept(headers)) headers.emplace_back("Accept", "application/octet-stream");

  std::uint64_t downloaded = 0;
  std::vector<std::uint8_t> package;
  auto failed = updater->download(
      update.download_url, headers,
      [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> content_length) {
        // With a known length of 200 bytes, 50 received gives 25.0, and the last chunk gives 100
        // capped to 99.0.
        downloaded += chunk.size();
        double percent = kUnknownLengthPercent;
        if (content_length && *content_length > 0)
          percent = std::min(static_cast<double>(downloaded) / static_cast<double>(*content_length) * 100.0,
                             kDownloadCeiling);
        emit_update_progress(host, {"download", percent, v});
        package.insert(package.end(), chunk.begin(), chunk.end());
      });
  // Bytes received before a failure are discarded with `package`; a later attempt starts from
  // zero.
  if (failed) return *failed;

  emit_update_progress(host, {"installing", 100.0, v});

  // Nothing downloaded is installed, let alone run, before its signature holds.
  auto verified = updater->verify(std::move(package), update.signature, v, &error);
  if (!verified) return error;
  if (auto install_failed = updater->install(*verified)) return *install_failed;

  if (host.state) {
    // The ready version is stored before the progress, because a check running alongside spares
    // the progress once it sees a ready version.
    store(host.state->readyVersionLock, host.state->readyVersion, std::optional<std::string>(v));
    store(host.state->progressLock, host.state->progress,
          std::optional<DesktopUpdateProgress>(DesktopUpdateProgress{"installing", 100.0, v}));
  }
  emit_update_ready(host, v);
  // Comes last, after the slots and events, since the restart may end the process before anything
  // below it runs.
  if (host.restart) host.restart();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Reads

std::optional<std::string> read_desktop_update(UpdaterState& state) {
  return copy(state.readyVersionLock, state.readyVersion);
}

std::optional<std::string> read_update_available(UpdaterState& state) {
  // The one place that holds two slot locks: availableVersion first, always.
  std::lock_guard available(state.availableVersionLock);
  // The available version wins. The ready one is the fallback, for example when a check after an
  // install found nothing and cleared the available slot.
  if (state.availableVersion) return state.availableVersion;
  std::lock_guard ready(state.readyVersionLock);
  return state.readyVersion;
}

std::optional<DesktopUpdateProgress> read_update_progress(UpdaterState& state) {
  return copy(state.progressLock, state.progress);
}

// ---------------------------------------------------------------------------------------
// Commands

void check_update(const trellis::Invoke& call, UpdaterState& state) {
  // The callback keeps its own copy of the call, because a joined check answers later, from the
  // thread that runs it.
  run_check_update(updater_host(call.app(), &state), [call](const Outcome& outcome) { answer(call, outcome); });
}

void get_desktop_update(const trellis::Invoke& call, UpdaterState& state) {
  respond_update_available(call, read_desktop_update(state));
}

void get_update_available(const trellis::Invoke& call, UpdaterState& state) {
  respond_update_available(call, read_update_available(state));
}

void get_desktop_update_progress(const trellis::Invoke& call, UpdaterState& state) {
  call.resolve(update_progress_json(read_update_progress(state)));
}

void install_update(const trellis::Invoke& call, UpdaterState& state) {
  // Blocks for the whole download and installation, so it belongs on a worker, where the command
  // table puts it.
  if (auto failed = download_and_install(updater_host(call.app(), &state)))
    call.reject(*failed);
  else
    call.resolve("null");
}

void focus_check_task(trellis::App& app) { check_and_notify(updater_host(app)); }

void spawn_focus_check(trellis::App& app) {
  trellis::App* handle = &app;
  // The check waits for a server, so it is moved off the thread that reports the focus.
  app.runtime().spawn([handle] { focus_check_task(*handle); });
}

// Registers the starter as a callback, so the window event code can start a check by calling what
// was set here.
void install_updater_hooks() { set_focus_check_starter(spawn_focus_check); }

}  // namespace zephyn
