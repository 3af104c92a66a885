// The own commands' conventions: state first, then arguments, the first failure answers
// and nothing of the body runs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/config_state.h"
#include "gaming/throttle.h"
#include "shell/router.h"
#include "shell/startup_log.h"
#include "updater/updater_state.h"
#include "zephyn/manifest.h"

namespace zephyn {
namespace {

using trellis::Json;

// With ok set, body is the result as JSON text, such as "null" or "false"; otherwise it is a plain
// error text.
struct Answer {
  bool ok = false;
  std::string body;
};

// Calls command_router directly, without the key, page and grant checks that Channel goes through
// further down.
struct Harness {
  // No state is managed at this point. A test that needs ConfigState or GamingState has to manage
  // it before call(), or the command answers its state error.
  std::unique_ptr<trellis::App> app = trellis::App::headless(build_app_context({}));
  // An empty result means that nobody answered, which is different from an answer with ok false.
  std::optional<Answer> call(const std::string& name, Json args, bool* known = nullptr) {
    // Shared with the callback, so an answer that came after the return would still write to live
    // memory. Only an answer given before command_router returns is seen by the caller.
    auto answer = std::make_shared<std::optional<Answer>>();
    trellis::Invoke invoke(app.get(), name, std::move(args), "main",
                           [answer](bool ok, std::string body) { *answer = Answer{ok, std::move(body)}; });
    // The return value tells whether the router knew the name; it says nothing about success.
    bool handled = command_router(invoke);
    if (known) *known = handled;
    return *answer;
  }
};

// The tests compare the whole text, so a changed word or backtick in the router fails them. For
// maximise the field is `config`.
std::string state_text(const std::string& field, const std::string& command) {
  return "state not managed for field `" + field + "` on command `" + command +
         "`. You must call `.manage()` before using this command";
}

// Joins the parts in the order key, command, description; for a missing idle the text starts with
// "invalid args `idle` for command `set_ui_idle`: ".
std::string args_text(const std::string& key, const std::string& command, const std::string& description) {
  return "invalid args `" + key + "` for command `" + command + "`: " + description;
}

// Compares only the first 14 entries, so commands may be appended to the table, but inserting or
// moving one among these fails.
TEST(Router, TableHoldsTheOwnCommandsInOrder) {
  std::vector<std::string> names;
  for (const Command& c : command_table()) names.emplace_back(c.name);
  std::vector<std::string> shell = {"minimise",        "maximise",           "close_window",
                                    "reload_client",   "get_versions",       "is_wayland",
                                    "set_ui_idle",     "get_gaming_throttle", "get_desktop_config",
                                    "set_desktop_config", "get_autostart",   "set_autostart",
                                    "open_logs_folder", "set_badge_count"};
  // Has to stop the test: with a shorter table the end iterator below would lie past the end of
  // names.
  ASSERT_GE(names.size(), shell.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(shell.size())), shell);
}

// Valid and missing arguments have to give the same text, which shows that state is looked up
// before any argument is read.
TEST(Router, MissingStateAnswersTheStateErrorWhateverTheArguments) {
  struct Case {
    const char* command;
    // The name used in the error text, which differs between commands: maximise reports `config`,
    // set_desktop_config reports `state`.
    const char* field;
    Json args;
  };
  const Case cases[] = {
      {"maximise", "config", Json::object()},
      {"set_ui_idle", "gaming", {{"idle", true}}},
      {"set_ui_idle", "gaming", Json::object()},  // the state is read before the argument
      {"get_gaming_throttle", "gaming", Json::object()},
      {"get_desktop_config", "state", Json::object()},
      {"set_desktop_config", "state", {{"patch", Json::object()}}},
      {"set_desktop_config", "state", Json::object()},
      {"open_logs_folder", "logs", Json::object()},
  };
  for (const Case& c : cases) {
    // A new app for each row with nothing managed, so the first state lookup is the one that
    // fails.
    Harness h;
    auto answer = h.call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    EXPECT_EQ(answer->body, state_text(c.field, c.command)) << c.command << " " << c.args.dump();
  }
}

// Both states are managed before each call, so the failure can only come from the argument.
TEST(Router, UnreadableArgumentsAnswerTheArgumentErrorAndChangeNothing) {
  struct Case {
    const char* command;
    Json args;
    const char* key;
    std::string description;
  };
  // No value is converted to fit: 1 is not a boolean, "5" and 3.5 are not integers. The two large
  // counts lie one step outside the i32 range of -2147483648 to 2147483647, and a silent narrowing
  // would wrap them to the opposite end.
  const Case cases[] = {
      {"set_ui_idle", Json::object(), "idle", "command set_ui_idle missing required key idle"},
      {"set_ui_idle", {{"idle", "yes"}}, "idle", "invalid type: string \"yes\", expected a boolean"},
      {"set_ui_idle", {{"idle", nullptr}}, "idle", "invalid type: null, expected a boolean"},
      {"set_desktop_config", Json::object(), "patch", "command set_desktop_config missing required key patch"},
      {"set_autostart", Json::object(), "value", "command set_autostart missing required key value"},
      {"set_autostart", {{"value", 1}}, "value", "invalid type: integer `1`, expected a boolean"},
      {"set_badge_count", Json::object(), "count", "command set_badge_count missing required key count"},
      {"set_badge_count", {{"count", 3.5}}, "count", "invalid type: floating point `3.5`, expected i32"},
      {"set_badge_count", {{"count", 2147483648LL}}, "count", "invalid type: integer `2147483648`, expected i32"},
      {"set_badge_count", {{"count", -2147483649LL}}, "count", "invalid type: integer `-2147483649`, expected i32"},
      {"set_badge_count", {{"count", "5"}}, "count", "invalid type: string \"5\", expected i32"},
  };
  for (const Case& c : cases) {
    Harness h;
    // Kept outside the app as the reference that the stored configuration is compared with after
    // the call.
    DesktopConfig before;
    before.firstLaunch = false;
    h.app->state().manage(std::make_shared<ConfigState>(before));
    auto gaming = std::make_shared<GamingState>(true);
    // Set to true so that a body running with a defaulted false would be noticed. The test keeps
    // its own pointer to the object to read it after the call.
    gaming->uiIdle = true;
    h.app->state().manage(gaming);
    auto answer = h.call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->body, args_text(c.key, c.command, c.description)) << c.args.dump();
    EXPECT_TRUE(read_config(*h.app->try_state<ConfigState>()) == before);
    EXPECT_TRUE(gaming->uiIdle);
    // Nothing here sets the rate, so 60 is the value from construction, and a changed one means
    // that the command's body ran.
    EXPECT_EQ(gaming->frameRate, 60u);
  }
}

