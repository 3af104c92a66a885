// The live settings: the load at start and the settings commands, against a real settings
// file in a temporary folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config_state.h"
#include "trellis/store.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trellis::Json;

// Runs the load and the settings commands through a SettingsHost whose store, timer, events and
// gaming mode hand-over lead back into a test fixture. A test puts a settings file in a new
// temporary folder, lets the store plugin open it, and then compares the file's bytes, the
// recorded events, the write count and the timer counts. The timer's callback is dropped, so an
// auto-save does not fire through it during a test. Table tests renew the folder, the plugin and
// the records they check for each row.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Overwrites the file in place. The stream closes when the function returns, so the text can be
// read back by the next step.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Store events and events sent by the settings code share this type and one list, which lets a
// test check their order relative to each other.
struct Event {
  std::string name;
  std::string payload;
};

// What a command sent back through its responder. Tests collect these in a vector, so a second
// answer to the same call would be noticed.
struct Answer {
  bool ok;
  std::string body;
};

// What the load returns when no usable record is found: the defaults, but with firstLaunch already
// turned to false.
DesktopConfig loaded_default() {
  DesktopConfig c;
  c.firstLaunch = false;
  return c;
}

// A record that differs from the default in most members.
DesktopConfig custom_record(bool first_launch) {
  // Members not set here keep their defaults. The patch cases depend on gamingMode staying true,
  // since patching it to true must count as no change.
  DesktopConfig c;
  c.firstLaunch = first_launch;
  c.customFrame = false;
  c.startMinimisedToTray = true;
  c.hardwareAcceleration = false;
  c.lastLaunchedDesktopVersion = "1.6.0-zephyn.3";
  c.windowState = {10, -20, 800, 600, false};
  return c;
}

// Holds the temporary folder, the store plugin and the recordings. The functions handed out by
// host() capture this object, so a host must not be used after the fixture is gone.
class SettingsTest : public ::testing::Test {
 protected:
  // Also called by hand in the table tests, after TearDown, to give each row an empty folder with
  // a new name.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config_state_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and tmpl holds the real
    // folder name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "desktop-config.json";
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    fs::remove_all(dir_, ec);
  }

  SettingsHost host() {
    SettingsHost h;
    h.open_store = [this]() -> std::shared_ptr<trellis::Store> {
      // A null store stands for a failed open. The return comes before the counter, so opens_
      // counts just the requests that reach the plugin.
      if (!store_opens_) return nullptr;
      ++opens_;
      trellis::StoreTimer timer;
      // The callback is ignored, so an armed auto-save does not run. A write that a test sees was
      // therefore made without this timer firing.
      timer.arm = [this](std::chrono::milliseconds delay, std::function<void()>) {
        EXPECT_EQ(delay, 100ms);
        ++armed_;
        // The running count doubles as the timer's id, so ids start at 1 and differ from each
        // other.
        return armed_;
      };
      // Counts calls without looking at the id. Tests compare this total with armed_ to see that
      // no auto-save is left waiting.
      timer.cancel = [this](std::uint64_t) { ++cancelled_; };
      // The path and plugin stay the same between calls within a test, so opening again gives the
      // store already in use, with its values and write count.
      return plugin_->open(file_, kSettingsAutosave, [this](const std::string& e, const std::string& p) { events_.push_back({e, p}); },
                          timer, nullptr);
    };
    h.emit = [this](const std::string& e, const std::string& p) { events_.push_back({e, p}); };
    h.hand_over_gaming_mode = [this](bool mode) { handed_over_.push_back(mode); };
    return h;
  }

  // Asks for the store through a new host, which also raises opens_. When the store is set not to
  // open, the answer is 0.
  std::uint64_t writes() {
    auto store = host().open_store();
    return store ? store->write_count() : 0;
  }

  // The file's exact text for a record and the other keys it should keep.
  static std::string file_text(const DesktopConfig& config, Json others = Json::object()) {
    // The parameter is a copy, so adding the record does not change the caller's object. An
    // existing "config" key would be replaced.
    others["config"] = desktop_config_to_json(config);
    return trellis::store_file_text(others);
  }

  fs::path dir_, file_;
  // Replacing the plugin drops the stores it knew, so the next open reads the file again and
  // counts writes from zero.
  std::unique_ptr<trellis::StorePlugin> plugin_ = std::make_unique<trellis::StorePlugin>();
  // Set to false to make later open_store calls return null. A host made earlier sees the change
  // too, because its functions read this member when called.
  bool store_opens_ = true;
  int opens_ = 0;
  std::uint64_t armed_ = 0, cancelled_ = 0;
  std::vector<Event> events_;
  std::vector<bool> handed_over_;
};

