/*
 * Repeats a check on the runtime's timers, each run booking the next, so runs of one schedule do
 * not overlap. With delays of 8 s and 600 s, a check starting at 8 s and taking 5 s is followed by
 * one at 613 s.
 */
#include "updater/updater_loop.h"

#include <memory>

#include "updater/updater_commands.h"

namespace zephyn {

namespace {

struct Schedule {
  trellis::Runtime* runtime;
  std::chrono::steady_clock::duration every;
  std::function<bool()> check;
};

void run_and_reschedule(const std::shared_ptr<Schedule>& schedule) {
  if (!schedule->check()) return;
  // Counted from the end of this check, so a slow check delays the next one.
  schedule->runtime->spawn_at(std::chrono::steady_clock::now() + schedule->every,
                              [schedule] { run_and_reschedule(schedule); });
}

}  // namespace

void schedule_update_checks(trellis::Runtime& runtime, std::chrono::steady_clock::duration first,
                            std::chrono::steady_clock::duration every, std::function<bool()> check) {
  // Owned by the pending callbacks: once check returns false, nothing books another run and the
  // record goes with its last holder.
  auto schedule = std::make_shared<Schedule>(Schedule{&runtime, every, std::move(check)});
  runtime.spawn([schedule, first] {
    schedule->runtime->spawn_at(std::chrono::steady_clock::now() + first, [schedule] { run_and_reschedule(schedule); });
  });
}

void updater_loop(trellis::App& app) {
  trellis::App* handle = &app;
  schedule_update_checks(app.runtime(), kFirstUpdateCheckDelay, kUpdateCheckInterval, [handle] {
    check_and_notify(updater_host(*handle));
    return true;
  });
}

void start_updater_loop(trellis::App& app) { updater_loop(app); }

}  // namespace zephyn