// The accepted side of the i32 limits whose outer neighbours are refused above.
TEST(Router, IntegerBoundsOfTheBadgeCountAreAccepted) {
  // No main window: the count is read and the command answers null without effect.
  for (long long count : {-2147483648LL, 0LL, 2147483647LL}) {
    // No state is managed and the calls still succeed, so this command depends on none.
    Harness h;
    auto answer = h.call("set_badge_count", {{"count", count}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << count;
    EXPECT_EQ(answer->body, "null");
  }
}

TEST(Router, CommandsWithoutTheMainWindowAnswerTheirFallbacks) {
  Harness h;
  // Needed by maximise, which would otherwise answer its state error before it got as far as
  // looking for a window.
  h.app->state().manage(std::make_shared<ConfigState>(DesktopConfig{}));
  for (const char* name : {"minimise", "close_window", "reload_client"}) {
    auto answer = h.call(name, Json::object());
    ASSERT_TRUE(answer) << name;
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->body, "null") << name;
  }
  auto maximise = h.call("maximise", Json::object());
  ASSERT_TRUE(maximise);
  // maximise answers a boolean where the others answer null; without a window it is false, and the
  // stored configuration must agree.
  EXPECT_EQ(maximise->body, "false");
  EXPECT_FALSE(read_config(*h.app->try_state<ConfigState>()).windowState.isMaximised);
}

TEST(Router, UnknownNamesAreLeftToThePlatform) {
  Harness h;
  // Starts as true so that a flag left untouched would fail the check.
  bool known = true;
  // Names match by exact case, so the capital M makes this a different command from "minimise".
  auto answer = h.call("Minimise", Json::object(), &known);
  EXPECT_FALSE(known);
  // An unknown name must stay unanswered by the router, because whoever handles it next has to
  // give the answer.
  EXPECT_FALSE(answer);
}

TEST(Router, VersionsAreCompactWithKeysInByteOrder) {
  Harness h;
  auto answer = h.call("get_versions", Json::object());
  ASSERT_TRUE(answer);
  // Compared as text, so a space after a colon or another key order fails although the JSON would
  // mean the same.
  EXPECT_EQ(answer->body,
            R"({"chrome":"webview","desktop":"1.6.0-zephyn.4","electron":"trellis","node":"","trellis":"1.0.0"})");
}

}  // namespace
}  // namespace zephyn