// Bytes alone cannot reveal a rewrite with equal content. A changed inode shows that the file was
// replaced, and a changed time stamp that it was written in place.
struct FileState {
  std::string bytes;
  ino_t inode;
  timespec mtime;
};

FileState file_state(const fs::path& path) {
  // The struct keyword is required, because stat is also the name of the function called below.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return {read_file(path), st.st_ino, st.st_mtim};
}

// One file as found at start, with the record the load must return. The flag chooses between two
// sets of checks: exact new content, or a file left untouched.
struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // none: no file
  DesktopConfig expected;
  bool rewritten;
  Json kept = Json::object();  // other keys the file keeps
};

// A record is taken whole or not at all. Where windowState is missing, for instance, the result is
// the plain default and not the remaining custom members, although those are valid. The file is
// rewritten when the record was unusable or when firstLaunch was true.
std::vector<LoadCase> load_cases() {
  Json lacking = desktop_config_to_json(custom_record(false));
  lacking.erase("windowState");
  Json ws_lacking = desktop_config_to_json(custom_record(false));
  ws_lacking["windowState"].erase("isMaximised");
  Json extra = desktop_config_to_json(custom_record(false));
  extra["retired"] = "setting";
  // Holds an object with a mixed array, {"kept": [1, "two"]}, and a null, so that losing or
  // altering neighbouring keys would show in the file text.
  const Json others = {{"other", {{"kept", {1, "two"}}}}, {"zz", nullptr}};
  // Copies the other keys on each call and adds the record beside them, so rows do not affect one
  // another.
  auto with_others = [&](Json config) {
    Json file = others;
    file["config"] = std::move(config);
    return file.dump(2);
  };
  // Rows without a fifth value expect no other keys. That applies to files that are absent or
  // cannot be parsed as an object, from which nothing can be kept; rows that are not rewritten do
  // not use it.
  return {
      {"first start without a file", std::nullopt, loaded_default(), true},
      {"empty file", "", loaded_default(), true},
      {"file that is not JSON", "{\"config\": {\"firstLaunch\": fal", loaded_default(), true},
      {"file that is not an object", "[true]", loaded_default(), true},
      {"no config key", others.dump(), loaded_default(), true, others},
      {"config lacks a key", with_others(lacking), loaded_default(), true, others},
      {"config windowState lacks a key", with_others(ws_lacking), loaded_default(), true, others},
      {"config is text", with_others("{\"firstLaunch\": false}"), loaded_default(), true, others},
      {"config is null", with_others(nullptr), loaded_default(), true, others},
      {"config with a wrong type", with_others(Json::parse(R"({"firstLaunch": 0})")), loaded_default(), true, others},
      {"firstLaunch true is set to false and saved", with_others(desktop_config_to_json(custom_record(true))),
       custom_record(false), true, others},
      {"firstLaunch false is not rewritten", with_others(desktop_config_to_json(custom_record(false))),
       custom_record(false), false},
      {"firstLaunch false in the array form is not rewritten",
       with_others(Json::parse(R"([false, false, true, true, true, false, true, "1.6.0-zephyn.3", [10, -20, 800, 600, false]])")),
       custom_record(false), false},
      {"firstLaunch false with extra keys is not rewritten", with_others(extra), custom_record(false), false},
  };
}

