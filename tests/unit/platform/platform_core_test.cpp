// The platform core: builder, state registry, command key, async runtime, fatal errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "trellis/app.h"
#include "trellis/fatal.h"

namespace {

using namespace std::chrono_literals;

// The tag tells two plugins with the same name apart, which the replacement test needs. name()
// hands out a view into name_, so the view is valid only while the plugin lives.
class NamedPlugin : public trellis::Plugin {
 public:
  NamedPlugin(std::string name, int tag) : name_(std::move(name)), tag_(tag) {}
  std::string_view name() const override { return name_; }
  int tag() const { return tag_; }

 private:
  std::string name_;
  int tag_;
};

struct Alpha {
  int value = 0;
};

TEST(Builder, KeepsPluginsInRegistrationOrderAndReplacesByName) {
  trellis::Builder builder;
  builder.plugin(std::make_unique<NamedPlugin>("a", 1))
      .plugin(std::make_unique<NamedPlugin>("b", 2))
      .plugin(std::make_unique<NamedPlugin>("c", 3))
      .plugin(std::make_unique<NamedPlugin>("b", 4));
  std::vector<std::pair<std::string, int>> seen;
  // The downcast holds because every plugin registered above is a NamedPlugin. The name is copied
  // into a string so that seen does not depend on the plugins.
  for (auto& p : builder.plugins())
    seen.emplace_back(std::string(p->name()), static_cast<NamedPlugin&>(*p).tag());
  // The later "b" replaces the earlier one: one plugin per name, the new one last.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"c", 3}, {"b", 4}}));
}

TEST(StateRegistry, InsertIfAbsentKeepsTheFirstValue) {
  trellis::StateRegistry registry;
  EXPECT_EQ(registry.get<Alpha>(), nullptr);
  EXPECT_TRUE(registry.manage_if_absent(std::make_shared<Alpha>(Alpha{1})));
  // The refused value 2 must leave no trace: the registry still answers with 1 below.
  EXPECT_FALSE(registry.manage_if_absent(std::make_shared<Alpha>(Alpha{2})));
  ASSERT_NE(registry.get<Alpha>(), nullptr);
  EXPECT_EQ(registry.get<Alpha>()->value, 1);
}

TEST(StateRegistry, IsSafeFromManyThreads) {
  trellis::StateRegistry registry;
  std::atomic<int> inserted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Sixteen threads offer different values and one may win. A thread that loses has lost to a
      // value already in place, so its lookups must find one from the first round on.
      if (registry.manage_if_absent(std::make_shared<Alpha>(Alpha{i}))) ++inserted;
      for (int k = 0; k < 1000; ++k) ASSERT_NE(registry.get<Alpha>(), nullptr);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(inserted.load(), 1);
}

TEST(StateRegistryDeathTest, ASecondValueOfATypeIsFatal) {
  // The block runs in a child process. It must end with status 101, and the anchored pattern
  // allows no other text on stderr.
  EXPECT_EXIT(
      {
        trellis::StateRegistry registry;
        registry.manage(std::make_shared<Alpha>());
        registry.manage(std::make_shared<Alpha>());
      },
      testing::ExitedWithCode(101), "^state for type '\\(anonymous namespace\\)::Alpha' is already being managed\n$");
}

TEST(FatalDeathTest, EndsTheProcessFromAnyThread) {
  // The sleep keeps the child's main thread busy, so an exit with 101 has to come from the
  // worker's call and not from the block running to its end.
  EXPECT_EXIT(
      {
        std::thread([] { trellis::fatal("worker failed"); }).join();
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(101), "^worker failed\n$");
}

TEST(CommandKey, IsLettersAndDigitsAndDiffersEachTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string key = trellis::random_key();
    EXPECT_EQ(key.size(), 32u);
    for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST(Runtime, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  trellis::Runtime runtime(2);
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> fired;
  auto record = [&](int n) {
    // n is copied because record has returned by the time a timer runs this; the lock, the signal
    // and the list are shared by reference.
    return [&, n] {
      std::lock_guard lock(m);
      fired.push_back(n);
      cv.notify_all();
    };
  };
  auto now = std::chrono::steady_clock::now();
  runtime.spawn_at(now + 60ms, record(3));
  auto cancelled = runtime.spawn_at(now + 30ms, record(99));
  runtime.spawn_at(now + 20ms, record(1));
  runtime.spawn_at(now + 40ms, record(2));
  EXPECT_TRUE(runtime.cancel(cancelled));
  EXPECT_FALSE(runtime.cancel(cancelled));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return fired.size() == 3; }));
  // Had the cancelled timer fired, the list would begin 1, 99, 2 and already hold three entries,
  // so the size alone would not show it.
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(std::chrono::steady_clock::now() - now, 60ms);
}

TEST(Runtime, BlockedTasksDoNotHoldBackOthers) {
  // Three of the four workers will block, which leaves one for the last task.
  trellis::Runtime runtime(4);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int done = 0;
  for (int i = 0; i < 3; ++i)
    runtime.spawn([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    });
  runtime.spawn([&] {
    std::lock_guard lock(m);
    ++done;
    // Both kinds of waiter share cv, so waking just one could pick a blocked task whose condition
    // is still false.
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return done == 1; }));
    // Set under the lock, so a waiter cannot miss the change between testing release and going to
    // sleep.
    release = true;
  }
  cv.notify_all();
}

}  // namespace