namespace zephyn {
namespace {

// The platform's side of the channel, before the router: key, locality, grants.
struct Channel {
  // command_router is installed in the app here, so a message has to pass the app's own checks
  // before it gets there.
  std::unique_ptr<trellis::App> app = trellis::App::headless(build_app_context({}), command_router);
  // The two parts are separate: a message can be accepted and still be answered with an error,
  // while one that is not accepted gets no answer.
  struct Result {
    bool accepted = false;
    std::optional<Answer> answer;
  };
  Result send(trellis::Json message, const std::string& page) { return send_text(message.dump(), page); }
  // Takes raw text because some tests send bodies that no Json value could produce, such as cut or
  // badly encoded ones.
  Result send_text(const std::string& body, const std::string& page) {
    trellis::CallOrigin origin;
    origin.window_label = origin.webview_label = "main";
    // The page has to parse, since the result is read without a check.
    origin.url = *trellis::Url::parse(page);
    // Locality is worked out from the app's frontend and the page address, so a test chooses it
    // only through the page it passes.
    origin.local = trellis::is_local_page(app->manifest().frontend, origin.url);
    auto answer = std::make_shared<std::optional<Answer>>();
    Result r;
    r.accepted = app->handle_message(body, origin,
                                     [answer](bool ok, std::string body) { *answer = Answer{ok, std::move(body)}; });
    r.answer = *answer;
    return r;
  }
  // The key is read from this Channel's app, so the message belongs to the same Channel that built
  // it.
  trellis::Json keyed(const std::string& cmd, trellis::Json args = trellis::Json::object()) {
    return {{"key", app->command_key()}, {"cmd", cmd}, {"args", std::move(args)}};
  }
};

TEST(Channel, MessagesWithoutTheKeyGetNoAnswer) {
  Channel c;
  // A local page, so only the key can be the reason for the silence: it is missing, wrong, not a
  // string, or the message is not an object at all.
  const std::string page = chat_origin() + "/";
  for (trellis::Json message : {trellis::Json{{"cmd", "get_versions"}},
                                trellis::Json{{"key", "wrong"}, {"cmd", "get_versions"}},
                                trellis::Json{{"key", 5}, {"cmd", "get_versions"}}, trellis::Json::array()}) {
    auto r = c.send(message, page);
    EXPECT_FALSE(r.accepted) << message.dump();
    EXPECT_FALSE(r.answer) << message.dump();
  }
}

// An own command needs a local page and a platform command needs a grant as well:
// "plugin:window|minimize" is refused even from the local page, while "plugin:app|version" is
// answered there and refused elsewhere.
TEST(Channel, OwnCommandsOnlyFromLocalPagesAndPlatformCommandsByGrant) {
  Channel c;
  const std::string local = chat_origin() + "/some/path?q=1";
  const std::string other = "https://elsewhere.example/";
  struct Case {
    std::string cmd;
    std::string page;
    bool ok;
    std::string body;
  };
  // The two error texts are distinct: a name nobody has is "not found", a known one that this page
  // may not call is "not allowed by ACL".
  const Case cases[] = {
      {"get_versions", local, true,
       R"({"chrome":"webview","desktop":"1.6.0-zephyn.4","electron":"trellis","node":"","trellis":"1.0.0"})"},
      {"get_versions", other, false, "Command get_versions not allowed by ACL"},
      {"nope", local, false, "Command nope not found"},
      {"plugin:window|minimize", local, false, "Command plugin:window|minimize not allowed by ACL"},
      {"plugin:app|version", local, true, "\"1.6.0-zephyn.4\""},
      {"plugin:app|version", other, false, "Command plugin:app|version not allowed by ACL"},
      {"plugin:store|keys", local, false, "Command plugin:store|keys not found"},
  };
  for (const Case& k : cases) {
    auto r = c.send(c.keyed(k.cmd), k.page);
    // The key is right in each row, so even a refusal has to arrive as an answer and not as a
    // dropped message.
    ASSERT_TRUE(r.accepted);
    ASSERT_TRUE(r.answer) << k.cmd;
    EXPECT_EQ(r.answer->ok, k.ok) << k.cmd << " from " << k.page;
    EXPECT_EQ(r.answer->body, k.body) << k.cmd << " from " << k.page;
  }
}

TEST(Channel, UnexpectedArgumentsAreAnsweredNotFatal) {
  Channel c;
  // An error about the argument shows that the call got past the grant check. The text names only
  // the part after the bar, `is_maximized`.
  auto r = c.send(c.keyed("plugin:window|is_maximized", {{"label", 1}}), chat_origin() + "/");
  ASSERT_TRUE(r.answer);
  EXPECT_FALSE(r.answer->ok);
  EXPECT_EQ(r.answer->body,
            "invalid args `label` for command `is_maximized`: invalid type: integer `1`, expected a string");
}

TEST(Channel, EveryMessageWithTheKeyIsAnsweredHoweverItIsBroken) {
  Channel c;
  const std::string page = chat_origin() + "/";
  // Left open after "payload": so that a row can add any value and then "}}", which closes args
  // and the message. The key is pasted in without escaping. "cut short" adds nothing, so the text
  // ends where a value is due.
  const std::string head = R"({"key":")" + c.app->command_key() + R"(","cmd":"plugin:event|emit","args":{"event":"x","payload":)";
  // deep(2) gives "[[]]", which is well formed, so only the depth can be the fault.
  auto deep = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string body;
    // Empty where the rest of the text is not pinned; then only the prefix "invalid message: " is
    // checked.
    std::string answer;  // an error text
  };
  // The payload alone is over the limit of 128 at 129 levels; the depth of 300000 could exhaust
  // the stack of a parser that recurses without a limit. The NUL is added as a one-character
  // string because inside a C string literal it would end the text early.
  const Case cases[] = {
      {"payload 129 deep", head + deep(129) + "}}", "invalid message: JSON nested deeper than 128 levels"},
      {"payload 300000 deep", head + deep(300000) + "}}", "invalid message: JSON nested deeper than 128 levels"},
      {"cut short", head, ""},
      {"invalid UTF-8", head + "\"\xff\"}}", ""},
      {"JSON, NUL, garbage", head + "1}}" + std::string(1, '\0') + "x", "invalid message: a NUL byte in JSON text"},
      {"no command name", R"({"key":")" + c.app->command_key() + R"("})", "invalid message: no command name"},
  };
  for (const Case& k : cases) {
    auto r = c.send_text(k.body, page);
    EXPECT_TRUE(r.accepted) << k.name;
    ASSERT_TRUE(r.answer) << k.name;
    EXPECT_FALSE(r.answer->ok) << k.name;
    if (!k.answer.empty()) {
      EXPECT_EQ(r.answer->body, k.answer) << k.name;
    } else {
      EXPECT_TRUE(r.answer->body.starts_with("invalid message: ")) << k.name << ": " << r.answer->body;
    }
  }
  // The same without the key: dropped, unanswered.
  for (const std::string& body : {R"({"cmd":"get_versions","args":)" + deep(300000) + "}", std::string("[1,")}) {
    auto r = c.send_text(body, page);
    EXPECT_FALSE(r.accepted);
    EXPECT_FALSE(r.answer);
  }
}

TEST(Channel, LoneSurrogatesArriveAsReplacementCharacters) {
  Channel c;
  std::string payload;
  // The listener receives JSON text, so the expected payload includes its quotes.
  c.app->listen("x", [&](const std::string& json) { payload = json; });
  const std::string body = R"({"key":")" + c.app->command_key() +
                           R"(","cmd":"plugin:event|emit","args":{"event":"x","payload":"a\ud800"}})";
  auto r = c.send_text(body, chat_origin() + "/");
  ASSERT_TRUE(r.answer);
  EXPECT_TRUE(r.answer->ok) << r.answer->body;
  EXPECT_EQ(payload, "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace zephyn