TEST_F(SettingsTest, LoadRule) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.name);
    // Each row needs its own folder, because the framework calls these two just once for the whole
    // test.
    TearDown();
    SetUp();
    // A new plugin means that neither a loaded store nor a write count carries over from the
    // previous row.
    plugin_ = std::make_unique<trellis::StorePlugin>();
    events_.clear();
    armed_ = cancelled_ = 0;
    // Stays empty for the row without a file. That row is a rewritten one, so the checks that need
    // the earlier state do not reach it.
    std::optional<FileState> before;
    if (c.file) {
      write_file(file_, *c.file);
      // An old time stamp, so a rewrite cannot go unseen within the clock's resolution.
      timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), old_times, 0), 0);
      // Taken after the time stamp is set back, so it describes the file just as the load will
      // find it.
      before = file_state(file_);
    }

    DesktopConfig loaded = load_desktop_config(host());
    EXPECT_EQ(loaded, c.expected);
    EXPECT_FALSE(loaded.firstLaunch);

    if (c.rewritten) {
      // Compares the complete text, which covers the formatting, the record and the other keys in
      // one step.
      EXPECT_EQ(read_file(file_), file_text(c.expected, c.kept));
      EXPECT_EQ(writes(), 1u);
      EXPECT_EQ(cancelled_, armed_) << "the immediate write leaves no auto-save armed";
      // One event for one change: correcting firstLaunch and saving must not announce the record
      // twice.
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0].name, "store://change");
      Json change = Json::parse(events_[0].payload);
      EXPECT_EQ(change["key"], "config");
      EXPECT_EQ(change["value"], desktop_config_to_json(c.expected));
    } else {
      ASSERT_TRUE(before);
      FileState after = file_state(file_);
      EXPECT_EQ(after.bytes, before->bytes);
      // A file written elsewhere and renamed into place would have the same bytes but another
      // inode.
      EXPECT_EQ(after.inode, before->inode);
      EXPECT_EQ(after.mtime.tv_sec, before->mtime.tv_sec);
      EXPECT_EQ(after.mtime.tv_nsec, before->mtime.tv_nsec);
      EXPECT_EQ(writes(), 0u);
      EXPECT_EQ(armed_, 0u);
      EXPECT_TRUE(events_.empty());
    }
    // The load sends no config event (setup does, later).
    for (auto& e : events_) EXPECT_NE(e.name, "config");
  }
}

// Without a store the load still returns a usable record, and it neither creates the file nor
// sends an event.
TEST_F(SettingsTest, LoadWithAStoreThatCannotBeOpened) {
  store_opens_ = false;
  EXPECT_EQ(load_desktop_config(host()), loaded_default());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(events_.empty());
}

TEST_F(SettingsTest, LoadReadsTheFileOnceAndReusesTheStore) {
  // Uses a record with firstLaunch false, so the first load does not write and the file stays as
  // the test left it until the next write below.
  write_file(file_, file_text(custom_record(false)));
  DesktopConfig first = load_desktop_config(host());
  // Changed on disk after the store was opened: the process keeps what it read.
  write_file(file_, file_text(DesktopConfig{}));
  EXPECT_EQ(load_desktop_config(host()), first);
  // Both loads ask the host for a store, so the reuse happens in the plugin and not through a
  // cached pointer in the settings code. A minimum is enough here.
  EXPECT_GE(opens_, 2);
}

