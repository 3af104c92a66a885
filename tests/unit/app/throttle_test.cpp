/*
 * Drives evaluate_throttle with scripted answers to three window queries and records what it
 * emits. A test builds a GamingState, hands it over with the fake window's callbacks and the
 * recorder's emit callback, then compares the stored snapshot, the idle hint and the event payload
 * with expected values. Those callbacks hold a pointer to the fake and to the recorder, so both
 * must outlive the evaluation. Two tests near the end evaluate nothing: one reads the stored
 * values through the get_gaming_throttle command, the other calls the serializer directly.
 */
#include "gaming/throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using zephyn::GamingState;

// A value becomes a query result with an empty text; nullopt becomes a result without a value and
// with the text "window gone", which is how a row makes a query fail.
trellis::Query<bool> answer(std::optional<bool> value) {
  return value ? trellis::Query<bool>{value, ""} : trellis::Query<bool>{std::nullopt, "window gone"};
}

// The window "main" as the throttle queries it; nullopt answers fail.
struct FakeWindow {
  // Read when a callback runs, not when queries() is called, so a test can change an answer
  // between two evaluations, as the idle hint test does with focused.
  std::optional<bool> focused, visible, minimized;
  // Names in the order the callbacks ran. Nothing clears the list, so a window used twice keeps
  // the names of the earlier evaluation.
  std::vector<std::string> asked;

  zephyn::ThrottleWindowQueries queries() {
    // The callbacks are matched by position, not by name: swapping two lines would hand the focus
    // answer to the visibility check.
    return {
        [this] { asked.push_back("focused"); return answer(focused); },
        [this] { asked.push_back("visible"); return answer(visible); },
        [this] { asked.push_back("minimized"); return answer(minimized); },
    };
  }
};

struct Sent {
  std::string event;
  std::string payload;
  // Lets EXPECT_EQ compare whole lists of events, both name and payload.
  bool operator==(const Sent&) const = default;
};

struct Recorder {
  std::vector<Sent> sent;
  zephyn::ThrottleEmit emit() {
    return [this](std::string_view event, const std::string& payload) { sent.push_back({std::string(event), payload}); };
  }
};

// Spells the expected JSON out without the serializer under test, so a change of key order or
// spacing fails. payload(true, true, 8) gives {"background":true,"gamingMode":true,"frameRate":8}.
std::string payload(bool background, bool gaming, unsigned rate) {
  return std::string("{\"background\":") + (background ? "true" : "false") + ",\"gamingMode\":" +
         (gaming ? "true" : "false") + ",\"frameRate\":" + std::to_string(rate) + "}";
}

bool ui_idle(GamingState& s) {
  std::lock_guard lock(s.uiIdleLock);
  return s.uiIdle;
}

// There is no column for gaming mode off, because the rate is then 60 whatever the window does.
struct WindowRow {
  const char* title;
  std::optional<bool> focused, visible, minimized;  // nullopt: the query fails
  bool background;
  unsigned gaming_idle;     // frame rate with gaming mode on and the idle hint set
  unsigned gaming_no_idle;  // gaming mode on, no idle hint
};

// With gaming mode on, a hidden or minimised window gets 2, a visible one without focus 8, and the
// foreground 30 with the hint or 60 without. A failed query counts as the foreground answer:
// focused, visible, not minimised. So when focus fails but the window is minimised, the minimised
// answer alone makes it background at 2.
const WindowRow kRows[] = {
    {"focused, visible, not minimised", true, true, false, false, 30, 60},
    {"focused, visible, minimised", true, true, true, true, 2, 2},
    {"not focused, visible, not minimised", false, true, false, true, 8, 8},
    {"not focused, visible, minimised", false, true, true, true, 2, 2},
    {"not visible (focused)", true, false, false, true, 2, 2},
    {"not visible, not focused, minimised", false, false, true, true, 2, 2},
    {"all queries fail", std::nullopt, std::nullopt, std::nullopt, false, 30, 60},
    {"focus fails, visible, not minimised", std::nullopt, true, false, false, 30, 60},
    {"visibility fails, focused, not minimised", true, std::nullopt, false, false, 30, 60},
    {"minimised fails, focused, visible", true, true, std::nullopt, false, 30, 60},
    {"focus fails, visible, minimised", std::nullopt, true, true, true, 2, 2},
    {"visibility fails, not focused", false, std::nullopt, false, true, 8, 8},
};

TEST(Throttle, OutcomeTable) {
  for (const auto& row : kRows) {
    for (bool gaming : {false, true}) {
      for (bool idle : {false, true}) {
        SCOPED_TRACE(std::string(row.title) + (gaming ? " / gaming on" : " / gaming off") +
                     (idle ? " / idle hint" : " / no hint"));
        // Fresh for each of the 48 combinations (12 rows, gaming on or off, hint or none), so no
        // result leans on an earlier one.
        GamingState state(gaming);
        state.uiIdle = idle;
        FakeWindow window{row.focused, row.visible, row.minimized, {}};
        Recorder rec;
        zephyn::evaluate_throttle(state, window.queries(), rec.emit());

        // Gaming mode is tested first: the row with rates 8 and 8 still expects 60 while it is
        // off, although background stays true.
        const unsigned rate = !gaming ? 60u : idle ? row.gaming_idle : row.gaming_no_idle;
        // All three queries are expected in this order even where the first answer already settles
        // that the window is in the background.
        EXPECT_EQ(window.asked, (std::vector<std::string>{"focused", "visible", "minimized"}));
        EXPECT_EQ(zephyn::throttle_snapshot(state), (zephyn::GamingThrottle{row.background, gaming, rate}));
        // The hint holds only in the foreground.
        EXPECT_EQ(ui_idle(state), row.background ? false : idle);
        EXPECT_EQ(rec.sent, (std::vector<Sent>{{"zephyn-gaming-throttle", payload(row.background, gaming, rate)}}));
      }
    }
  }
}

