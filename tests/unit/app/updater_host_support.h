/*
 * Wires an UpdaterHost to callbacks that build a test updater and keep events and restarts in
 * memory, and turns a check's callback answer into a return value. The emit and restart callbacks
 * point back at their recorder, so it must outlive any work started with its host; its mutex
 * member also keeps it from being copied or moved.
 */
#pragma once
// The updater tests' helpers for the application's update commands.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "updater/updater_commands.h"
#include "updater_test_support.h"

namespace updater_test {

// check_update's body, waited for: its answer, given on this thread.
inline zephyn::Outcome check_update_now(const zephyn::UpdaterHost& host) {
  // The callback writes to this local, so the answer has to come before run_check_update returns.
  // Call this when no check is running: a joined check would answer later.
  std::optional<zephyn::Outcome> out;
  zephyn::run_check_update(host, [&](const zephyn::Outcome& o) { out = o; });
  EXPECT_TRUE(out) << "a check was already running";
  return out.value_or(zephyn::Outcome{false, "(no answer)"});
}

// An UpdaterHost whose events and restarts are recorded.
class RecordingHost {
 public:
  using Event = std::pair<std::string, std::string>;

  explicit RecordingHost(zephyn::UpdaterState* state, std::vector<std::string> endpoints,
                         std::optional<trellis::RunningProgram> program = std::nullopt,
                         std::optional<trellis::Packaging> packaging = trellis::Packaging::Unknown,
                         std::function<void(trellis::UpdaterSettings&)> adjust = nullptr) {
    host_.state = state;
    // The settings are captured by copy, so each call builds a new updater from the same values.
    // An exception becomes the error text and an empty result.
    host_.build_updater = [=](std::string* error) -> std::optional<trellis::Updater> {
      try {
        return build_updater(endpoints, program, packaging, adjust);
      } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
      }
    };
    host_.emit = [this](std::string_view event, const std::string& payload) {
      // The hook is copied under the lock but called after it is released: a hook that calls
      // events() would otherwise lock mutex_ twice on one thread.
      std::function<void(const Event&)> hook;
      {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
        hook = on_event_;
      }
      if (hook) hook({std::string(event), payload});
    };
    host_.restart = [this] {
      std::lock_guard lock(mutex_);
      ++restarts_;
    };
  }

  zephyn::UpdaterHost& host() { return host_; }
  // Returns a copy, so the caller can go through it while other threads still emit.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  // Called after each recorded event, on the emitting thread.
  void on_event(std::function<void(const Event&)> hook) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(hook);
  }

 private:
  zephyn::UpdaterHost host_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::function<void(const Event&)> on_event_;
  int restarts_ = 0;
};

}  // namespace updater_test
