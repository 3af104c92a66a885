/*
 * Feeds window events to the main window handler under a fake wall clock and a recording context,
 * then checks which of update check, hide and throttle evaluation each one sets off, and in what
 * order. The focus tests pin the 45-second gate between update checks, whose timestamp the handler
 * keeps between calls and which therefore carries over from test to test. The last test pins which
 * values of the environment variable turn updates off.
 */
#include "shell/main_window_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "updater/updates_disabled.h"

namespace {

using namespace std::chrono;
using trellis::WindowEvent;
using trellis::WindowEventKind;

// Sets or clears ZEPHYN_CHAT_DISABLE_UPDATES for one scope.
class UpdatesEnv {
 public:
  explicit UpdatesEnv(const char* value) {
    // A null value means unset, which differs from the empty string that ValueTable also tries.
    if (value)
      ::setenv("ZEPHYN_CHAT_DISABLE_UPDATES", value, 1);
    else
      ::unsetenv("ZEPHYN_CHAT_DISABLE_UPDATES");
  }
  // Leaves the variable unset instead of restoring an earlier value, so an inner scope would also
  // end the setting of an outer one.
  ~UpdatesEnv() { ::unsetenv("ZEPHYN_CHAT_DISABLE_UPDATES"); }
};

// Drives the handler's wall clock.
class FakeClock {
 public:
  FakeClock() {
    // The lambda holds this object's address and reads now at each call, so a test can move the
    // clock after installing it, but the object must not be copied or moved. The cast is needed
    // because the system clock may tick more coarsely than nanoseconds.
    zephyn::set_wall_clock([this] { return system_clock::time_point(duration_cast<system_clock::duration>(now)); });
  }
  ~FakeClock() { zephyn::set_wall_clock(nullptr); }
  nanoseconds now{0};
  void set_ms(std::int64_t ms) { now = milliseconds(ms); }
};

// Records what the handler reaches outside itself.
struct Fake {
  int checks = 0;
  int hides = 0;
  int evaluations = 0;
  std::optional<bool> minimise_to_tray;  // none: no ConfigState
  std::vector<std::string> order;

