/*
 * Runs update checks against a local HTTP server and compares the UpdaterState slots, the recorded
 * events and the text answered to the caller. A check starts either through check_and_notify,
 * which answers nobody, or through run_check_update, which hands its outcome to a callback; both
 * take the host of a RecordingHost. A newer version in the served manifest ends up in
 * availableVersion and in an update-available event. The last test needs no server: it fills the
 * slots and reads them back.
 */
#include "updater/updater_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "updater_host_support.h"

namespace {

using namespace updater_test;
using zephyn::DesktopUpdateProgress;
using zephyn::UpdaterState;
using Events = std::vector<RecordingHost::Event>;

// No route here serves /pkg, so this text travels in the manifest but no package is verified with
// it.
const std::string kSignature = "c2ln";

struct CheckServer {
  HttpServer http;
  std::vector<std::string> endpoints() { return {http.base() + "/latest.json"}; }
  // May be called again on the same server: the new manifest then takes the place of the old one.
  void serve_version(const std::string& version) {
    http.route("/latest.json", 200, "OK", release_json(version, http.base() + "/pkg", kSignature));
  }
};

// Writes the slots without taking a lock, so call it before a check can run on another thread.
void preset(UpdaterState& state, std::optional<std::string> available, std::optional<std::string> ready,
            std::optional<DesktopUpdateProgress> progress) {
  state.availableVersion = std::move(available);
  state.readyVersion = std::move(ready);
  state.progress = std::move(progress);
}

// Two empty values are equal and one empty value differs from a filled one. After the first test
// both sides are either filled or empty, so checking a alone is enough before reading b.
bool same(const std::optional<DesktopUpdateProgress>& a, const std::optional<DesktopUpdateProgress>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->status == b->status && a->percent == b->percent && a->version == b->version);
}

// Background check and check_update share their slot writes and events; each row runs
// through both.
TEST(UpdaterChecks, SlotsAndEventsByResult) {
  const DesktopUpdateProgress installed{"installing", 100.0, "1.9.0"};
  // What happens to progress depends on ready_before. Without a ready version, a check that finds
  // nothing clears it and sends a null progress event: the running version row goes from
  // "download" at 40.0 to empty. With 1.9.0 ready, the progress stays and that event is not sent.
  struct Case {
    const char* name;
    std::optional<std::string> served;  // none: the server answers 204
    std::optional<std::string> ready_before;
    std::optional<DesktopUpdateProgress> progress_before;
    std::optional<std::string> available_after;
    std::optional<DesktopUpdateProgress> progress_after;
    Events events;
    std::string answer;
  } cases[] = {
      {"newer version", "1.7.0", std::nullopt, std::nullopt, "1.7.0", std::nullopt,
       {{"update-available", R"({"version":"1.7.0"})"}}, R"({"version":"1.7.0"})"},
      {"newer version after an install", "1.9.1", "1.9.0", installed, "1.9.1", installed,
       {{"update-available", R"({"version":"1.9.1"})"}}, R"({"version":"1.9.1"})"},
      {"running version", "1.6.0-zephyn.4", std::nullopt, DesktopUpdateProgress{"download", 40.0, "x"}, std::nullopt,
       std::nullopt, {{"desktop-update-progress", "null"}, {"update-available", "null"}}, "null"},
      {"older version", "1.5.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {{"desktop-update-progress", "null"}, {"update-available", "null"}}, "null"},
      {"204", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {{"desktop-update-progress", "null"}, {"update-available", "null"}}, "null"},
      {"nothing new after an install", "1.6.0-zephyn.4", "1.9.0", installed, std::nullopt, installed,
       {{"update-available", "null"}}, "null"},
  };
  for (const auto& c : cases) {
    for (bool command : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (command ? " (check_update)" : " (background)"));
      CheckServer server;
      if (c.served)
        server.serve_version(*c.served);
      else
        server.http.route("/latest.json", 204, "No Content", "");
      UpdaterState state;
      // 0.0.1 is an outdated find that no row expects to survive: the first row replaces it with
      // 1.7.0, the 204 row empties the slot.
      preset(state, "0.0.1", c.ready_before, c.progress_before);
      RecordingHost recorder(&state, server.endpoints());
      if (command) {
        auto outcome = check_update_now(recorder.host());
        EXPECT_TRUE(outcome.ok) << outcome.text;
        EXPECT_EQ(outcome.text, c.answer);
      } else {
        zephyn::check_and_notify(recorder.host());
      }
      EXPECT_EQ(state.availableVersion, c.available_after);
      // A check leaves the ready version alone, whether or not it finds something newer.
      EXPECT_EQ(state.readyVersion, c.ready_before);
      EXPECT_TRUE(same(state.progress, c.progress_after));
      EXPECT_EQ(recorder.events(), c.events);
    }
  }
}

TEST(UpdaterChecks, FailedCheckChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string error;
  } cases[] = {
      {"no manifest", {}, "Could not fetch a valid release JSON from the remote"},
      {"no endpoints", {"(none)"}, "Updater does not have any endpoints set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;  // every path answers 404
    std::vector<std::string> endpoints = c.endpoints;
    // The server's address is not known when the table is written, so an empty list stands for two
    // paths that answer 404, and the marker "(none)" for no endpoints at all. The marker must be
    // cleared after the empty test, or its list would be filled with the two paths.
    if (endpoints.empty()) endpoints = {server.base() + "/a", server.base() + "/b"};
    if (endpoints[0] == "(none)") endpoints.clear();
    UpdaterState state;
    preset(state, "1.7.0", std::nullopt, std::nullopt);
    RecordingHost recorder(&state, endpoints);
    zephyn::check_and_notify(recorder.host());
    auto outcome = check_update_now(recorder.host());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, c.error);
    // The earlier find survives a failed check, whereas a successful check with nothing new would
    // empty the slot.
    EXPECT_EQ(state.availableVersion, "1.7.0");
    EXPECT_TRUE(recorder.events().empty());
  }
}

