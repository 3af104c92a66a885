// The key-value store against real files in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "trellis/runtime.h"
#include "trellis/store.h"

namespace trellis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, so tests that
// care about the difference also ask whether the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Rewrites the file in place. The stream closes on return, so the text can be read back at once.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lists hidden names too, so a temporary file left by a save would show up.
std::set<std::string> folder_entries(const fs::path& folder) {
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A timer the test fires by hand, so the debounce is observed without waiting.
class ManualTimer {
 public:
  // Entries stay in the list after being cancelled or fired, so a test can still count how often a
  // timer was armed and read its delay.
  struct Armed {
    std::uint64_t id;
    std::chrono::milliseconds delay;
    std::function<void()> task;
    bool cancelled = false;
  };

  // Both callables hold a pointer to this object, so it must outlive each store that uses them.
  // The fixture owns it, and the tests' stores are locals that go first.
  StoreTimer timer() {
    StoreTimer t;
    t.arm = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      // Ids count up from 1 and are not reused, so cancelling an old id cannot hit a newer timer.
      armed_.push_back({next_++, delay, std::move(task)});
      return armed_.back().id;
    };
    t.cancel = [this](std::uint64_t id) {
      for (auto& a : armed_)
        if (a.id == id) a.cancelled = true;
    };
    return t;
  }

  // Fired timers are not counted either, because fire_pending marks them as cancelled.
  std::size_t pending() const {
    std::size_t n = 0;
    for (auto& a : armed_) n += a.cancelled ? 0 : 1;
    return n;
  }
  const std::vector<Armed>& armed() const { return armed_; }
  // Runs every task that was not cancelled.
  void fire_pending() {
    // The copy keeps the flags as they were, while the originals are marked as spent. It also lets
    // a task arm a new timer, which may move the entries of armed_, without disturbing the loop;
    // such a new timer stays pending.
    auto copy = armed_;
    for (auto& a : armed_) a.cancelled = true;
    for (auto& a : copy)
      if (!a.cancelled) a.task();
  }
  // Runs every task ever armed, as if each cancel had come too late.
  void fire_all_even_cancelled() {
    // Works on a copy for the same reason, but leaves the flags alone.
    auto copy = armed_;
    for (auto& a : copy) a.task();
  }

 private:
  std::vector<Armed> armed_;
  std::uint64_t next_ = 1;
};

struct Event {
  std::string name;
  std::string payload;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The 100 ms are only recorded by the manual timer; no time passes until a test fires it.
  std::unique_ptr<Store> make_store(const fs::path& path, std::uint64_t rid = 7) {
    return std::make_unique<Store>(path, rid, 100ms, recorder(), timer_.timer());
  }
  Store::EmitFn recorder() {
    // Refers to the fixture's list, so events of all stores in a test land there in the order
    // sent.
    return [this](const std::string& name, const std::string& payload) { events_.push_back({name, payload}); };
  }

  fs::path dir_;
  ManualTimer timer_;
  std::vector<Event> events_;
};

