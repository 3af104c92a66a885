#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace trellis {

using SteadyTime = std::chrono::steady_clock::time_point;

// The async runtime: a small pool of worker threads and a steady-clock timer service.
// Spawned tasks are detached; nothing waits for them.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  // Runs the task on a worker once the monotonic deadline has passed. Returns an id
  // for cancel().
  std::uint64_t spawn_at(SteadyTime deadline, std::function<void()> task);
  // Cancels a timer that has not fired yet; true when it was still pending.
  bool cancel(std::uint64_t timer_id);
  // Blocks the calling worker until the monotonic deadline.
  static void sleep_until(SteadyTime deadline);

  // The process-wide runtime.
  static Runtime& global();

 private:
  void worker_loop();
  void timer_loop();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable timer_cv_;
  std::vector<std::function<void()>> queue_;
  std::multimap<SteadyTime, std::uint64_t> timers_;
  std::map<std::uint64_t, std::function<void()>> timer_tasks_;
  std::uint64_t next_timer_ = 1;
  unsigned idle_ = 0;
  unsigned max_workers_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread timer_thread_;
};

// Main-loop helpers. The main thread is the one that runs the GTK loop.
bool on_main_thread();
// Runs fn on the main loop: at once when called there, otherwise posted (not waited for).
// Returns false when the loop no longer takes work.
bool run_on_main(std::function<void()> fn);
// Always posts fn to the main loop, even from the main thread.
bool post_to_main(std::function<void()> fn);

}  // namespace trellis