  // The four callbacks are matched to the context's members by position, and they write into this
  // object, which must outlive the returned context.
  zephyn::MainWindowEventContext context() {
    return {
        [this] { ++checks; order.push_back("check"); },
        [this] { return minimise_to_tray; },
        [this] { ++hides; order.push_back("hide"); },
        [this] { ++evaluations; order.push_back("throttle"); },
    };
  }
};

WindowEvent event(WindowEventKind kind, bool focused = false) {
  WindowEvent e{};
  e.kind = kind;
  e.focused = focused;
  return e;
}

// last_focus_check_ms lives for the whole process; each test starts far beyond it.
std::int64_t fresh_base() { return std::int64_t(zephyn::last_focus_check_ms()) + 100'000'000; }

void focus(Fake& fake) { zephyn::handle_main_window_event(fake.context(), event(WindowEventKind::Focused, true)); }

TEST(FocusGate, FortyFiveSecondsApart) {
  UpdatesEnv env(nullptr);
  FakeClock clock;
  struct Case {
    std::int64_t gap_ms;
    int checks;
  };
  // Each row's first focus lands 100,000 seconds past the stored timestamp and so starts a check;
  // the second tests the gap. The limit is inclusive: 44,999 ms leaves one check, 45,000 ms gives
  // two.
  for (const Case c : {Case{44'999, 1}, Case{45'000, 2}, Case{45'001, 2}, Case{0, 1}}) {
    SCOPED_TRACE(c.gap_ms);
    Fake fake;
    const std::int64_t base = fresh_base();
    clock.set_ms(base);
    focus(fake);
    EXPECT_EQ(zephyn::last_focus_check_ms(), std::uint64_t(base));
    clock.set_ms(base + c.gap_ms);
    focus(fake);
    EXPECT_EQ(fake.checks, c.checks);
    // The timestamp moves only when a check starts. If a refused focus moved it too, frequent
    // focusing could put off the next check without end.
    EXPECT_EQ(zephyn::last_focus_check_ms(), std::uint64_t(c.checks == 2 ? base + c.gap_ms : base));
    // The throttle is evaluated on both focuses, whether or not the gate lets a check through.
    EXPECT_EQ(fake.evaluations, 2);
  }
}

TEST(FocusGate, MillisecondsAreRoundedDown) {
  UpdatesEnv env(nullptr);
  FakeClock clock;
  Fake fake;
  const std::int64_t base = fresh_base();
  clock.now = milliseconds(base) + microseconds(999);
  focus(fake);
  EXPECT_EQ(zephyn::last_focus_check_ms(), std::uint64_t(base));
  // 44,999.001 ms after the first reading but 45,000 ms after its rounded value.
  clock.now = milliseconds(base + 45'000);
  focus(fake);
  EXPECT_EQ(fake.checks, 2);
}

TEST(FocusGate, ClockSetBackCountsAsNoTimePassed) {
  UpdatesEnv env(nullptr);
  FakeClock clock;
  Fake fake;
  const std::int64_t base = fresh_base();
  clock.set_ms(base);
  focus(fake);
  ASSERT_EQ(fake.checks, 1);

  // Set back an hour: nothing starts, and the gate stays at the last check.
  clock.set_ms(base - 3'600'000);
  focus(fake);
  // Measured from the last check this is 1 ms short. Had the set-back reading been stored,
  // 3,644,999 ms would seem to have passed and a check would start.
  clock.set_ms(base + 44'999);
  focus(fake);
  EXPECT_EQ(fake.checks, 1);
  EXPECT_EQ(zephyn::last_focus_check_ms(), std::uint64_t(base));

  // A clock before the epoch reads as 0, which is before the last check.
  clock.now = -seconds(10);
  focus(fake);
  EXPECT_EQ(fake.checks, 1);
  EXPECT_EQ(zephyn::wall_clock_ms(), 0u);

  clock.set_ms(base + 45'000);
  focus(fake);
  EXPECT_EQ(fake.checks, 2);
}

TEST(FocusGate, UpdatesDisabledStartsNothingAndKeepsTheGate) {
  FakeClock clock;
  Fake fake;
  const std::int64_t base = fresh_base();
  const std::uint64_t before = zephyn::last_focus_check_ms();
  {
    UpdatesEnv env("1");
    clock.set_ms(base);
    focus(fake);
    EXPECT_EQ(fake.checks, 0);
    EXPECT_EQ(zephyn::last_focus_check_ms(), before);
  }
  // Read anew at each event: turned back on, the same time starts a check.
  UpdatesEnv env("true");
  // The clock still stands at base, so only the changed variable can account for the check.
  focus(fake);
  EXPECT_EQ(fake.checks, 1);
  EXPECT_EQ(zephyn::last_focus_check_ms(), std::uint64_t(base));
  EXPECT_EQ(fake.evaluations, 2);
}

TEST(MainWindowEvents, EachEventKind) {
  UpdatesEnv env(nullptr);
  FakeClock clock;
  struct Case {
    const char* title;
    WindowEventKind kind;
    bool focused;
    std::optional<bool> minimise_to_tray;
    bool prevented;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"focus gained", WindowEventKind::Focused, true, true, false, {"check", "throttle"}},
      {"focus lost", WindowEventKind::Focused, false, true, false, {"throttle"}},
      {"close, to the tray", WindowEventKind::CloseRequested, false, true, true, {"hide", "throttle"}},
      {"close, no ConfigState", WindowEventKind::CloseRequested, false, std::nullopt, true, {"hide", "throttle"}},
      {"close, not to the tray", WindowEventKind::CloseRequested, false, false, false, {"throttle"}},
      {"resized", WindowEventKind::Resized, false, true, false, {"throttle"}},
      {"moved", WindowEventKind::Moved, false, true, false, {"throttle"}},
      {"destroyed", WindowEventKind::Destroyed, false, true, false, {"throttle"}},
      {"scale factor", WindowEventKind::ScaleFactorChanged, false, true, false, {"throttle"}},
      {"theme", WindowEventKind::ThemeChanged, false, true, false, {"throttle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Moves beyond the gate before each row, so a missing "check" comes from the event and not
    // from an earlier row's timestamp.
    clock.set_ms(fresh_base());
    Fake fake;
    fake.minimise_to_tray = c.minimise_to_tray;
    const WindowEvent e = event(c.kind, c.focused);
    zephyn::handle_main_window_event(fake.context(), e);
    EXPECT_EQ(*e.prevented_, c.prevented);
    // The throttle comes last in each row. With no ConfigState a close acts as if the tray option
    // were on: it hides the window and is prevented.
    EXPECT_EQ(fake.order, c.order);
  }
}

TEST(UpdatesDisabled, ValueTable) {
  struct Case {
    const char* title;
    const char* value;  // nullptr: unset
    bool disabled;
  };
  const Case cases[] = {
      {"one", "1", true},
      {"true", "true", false},
      {"one and a space", "1 ", false},
      {"space and one", " 1", false},
      {"zero", "0", false},
      {"empty", "", false},
      {"unset", nullptr, false},
      {"not UTF-8", "\xff", false},
      {"one and a byte that is not UTF-8", "1\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    UpdatesEnv env(c.value);
    // The match is exact: surrounding spaces, "true" or a stray byte after the 1 leave updates on.
    EXPECT_EQ(zephyn::updates_disabled(), c.disabled);
  }
}

}  // namespace