TEST_F(StoreTest, OpeningReadsWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Json entries;
  };
  // Contents that are not exactly one JSON object give an empty store. The NUL row passes its
  // length, 20 bytes of JSON plus the NUL plus 7 letters, because the string would otherwise end
  // at the NUL and look valid.
  const Case cases[] = {
      {"missing file", std::nullopt, Json::object()},
      {"empty file", "", Json::object()},
      {"not JSON", "config = {", Json::object()},
      {"truncated object", "{\"config\": {\"a\": 1", Json::object()},
      {"array", "[1, 2]", Json::object()},
      {"string", "\"config\"", Json::object()},
      {"null", "null", Json::object()},
      {"invalid UTF-8", "{\"config\": \"\xff\"}", Json::object()},
      {"object", "{\"config\": {\"b\": [1, 2.5, null]}, \"other\": \"x\"}",
       Json{{"config", {{"b", {1, 2.5, nullptr}}}}, {"other", "x"}}},
      {"empty object", "{}", Json::object()},
      {"JSON, NUL, garbage", std::string("{\"config\": {\"a\": 1}}\0garbage", 28), Json::object()},
      {"JSON, then more", "{\"config\": {}} {}", Json::object()},
      {"nested too deep", "{\"config\": " + std::string(200, '[') + std::string(200, ']') + "}", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name is the file's name, so no row meets another row's file.
    fs::path path = dir_ / (std::string(c.name) + ".json");
    if (c.content) write_file(path, *c.content);
    auto store = make_store(path);
    EXPECT_EQ(store->entries(), c.entries);
    // The expected entries are const, so an absent key cannot be added by looking it up;
    // contains() is asked first.
    EXPECT_EQ(store->get("config"), c.entries.contains("config") ? std::optional<Json>(c.entries["config"]) : std::nullopt);
    // Opening alone writes nothing: a bad file is only replaced by a later save.
    EXPECT_EQ(store->write_count(), 0u);
    if (c.content) {
      EXPECT_EQ(read_file(path), *c.content);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(StoreTest, AFolderInPlaceOfTheFileGivesAnEmptyStore) {
  fs::create_directory(dir_ / "settings.json");
  auto store = make_store(dir_ / "settings.json");
  EXPECT_EQ(store->entries(), Json::object());
  // save() returns an error text when it fails and an empty optional when it succeeds.
  EXPECT_TRUE(store->save().has_value());  // and a save cannot replace a folder
  EXPECT_TRUE(fs::is_directory(dir_ / "settings.json"));
  // The failed save must also have cleared away its temporary file.
  EXPECT_EQ(folder_entries(dir_), std::set<std::string>{"settings.json"});
}

TEST_F(StoreTest, TheFileIsReadOnlyAtOpening) {
  fs::path path = dir_ / "s.json";
  write_file(path, R"({"a": 1})");
  auto store = make_store(path);
  write_file(path, R"({"a": 2, "b": 3})");
  EXPECT_EQ(store->get("a"), Json(1));
  EXPECT_EQ(store->get("b"), std::nullopt);
  // The next save writes what the store holds, not what appeared on disk meanwhile.
  ASSERT_EQ(store->save(), std::nullopt);
  // The "b" written from outside is lost: saving does not merge with the disk.
  EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");
}

TEST_F(StoreTest, FileLayout) {
  fs::path path = dir_ / "layout.json";
  auto store = make_store(path);
  ASSERT_EQ(store->save(), std::nullopt);
  // A store that holds no keys still writes a file when asked to save.
  EXPECT_EQ(read_file(path), "{}");

  // Keys are given out of order on purpose: "config" before "another" and "x" before "width". The
  // file must list them sorted at each level, keep the accented letter as raw UTF-8 and escape
  // only the quotes and the control character.
  store->set("config", Json{{"windowState", {{"x", -1}, {"width", 5u}}},
                            {"flag", true},
                            {"text", "caf\xc3\xa9 \"q\" \x01"},
                            {"empty", Json::object()},
                            {"list", {1, 2.5, Json::array()}}});
  store->set("another", nullptr);
  ASSERT_EQ(store->save(), std::nullopt);
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"another\": null,\n"
            "  \"config\": {\n"
            "    \"empty\": {},\n"
            "    \"flag\": true,\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      []\n"
            "    ],\n"
            "    \"text\": \"caf\xc3\xa9 \\\"q\\\" \\u0001\",\n"
            "    \"windowState\": {\n"
            "      \"width\": 5,\n"
            "      \"x\": -1\n"
            "    }\n"
            "  }\n"
            "}");
  // The text function must give the very bytes that a save writes, with no newline at the end.
  EXPECT_EQ(store_file_text(store->entries()), read_file(path));
}

TEST_F(StoreTest, SaveWritesEveryKeyItHolds) {
  fs::path path = dir_ / "keys.json";
  write_file(path, R"({"other": {"kept": [1]}, "config": "old", "zzz": 0})");
  auto store = make_store(path);
  // Only this key changes; the two others were read at opening and must go out again with it.
  store->set("config", Json{{"new", true}});
  ASSERT_EQ(store->save(), std::nullopt);
  EXPECT_EQ(Json::parse(read_file(path)), (Json{{"other", {{"kept", {1}}}}, {"config", {{"new", true}}}, {"zzz", 0}}));
}

TEST_F(StoreTest, SaveCreatesMissingParentFolders) {
  fs::path path = dir_ / "a" / "b" / "c" / "s.json";
  auto store = make_store(path);
  store->set("k", "v");
  ASSERT_EQ(store->save(), std::nullopt);
  EXPECT_EQ(read_file(path), "{\n  \"k\": \"v\"\n}");
  EXPECT_EQ(store->write_count(), 1u);
}

TEST_F(StoreTest, SaveReportsAParentThatIsAFile) {
  write_file(dir_ / "plain", "not a folder");
  // Opening succeeds although a plain file stands where a folder is needed; the trouble only shows
  // at the save.
  auto store = make_store(dir_ / "plain" / "sub" / "s.json");
  store->set("k", 1);
  auto error = store->save();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  // Counts successful writes only.
  EXPECT_EQ(store->write_count(), 0u);
  EXPECT_EQ(read_file(dir_ / "plain"), "not a folder");
  // The value stays in memory.
  EXPECT_EQ(store->get("k"), Json(1));
}

// Lowers the file-size limit so a write stops part way, as on a full disk.
class FileSizeLimit {
 public:
  // The limit and the signal setting apply to the whole process, so an object of this class should
  // live only as long as the one write it is meant to stop.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
    // store can report.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered; the hard one stays, so the destructor may raise the soft one
    // again.
    lowered.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    // The limit goes back up before the signal gets its old handling, so there is no moment with a
    // low limit and a deadly signal.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
  bool ok_ = false;
};

TEST_F(StoreTest, AnInterruptedWriteKeepsTheOldFileWhole) {
  fs::path path = dir_ / "desktop-config.json";
  auto store = make_store(path);
  store->set("config", Json{{"version", "old"}});
  ASSERT_EQ(store->save(), std::nullopt);
  const std::string old_text = read_file(path);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  // 64 KiB against a limit of 4096 bytes: the write has to stop early.
  store->set("config", Json{{"version", std::string(64 * 1024, 'n')}});
  std::optional<std::string> error;
  {
    // The inner scope lifts the limit before the checks, so neither the test's own output nor the
    // later save runs into it.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    error = store->save();
  }
  ASSERT_TRUE(error.has_value()) << "the write should have hit the size limit";
  EXPECT_EQ(read_file(path), old_text);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The same inode shows that the name still points at the original file and not at a new one with
  // equal text.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // No half-written temporary file is left beside it.
  EXPECT_EQ(folder_entries(dir_), std::set<std::string>{"desktop-config.json"});
  EXPECT_EQ(store->write_count(), 1u);

  // Once writing works again, the record held in memory goes out whole.
  ASSERT_EQ(store->save(), std::nullopt);
  // The failed save did not drop the new value: it is written without another set().
  EXPECT_EQ(Json::parse(read_file(path))["config"]["version"], std::string(64 * 1024, 'n'));
  EXPECT_EQ(store->write_count(), 2u);
}

TEST_F(StoreTest, OpeningRemovesTheTemporariesOfKilledWritesAndNothingElse) {
  fs::path path = dir_ / "desktop-config.json";
  {
    // This store is gone before others open the same path.
    auto store = make_store(path);
    store->set("config", Json{{"version", "old"}});
    ASSERT_EQ(store->save(), std::nullopt);
  }
  const std::string old_text = read_file(path);
  // A real leftover: a save killed halfway through writing its temporary file.
  ASSERT_TRUE(zephyn_test::killed_while_writing([&] {
    auto store = make_store(path);
    store->set("config", Json{{"version", std::string(64 * 1024, 'n')}});
    (void)store->save();
  }));
  ASSERT_EQ(folder_entries(dir_).size(), 2u) << "the file and the temporary";

  // Names and kinds that are not such leftovers stay.
  fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  write_file(outside / "mine.txt", "the user's");
  // Each name misses the pattern of file name, dot and six letters or digits by one point: "bak",
  // "12345" and "1234567" have the wrong length, "ab-cd1" contains a dash, and the last two belong
  // to other file names.
  const std::set<std::string> kept = {"desktop-config.json.bak", "desktop-config.json.1234567",
                                      "desktop-config.json.12345", "desktop-config.json.ab-cd1",
                                      "xdesktop-config.json.AbCd12", "other.json.AbCd12"};
  for (const auto& name : kept) write_file(dir_ / name, "the user's");
  // "Folder" and "Link01" do fit the six-character pattern, so these two stay only because of
  // their kind: a folder and a symlink are not regular files.
  fs::create_directory(dir_ / "desktop-config.json.Folder");
  fs::create_symlink(outside / "mine.txt", dir_ / "desktop-config.json.Link01");

  auto store = make_store(path);
  std::set<std::string> expected = kept;
  expected.insert({"desktop-config.json", "outside", "desktop-config.json.Folder", "desktop-config.json.Link01"});
  EXPECT_EQ(folder_entries(dir_), expected);
  EXPECT_EQ(read_file(path), old_text);
  // The link's target must be untouched as well.
  EXPECT_EQ(read_file(outside / "mine.txt"), "the user's");
  EXPECT_EQ(store->get("config"), Json({{"version", "old"}}));
}

TEST_F(StoreTest, SaveReplacesTheFileRatherThanRewritingIt) {
  fs::path path = dir_ / "s.json";
  write_file(path, R"({"a": 1})");
  // A second name for the same inode. Rewriting the file in place would show 2 under both names;
  // putting a new file in its place changes only s.json.
  fs::create_hard_link(path, dir_ / "reader-view.json");
  auto store = make_store(path);
  store->set("a", 2);
  ASSERT_EQ(store->save(), std::nullopt);
  // A reader holding the old file still sees it whole; the name now points at the new one.
  EXPECT_EQ(read_file(dir_ / "reader-view.json"), R"({"a": 1})");
  EXPECT_EQ(read_file(path), "{\n  \"a\": 2\n}");
}

TEST_F(StoreTest, SetAnnouncesTheChange) {
  fs::path path = dir_ / "s.json";
  // The id 42 must come back as resourceId in the event.
  auto store = make_store(path, 42);
  store->set("config", Json{{"b", 2}, {"a", {1, "x"}}});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "store://change");
  Json payload = Json::parse(events_[0].payload);
  EXPECT_EQ(payload, (Json{{"path", path.string()},
                           {"resourceId", 42},
                           {"key", "config"},
                           {"value", {{"a", {1, "x"}}, {"b", 2}}},
                           {"exists", true}}));
  // The exact text matters too: sorted keys and no spaces. The path is pasted in as it is, so the
  // temporary folder's name must need no JSON escaping.
  EXPECT_EQ(events_[0].payload, R"({"exists":true,"key":"config","path":")" + path.string() +
                                    R"(","resourceId":42,"value":{"a":[1,"x"],"b":2}})");
  // Null is a value like any other, so exists stays true.
  store->set("other", nullptr);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(Json::parse(events_[1].payload)["value"], nullptr);
  EXPECT_EQ(Json::parse(events_[1].payload)["exists"], true);
  // Announcing does not write.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, SetReplacesTheValue) {
  auto store = make_store(dir_ / "s.json");
  store->set("k", Json{{"a", 1}, {"b", 2}});
  // The new object takes the old one's place entirely; "a" and "b" are not merged in.
  store->set("k", Json{{"c", 3}});
  EXPECT_EQ(store->get("k"), (Json{{"c", 3}}));
  EXPECT_EQ(store->get("missing"), std::nullopt);
}