TEST(UpdaterChecks, WithoutStateEventsAreStillSent) {
  CheckServer server;
  server.serve_version("1.0.0");
  // With a null state the older version gives one event; with a state, the table above also
  // expects a null progress event before it.
  RecordingHost recorder(nullptr, server.endpoints());
  zephyn::check_and_notify(recorder.host());
  EXPECT_EQ(recorder.events(), (Events{{"update-available", "null"}}));
  server.serve_version("2.0.0");
  zephyn::check_and_notify(recorder.host());
  EXPECT_EQ(recorder.events().back(), (RecordingHost::Event{"update-available", R"({"version":"2.0.0"})"}));
}

TEST(UpdaterChecks, DisabledCheckUpdateAnswersNullWithoutAsking) {
  struct Case {
    const char* value;
    bool disabled;
  } cases[] = {{"1", true}, {"true", false}, {"0", false}, {"1 ", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ZEPHYN_CHAT_DISABLE_UPDATES=") + c.value);
    EnvVar env("ZEPHYN_CHAT_DISABLE_UPDATES", c.value);
    CheckServer server;
    server.serve_version("1.7.0");
    UpdaterState state;
    RecordingHost recorder(&state, server.endpoints());
    auto outcome = check_update_now(recorder.host());
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text, c.disabled ? "null" : R"({"version":"1.7.0"})");
    EXPECT_EQ(server.http.requests().size(), c.disabled ? 0u : 1u);
    EXPECT_EQ(recorder.events().empty(), c.disabled);
    EXPECT_EQ(state.availableVersion.has_value(), !c.disabled);
  }
}

// A check asked for while one runs does not ask the server again: a background or focus
// check is skipped, check_update gets the running check's answer when it ends, and neither
// waits on its own thread meanwhile.
TEST(UpdaterChecks, OneCheckAtATime) {
  HttpServer server;
  // asked opens once the request has reached the server; answer holds the reply back until the
  // other callers have had their turn.
  Gate asked, answer;
  server.route("/latest.json", [&](const Request&, Connection& c) {
    asked.open();
    if (answer.wait()) c.respond(200, "OK", release_json("1.7.0", server.base() + "/pkg", kSignature));
  });
  UpdaterState state;
  RecordingHost recorder(&state, {server.base() + "/latest.json"});
  std::thread running([&] { zephyn::check_and_notify(recorder.host()); });
  // Without this wait the calls below could come before the running check and start one of their
  // own.
  ASSERT_TRUE(asked.wait());

  // The reply is still held back here, so a call that waited for the running check would not
  // return.
  zephyn::check_and_notify(recorder.host());  // returns at once
  std::vector<zephyn::Outcome> joined;
  // The callbacks may run on the thread of the check they joined, so the list is guarded until
  // that thread has been joined.
  std::mutex joined_lock;
  for (int i = 0; i < 3; ++i)
    zephyn::run_check_update(recorder.host(), [&](const zephyn::Outcome& o) {
      std::lock_guard lock(joined_lock);
      joined.push_back(o);
    });
  {
    std::lock_guard lock(joined_lock);
    EXPECT_TRUE(joined.empty()) << "answered before the running check ended";
  }
  answer.open();
  running.join();
  // The joined callers have their answers by the time the running call returns; nothing else is
  // waited for.
  ASSERT_EQ(joined.size(), 3u);
  for (const auto& o : joined) {
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, R"({"version":"1.7.0"})");
  }
  // Two background checks and three commands share one request and one event.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(recorder.events(), (Events{{"update-available", R"({"version":"1.7.0"})"}}));

  // Once it has ended, the next check asks anew.
  EXPECT_EQ(check_update_now(recorder.host()).text, R"({"version":"1.7.0"})");
  EXPECT_EQ(server.requests().size(), 2u);
}

// read_update_available prefers the available version and falls back to the ready one;
// read_desktop_update looks at the ready one alone. With 1.9.0 available and 1.8.0 ready they give
// 1.9.0 and 1.8.0; with just 1.8.0 ready both give 1.8.0.
TEST(UpdaterReads, AvailableFallsBackToReady) {
  struct Case {
    std::optional<std::string> available, ready;
    std::optional<std::string> update_available, desktop_update;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1.7.0", std::nullopt, "1.7.0", std::nullopt},
      {std::nullopt, "1.8.0", "1.8.0", "1.8.0"},
      {"1.9.0", "1.8.0", "1.9.0", "1.8.0"},
  };
  for (const auto& c : cases) {
    UpdaterState state;
    preset(state, c.available, c.ready, std::nullopt);
    EXPECT_EQ(zephyn::read_update_available(state), c.update_available);
    EXPECT_EQ(zephyn::read_desktop_update(state), c.desktop_update);
  }
  UpdaterState state;
  EXPECT_FALSE(zephyn::read_update_progress(state));
  state.progress = DesktopUpdateProgress{"installing", 100.0, "1.8.0"};
  EXPECT_TRUE(same(zephyn::read_update_progress(state), state.progress));
}

}  // namespace