TEST_F(SettingsTest, FirstStartThenGetAnswersFirstLaunchFalse) {
  ConfigState state(load_desktop_config(host()));
  std::vector<Answer> answers;
  trellis::Invoke call(nullptr, "get_desktop_config", Json::object(), "main",
                       [&](bool ok, std::string body) { answers.push_back({ok, std::move(body)}); });
  // Drops the change event from the first-start save, so the check at the end covers the get
  // command alone.
  events_.clear();
  get_desktop_config(call, state);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  // The answer is the compact text in declaration order, not a dump of the value form with its
  // sorted keys.
  EXPECT_EQ(answers[0].body, desktop_config_text(loaded_default()));
  EXPECT_EQ(Json::parse(answers[0].body)["firstLaunch"], false);
  // Getting neither writes nor sends.
  EXPECT_EQ(writes(), 1u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(SettingsTest, ReadAndReplaceCopyWholeRecords) {
  ConfigState state(DesktopConfig{});
  // Reading hands out a copy, so editing it does not reach the live record. A caller has to put it
  // back with replace_config.
  DesktopConfig copy = read_config(state);
  copy.lastLaunchedDesktopVersion = "changed";
  EXPECT_EQ(read_config(state), DesktopConfig{});
  replace_config(state, custom_record(true));
  EXPECT_EQ(read_config(state), custom_record(true));
}

TEST_F(SettingsTest, SaveConfigWritesAtOnce) {
  // A record with firstLaunch true is saved as it is. Turning it to false belongs to the load, not
  // to saving.
  save_config(host(), custom_record(true));
  EXPECT_EQ(read_file(file_), file_text(custom_record(true)));
  EXPECT_EQ(writes(), 1u);
  // Setting the value arms one auto-save, and the immediate write then cancels it, so both counts
  // end at 1.
  EXPECT_EQ(armed_, 1u);
  EXPECT_EQ(cancelled_, 1u);
}

TEST_F(SettingsTest, EmitConfigSendsTheCompactRecord) {
  emit_config(host(), custom_record(false));
  // Exactly one event in the shared list also shows that sending the record makes no change in the
  // store.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "config");
  EXPECT_EQ(events_[0].payload, desktop_config_text(custom_record(false)));
}

// One patch applied to start_record. A refused patch is a row whose expected record equals the
// start record.
struct PatchCase {
  std::string name;
  std::string patch;  // JSON text
  DesktopConfig expected;
  // The values passed to the gaming mode hand-over, in order. Empty means that it must not be
  // called.
  std::vector<bool> handed_over = {};
};

// firstLaunch must be false here. Otherwise the load in PatchRule would rewrite the file, and the
// write count would not start at 0.
DesktopConfig start_record() { return custom_record(false); }

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
DesktopConfig start_with(void (*change)(DesktopConfig&)) {
  DesktopConfig c = start_record();
  change(c);
  return c;
}

// A patch is applied whole or not at all: one bad value refuses the valid changes beside it, and
// so does a window state that lacks members, since the window is replaced and not merged. Unknown
// keys are skipped without refusing the rest. A patch that is not an object changes nothing, even
// an array that would be valid as a full record.
std::vector<PatchCase> patch_cases() {
  const DesktopConfig same = start_record();
  return {
      {"empty object", "{}", same},
      {"null", "null", same},
      {"array, even a valid record", R"([true, true, true, true, true, true, false, "x", [1, 2, 3, 4, true]])", same},
      {"string", R"("minimiseToTray")", same},
      {"number", "0", same},
      {"boolean", "false", same},
      {"partial windowState", R"({"windowState": {"x": 5}})", same},
      {"windowState out of range", R"({"windowState": {"x": 2147483648, "y": 0, "width": 0, "height": 0, "isMaximised": false}})",
       same},
      {"full windowState", R"({"windowState": {"x": -1, "y": 2, "width": 3, "height": 4, "isMaximised": true}})",
       start_with([](DesktopConfig& c) { c.windowState = {-1, 2, 3, 4, true}; })},
      {"windowState in its array form", R"({"windowState": [7, 8, 9, 10, true]})",
       start_with([](DesktopConfig& c) { c.windowState = {7, 8, 9, 10, true}; })},
      {"unknown key", R"({"zoomLevel": 3})", same},
      {"unknown key beside a change", R"({"zoomLevel": 3, "spellchecker": false})",
       start_with([](DesktopConfig& c) { c.spellchecker = false; })},
      {"wrong type", R"({"spellchecker": "no"})", same},
      {"null for a boolean", R"({"minimiseToTray": null})", same},
      {"object for the text", R"({"lastLaunchedDesktopVersion": {"v": 1}})", same},
      {"a change beside a wrong type is refused too", R"({"customFrame": true, "gamingMode": 0})", same},
      {"two changes", R"({"minimiseToTray": false, "lastLaunchedDesktopVersion": "1.6.0-zephyn.4"})",
       start_with([](DesktopConfig& c) {
         c.minimiseToTray = false;
         c.lastLaunchedDesktopVersion = "1.6.0-zephyn.4";
       })},
      {"gamingMode change", R"({"gamingMode": false})", start_with([](DesktopConfig& c) { c.gamingMode = false; }),
       {false}},
      {"gamingMode unchanged", R"({"gamingMode": true})", same},
      {"gamingMode change refused with the rest", R"({"gamingMode": false, "windowState": null})", same},
      {"firstLaunch true is stored", R"({"firstLaunch": true})",
       start_with([](DesktopConfig& c) { c.firstLaunch = true; })},
  };
}

// Checks one call from end to end: memory, file, events, answer and hand-over. A refused patch
// still saves, sends and answers with the unchanged record, so the same checks run for each row.
TEST_F(SettingsTest, PatchRule) {
  const Json others = {{"other", {{"kept", true}}}};
  for (const auto& c : patch_cases()) {
    SCOPED_TRACE(c.name + ": " + c.patch);
    TearDown();
    SetUp();
    plugin_ = std::make_unique<trellis::StorePlugin>();
    Json file = others;
    file["config"] = desktop_config_to_json(start_record());
    write_file(file_, file.dump(2));
    ConfigState state(load_desktop_config(host()));
    ASSERT_EQ(read_config(state), start_record());
    // Fixes the starting point: the load wrote nothing, so the single write counted later belongs
    // to the command.
    ASSERT_EQ(writes(), 0u);
    events_.clear();
    handed_over_.clear();

    std::vector<Answer> answers;
    Json patch = Json::parse(c.patch);
    trellis::Invoke call(nullptr, "set_desktop_config", Json{{"patch", patch}}, "main",
                         [&](bool ok, std::string body) { answers.push_back({ok, std::move(body)}); });
    // The patch is passed both inside the call's arguments and as its own parameter, so the two
    // must hold the same value.
    set_desktop_config(call, state, patch, host());

    const std::string text = desktop_config_text(c.expected);
    EXPECT_EQ(read_config(state), c.expected);
    EXPECT_EQ(read_file(file_), file_text(c.expected, others));
    EXPECT_EQ(writes(), 1u) << "exactly one file write per call";
    EXPECT_EQ(cancelled_, armed_) << "no auto-save left armed";
    // The order matters as well as the number: the store's change event comes first, then the
    // config event, so listeners hear of the record after the store holds it.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].name, "store://change");
    EXPECT_EQ(Json::parse(events_[0].payload)["value"], desktop_config_to_json(c.expected));
    EXPECT_EQ(events_[1].name, "config");
    EXPECT_EQ(events_[1].payload, text);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ok);
    // The answer and the config event carry the same compact text, while the store event above
    // carries the value form.
    EXPECT_EQ(answers[0].body, text);
    EXPECT_EQ(handed_over_, c.handed_over);
  }
}

TEST_F(SettingsTest, GamingModeIsHandedOverOnlyWhenItChanges) {
  // There is no file yet, so the load writes the default record once. gamingMode is true at that
  // point.
  ConfigState state(load_desktop_config(host()));
  auto set = [&](const char* patch_text) {
    Json patch = Json::parse(patch_text);
    // No responder is given, because this test looks at the hand-over and the write count and not
    // at the answers.
    trellis::Invoke call(nullptr, "set_desktop_config", Json{{"patch", patch}}, "main", nullptr);
    set_desktop_config(call, state, patch, host());
  };
  set(R"({"gamingMode": false})");
  set(R"({"gamingMode": false})");
  set(R"({"spellchecker": false})");
  set(R"({"gamingMode": true})");
  // The first call turns true to false and hands over false. The second repeats the value and the
  // third does not touch it, so neither hands anything over. The fourth hands over true.
  EXPECT_EQ(handed_over_, (std::vector<bool>{false, true}));
  // One write at load and one per call.
  EXPECT_EQ(writes(), 5u);
}

TEST_F(SettingsTest, PatchWithAStoreThatCannotBeOpened) {
  ConfigState state(start_record());
  // The state is built directly from a record and not loaded, so the store is unavailable from the
  // first request on.
  store_opens_ = false;
  std::vector<Answer> answers;
  Json patch = {{"spellchecker", false}};
  trellis::Invoke call(nullptr, "set_desktop_config", Json{{"patch", patch}}, "main",
                       [&](bool ok, std::string body) { answers.push_back({ok, std::move(body)}); });
  set_desktop_config(call, state, patch, host());
  DesktopConfig expected = start_record();
  expected.spellchecker = false;
  // The record is kept in memory, sent and answered; the failed save surfaces nowhere.
  EXPECT_EQ(read_config(state), expected);
  EXPECT_FALSE(fs::exists(file_));
  // Just the config event arrives. Without a store there is no change event before it.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "config");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].body, desktop_config_text(expected));
}

}  // namespace
}  // namespace zephyn