TEST_F(StoreTest, PutArmsTheAutoSave) {
  fs::path path = dir_ / "s.json";
  auto store = make_store(path);
  EXPECT_FALSE(store->autosave_pending());
  store->set("k", 1);
  ASSERT_EQ(timer_.armed().size(), 1u);
  EXPECT_EQ(timer_.armed()[0].delay, 100ms);
  EXPECT_TRUE(store->autosave_pending());
  EXPECT_FALSE(fs::exists(path));

  // Runs the store's own task, which must save and clear the pending state without any call from
  // the test.
  timer_.fire_pending();
  EXPECT_EQ(store->write_count(), 1u);
  EXPECT_FALSE(store->autosave_pending());
  EXPECT_EQ(read_file(path), "{\n  \"k\": 1\n}");
}

TEST_F(StoreTest, PutsDebounceIntoOneWrite) {
  fs::path path = dir_ / "s.json";
  auto store = make_store(path);
  store->set("k", 1);
  store->set("k", 2);
  store->set("j", 3);
  // Each put re-arms: only the last timer is live.
  EXPECT_EQ(timer_.armed().size(), 3u);
  // Three puts arm three timers, and the second and third put each cancel the one before.
  EXPECT_EQ(timer_.pending(), 1u);
  timer_.fire_all_even_cancelled();
  // All three tasks ran, two of them cancelled, yet there is one write. It carries the last value
  // of "k" and also "j".
  EXPECT_EQ(store->write_count(), 1u);
  EXPECT_EQ(Json::parse(read_file(path)), (Json{{"k", 2}, {"j", 3}}));
}

