#include "updater/updater_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using Clock = steady_clock;

TEST(UpdaterLoop, ProductionSchedule) {
  EXPECT_EQ(zephyn::kFirstUpdateCheckDelay, seconds(8));
  EXPECT_EQ(zephyn::kUpdateCheckInterval, seconds(600));
}

// The next check is counted from the end of the previous one, so a slow check pushes it
// back. Only lower bounds are asserted: a busy machine may run checks late, never early.
TEST(UpdaterLoop, FirstDelayThenIntervalAfterEachCheckEnds) {
  constexpr auto first = milliseconds(60);
  constexpr auto every = milliseconds(80);
  static constexpr auto work = milliseconds(40);
  constexpr int runs = 3;

  struct Record {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Clock::time_point> starts, ends;
  };
  auto record = std::make_shared<Record>();
  trellis::Runtime runtime(2);
  const auto scheduled = Clock::now();
  zephyn::schedule_update_checks(runtime, first, every, [record] {
    const auto start = Clock::now();
    std::this_thread::sleep_for(work);  // a check that takes a while
    std::lock_guard lock(record->mutex);
    record->starts.push_back(start);
    record->ends.push_back(Clock::now());
    const bool more = record->starts.size() < runs;
    if (!more) record->done.notify_all();
    return more;
  });

  std::unique_lock lock(record->mutex);
  ASSERT_TRUE(record->done.wait_for(lock, seconds(20), [&] { return record->starts.size() == runs; }));
  EXPECT_GE(record->starts[0] - scheduled, first);
  for (int i = 1; i < runs; ++i) EXPECT_GE(record->starts[i] - record->ends[i - 1], every) << "check " << i;
}

}  // namespace
