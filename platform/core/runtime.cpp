#include "trellis/runtime.h"

#include <glib.h>

#include <atomic>

#include "internal.h"
#include "trellis/fatal.h"

namespace trellis {

Runtime::Runtime(unsigned workers) : max_workers_(workers < 2 ? 2 : workers) {
  timer_thread_ = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  timer_cv_.notify_all();
  timer_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  // Grow the pool while every worker is busy, up to the limit; tasks may block (waits,
  // network), so a queued task should not wait behind them for long.
  if (queue_.size() > idle_ && threads_.size() < max_workers_) {
    threads_.emplace_back([this] { worker_loop(); });
  }
  lock.unlock();
  work_cv_.notify_one();
}

std::uint64_t Runtime::spawn_at(SteadyTime deadline, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_timer_++;
  timers_.emplace(deadline, id);
  timer_tasks_.emplace(id, std::move(task));
  timer_cv_.notify_all();
  return id;
}

bool Runtime::cancel(std::uint64_t timer_id) {
  std::lock_guard lock(mutex_);
  auto it = timer_tasks_.find(timer_id);
  if (it == timer_tasks_.end()) return false;
  timer_tasks_.erase(it);
  for (auto t = timers_.begin(); t != timers_.end(); ++t) {
    if (t->second == timer_id) {
      timers_.erase(t);
      break;
    }
  }
  return true;
}

void Runtime::sleep_until(SteadyTime deadline) { std::this_thread::sleep_until(deadline); }

void Runtime::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      fatal(std::string("a task failed: ") + e.what());
    }
    lock.lock();
  }
}

void Runtime::timer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    // A copy: cancel() may erase the entry while this waits.
    const SteadyTime when = first->first;
    if (std::chrono::steady_clock::now() < when) {
      timer_cv_.wait_until(lock, when);
      continue;
    }
    std::uint64_t id = first->second;
    timers_.erase(first);
    auto it = timer_tasks_.find(id);
    if (it == timer_tasks_.end()) continue;
    auto task = std::move(it->second);
    timer_tasks_.erase(it);
    lock.unlock();
    spawn(std::move(task));
    lock.lock();
  }
}

Runtime& Runtime::global() {
  // Never destroyed: detached tasks may still run while the process ends.
  static Runtime* runtime = new Runtime(16);
  return *runtime;
}

namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::atomic<bool> g_loop_accepts{true};
std::thread::id g_main_thread;

}  // namespace

void internal_set_main_thread() { g_main_thread = std::this_thread::get_id(); }
void internal_set_loop_accepts(bool accepts) { g_loop_accepts.store(accepts); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

bool post_to_main(std::function<void()> fn) {
  if (!g_loop_accepts.load()) return false;
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, free_posted);
  return true;
}

bool run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  return post_to_main(std::move(fn));
}

}  // namespace trellis