TEST_F(StoreTest, SaveCancelsThePendingAutoSave) {
  fs::path path = dir_ / "s.json";
  auto store = make_store(path);
  store->set("k", 1);
  // The explicit save covers the change, so the timer armed by set() has no purpose left.
  ASSERT_EQ(store->save(), std::nullopt);
  EXPECT_EQ(timer_.pending(), 0u);
  EXPECT_FALSE(store->autosave_pending());
  // Even a timer whose cancel came too late finds nothing left to do.
  timer_.fire_all_even_cancelled();
  EXPECT_EQ(store->write_count(), 1u);
}

TEST_F(StoreTest, ATimerFiringAfterTheStoreIsGoneDoesNothing) {
  fs::path path = dir_ / "s.json";
  auto store = make_store(path);
  store->set("k", 1);
  // Destroying the store cancels its timer but does not write the unsaved value; a caller who
  // wants it kept must save first.
  store.reset();
  EXPECT_EQ(timer_.pending(), 0u);
  timer_.fire_all_even_cancelled();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, AutoSaveOnTheRuntime) {
  Runtime runtime(2);
  std::mutex mutex;
  std::condition_variable fired;
  bool done = false;
  // The real timer is wrapped so that the test learns when the task has finished. Cancel can be
  // passed straight through because the wrapper returns the runtime's own ids.
  StoreTimer real = runtime_timer(runtime);
  StoreTimer observed;
  observed.cancel = real.cancel;
  observed.arm = [&](std::chrono::milliseconds delay, std::function<void()> task) {
    // The task is copied because it runs long after arm has returned. The signal comes after it,
    // so the write is complete when the test wakes.
    return real.arm(delay, [&, task] {
      task();
      std::lock_guard lock(mutex);
      done = true;
      fired.notify_all();
    });
  };
  fs::path path = dir_ / "s.json";
  // Declared after the runtime and so destroyed before it, which leaves a living runtime for the
  // store's cancel. The null in place of an emit function means that set() announces to nobody.
  Store store(path, 1, 10ms, nullptr, observed);
  store.set("k", "v");
  std::unique_lock lock(mutex);
  // The condition also covers a timer that fired before the wait began.
  ASSERT_TRUE(fired.wait_for(lock, 10s, [&] { return done; }));
  EXPECT_EQ(store.write_count(), 1u);
  EXPECT_EQ(read_file(path), "{\n  \"k\": \"v\"\n}");
}