TEST(Throttle, NoWindowChangesNothingAndSendsNothing) {
  GamingState state(true);
  // These values differ from a new state's (background false, rate 60), so an evaluation that
  // reset or recomputed them would show.
  state.background = true;
  state.uiIdle = true;
  state.frameRate = 8;
  Recorder rec;
  zephyn::evaluate_throttle(state, std::nullopt, rec.emit());
  EXPECT_TRUE(rec.sent.empty());
  EXPECT_EQ(zephyn::throttle_snapshot(state), (zephyn::GamingThrottle{true, true, 8}));
  EXPECT_TRUE(ui_idle(state));
}

TEST(Throttle, TwoEvaluationsSendTwoIdenticalEvents) {
  GamingState state(true);
  FakeWindow window{false, true, false, {}};
  Recorder rec;
  zephyn::evaluate_throttle(state, window.queries(), rec.emit());
  // Nothing has changed since the first call, yet a second event is expected: repeats are not
  // suppressed.
  zephyn::evaluate_throttle(state, window.queries(), rec.emit());
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.sent[0], rec.sent[1]);
  EXPECT_EQ(rec.sent[0].payload, R"({"background":true,"gamingMode":true,"frameRate":8})");
}

TEST(Throttle, IdleHintAcrossBackgroundAndGamingModeChanges) {
  GamingState state(true);
  FakeWindow window{false, true, false, {}};  // in the background
  Recorder rec;
  auto evaluate = [&] { zephyn::evaluate_throttle(state, window.queries(), rec.emit()); };
  std::vector<std::pair<bool, std::string>> answers;
  // Builds a command call whose answer lands in answers; both set_ui_idle calls are expected to
  // answer true with the body "null".
  auto call = [&](const char* name) {
    return trellis::Invoke(nullptr, name, trellis::Json::object(), "main",
                           [&answers](bool ok, std::string body) { answers.emplace_back(ok, std::move(body)); });
  };

  // The hint in the background is cleared by the evaluation that follows it.
  zephyn::set_ui_idle(call("set_ui_idle"), state, true, evaluate);
  EXPECT_FALSE(ui_idle(state));
  EXPECT_EQ(rec.sent.back().payload, payload(true, true, 8));

  // Back in the foreground: 60 until the page sends the hint again, then 30.
  window.focused = true;
  evaluate();
  EXPECT_EQ(rec.sent.back().payload, payload(false, true, 60));
  zephyn::set_ui_idle(call("set_ui_idle"), state, true, evaluate);
  EXPECT_EQ(rec.sent.back().payload, payload(false, true, 30));

  // Gaming mode off keeps the hint; on again gives 30 at once.
  {
    // The block ends before evaluate() runs, so an evaluation that takes this lock is not blocked
    // by its own thread.
    std::lock_guard lock(state.gamingModeLock);
    state.gamingMode = false;
  }
  evaluate();
  EXPECT_EQ(rec.sent.back().payload, payload(false, false, 60));
  {
    std::lock_guard lock(state.gamingModeLock);
    state.gamingMode = true;
  }
  evaluate();
  EXPECT_EQ(rec.sent.back().payload, payload(false, true, 30));

  // Two events come from the evaluate callback that set_ui_idle runs, three from the direct calls.
  EXPECT_EQ(rec.sent.size(), 5u);
  EXPECT_EQ(answers, (std::vector<std::pair<bool, std::string>>{{true, "null"}, {true, "null"}}));
}

TEST(Throttle, GetGamingThrottleAnswersTheStoredValuesWithoutEvaluating) {
  for (bool gaming : {true, false}) {
    GamingState state(gaming);
    std::vector<std::pair<bool, std::string>> answers;
    trellis::Invoke call(nullptr, "get_gaming_throttle", trellis::Json::object(), "main",
                         [&answers](bool ok, std::string body) { answers.emplace_back(ok, std::move(body)); });
    // Neither window queries nor an emit callback are passed, so the answer can come from the
    // state alone; 60 and false are a new state's values.
    zephyn::get_gaming_throttle(call, state);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].first);
    EXPECT_EQ(answers[0].second, gaming ? R"({"background":false,"gamingMode":true,"frameRate":60})"
                                        : R"({"background":false,"gamingMode":false,"frameRate":60})");
  }
}

TEST(Throttle, SerializeAppendsCompactText) {
  std::string buffer = "x";
  // 4294967295 is the largest 32-bit unsigned value and would print as -1 if it went through a
  // signed int. The leading "x" shows that the buffer is appended to, not replaced.
  zephyn::serialize_gaming_throttle({true, false, 4294967295u}, buffer);
  EXPECT_EQ(buffer, R"(x{"background":true,"gamingMode":false,"frameRate":4294967295})");
}

}  // namespace