TEST_F(StoreTest, SaveOnTheRuntimeCancelsItsTimer) {
  Runtime runtime(2);
  fs::path path = dir_ / "s.json";
  // A long delay: a timer that were not cancelled would still be pending in the runtime.
  StoreTimer real = runtime_timer(runtime);
  std::vector<std::uint64_t> ids;
  StoreTimer observed;
  observed.cancel = real.cancel;
  observed.arm = [&](std::chrono::milliseconds delay, std::function<void()> task) {
    // Records the runtime's id so that the test can later ask the runtime about this very timer.
    ids.push_back(real.arm(delay, std::move(task)));
    return ids.back();
  };
  Store store(path, 1, 1h, nullptr, observed);
  store.set("k", 1);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(store.save(), std::nullopt);
  // The runtime answers false for a timer it no longer holds. With a delay of one hour it cannot
  // have fired by itself, so save() must have cancelled it.
  EXPECT_FALSE(runtime.cancel(ids[0])) << "save() left the auto-save armed";
  EXPECT_EQ(store.write_count(), 1u);
}

class StorePluginTest : public StoreTest {
 protected:
  // Gives each store the fixture's event list and manual timer; error may be left null.
  std::shared_ptr<Store> open(StorePlugin& plugin, const fs::path& path, std::string* error = nullptr) {
    return plugin.open(path, 100ms, recorder(), timer_.timer(), error);
  }
};

TEST_F(StorePluginTest, OneInstancePerResolvedPath) {
  StorePlugin plugin;
  EXPECT_EQ(plugin.name(), "store");
  write_file(dir_ / "s.json", R"({"a": 1})");
  auto first = open(plugin, dir_ / "s.json");
  ASSERT_TRUE(first);
  // Left unsaved: the file still says 1, so reading 2 below can only come from the shared
  // instance.
  first->set("a", 2);
  // The folder "sub" does not exist, so the path has to be tidied without relying on the disk.
  auto again = open(plugin, dir_ / "sub" / ".." / "." / "s.json");
  EXPECT_EQ(again, first);
  // Reused, so the file is not read again.
  EXPECT_EQ(again->get("a"), Json(2));
  auto other = open(plugin, dir_ / "t.json");
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_NE(other->resource_id(), first->resource_id());
}

TEST_F(StorePluginTest, RefusesAPathThatIsNotResolved) {
  StorePlugin plugin;
  std::string error;
  // A relative path gives a null store and a reason in the error text.
  EXPECT_EQ(open(plugin, "desktop-config.json", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(StorePluginTest, SaveAllWritesEveryOpenStoreOnce) {
  StorePlugin plugin;
  // Both stores share the fixture's timer, so after the two puts there are two pending auto-saves.
  auto a = open(plugin, dir_ / "a.json");
  auto b = open(plugin, dir_ / "nested" / "b.json");
  a->set("x", 1);
  b->set("y", 2);
  // Must save each store and cancel its auto-save, creating the folder for the nested one.
  plugin.save_all();
  EXPECT_EQ(a->write_count(), 1u);
  EXPECT_EQ(b->write_count(), 1u);
  EXPECT_EQ(timer_.pending(), 0u);
  EXPECT_EQ(read_file(dir_ / "a.json"), "{\n  \"x\": 1\n}");
  EXPECT_EQ(read_file(dir_ / "nested" / "b.json"), "{\n  \"y\": 2\n}");
}

}  // namespace
}  // namespace trellis
