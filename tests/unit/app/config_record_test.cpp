// The settings record: reading from JSON values, the compact text and the value form.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/desktop_config.h"

namespace zephyn {
namespace {

using trellis::Json;

// Checks how a DesktopConfig is read from a Json value and written back as compact text or as a
// Json value. Inputs are made by editing a default object or window state and then go to
// desktop_config_from_json or window_state_from_json. The result is compared with a record built
// in code, or with the full error text. The writer tests compare literal text and feed the output
// back to the reader, so the two directions hold each other in place. The tests share constants
// and helpers but no changing state.
const char* const kDefaultObject = R"({
  "firstLaunch": true, "customFrame": true, "minimiseToTray": true, "startMinimisedToTray": false,
  "spellchecker": true, "hardwareAcceleration": true, "gamingMode": true,
  "lastLaunchedDesktopVersion": "",
  "windowState": {"x": 0, "y": 0, "width": 0, "height": 0, "isMaximised": false}})";

// The default object with members replaced (value text, parsed) or removed (null text).
std::string object_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  // Parsed afresh on each call, so the edits for one case cannot leak into the next.
  Json value = Json::parse(kDefaultObject);
  // Changes apply in the order given, so a later entry for the same key wins. A key that the
  // default object lacks, such as "zzz", is added.
  for (const auto& [key, text] : changes) {
    if (text) {
      // The text must itself be JSON, so a string value needs its own quotes: R"("1.5.2")" is a
      // string, while 1.5.2 would not parse. The text "null" stores a JSON null, which the reader
      // reports as a wrong type.
      value[key] = Json::parse(*text);
    } else {
      // Removing the member leads to a "missing field" error, a different path from a member that
      // is present and null.
      value.erase(key);
    }
  }
  // The dump writes keys in sorted order, so the order of entries in changes has no effect on what
  // the reader sees.
  return value.dump();
}

// Must stay equal to the windowState inside kDefaultObject: window_with puts an edited copy of
// this in its place, and the "depth" case still expects the default record.
const char* const kDefaultWindow = R"({"x": 0, "y": 0, "width": 0, "height": 0, "isMaximised": false})";

// The default window state with one member's value replaced (or added).
Json window_value_with(const std::string& key, const std::string& text) {
  Json w = Json::parse(kDefaultWindow);
  // A known key is replaced and an unknown one is added, which is how the extra-key case gets its
  // "depth" member.
  w[key] = Json::parse(text);
  return w;
}

// The edited window is dumped to text because object_with takes value text and parses it again.
// For example, ("x", "2147483648") yields the default object with just windowState.x changed.
std::string window_with(const std::string& key, const std::string& text) {
  return object_with({{"windowState", window_value_with(key, text).dump()}});
}

// The array form is positional and follows the declaration order of the members, not the sorted
// key order: the fourth entry, false, is startMinimisedToTray, and the last is the window as x, y,
// width, height, isMaximised.
const char* const kDefaultArray = R"([true, true, true, false, true, true, true, "", [0, 0, 0, 0, false]])";

// Differs from the default in each member, so a member that is dropped and left at its default
// makes the comparison fail.
DesktopConfig changed_record() {
  DesktopConfig c;
  c.firstLaunch = false;
  c.customFrame = false;
  c.minimiseToTray = false;
  c.startMinimisedToTray = true;
  c.spellchecker = false;
  c.hardwareAcceleration = false;
  c.gamingMode = false;
  c.lastLaunchedDesktopVersion = "1.5.2";
  // The order is x, y, width, height, isMaximised. A negative x needs signed handling, and
  // 4294967295, the largest 32-bit unsigned value, does not fit a signed 32-bit integer.
  c.windowState = {-5, 7, 4294967295u, 10, true};
  return c;
}

// The other members keep their defaults, so a mismatch in a case that uses this points at the
// window state.
DesktopConfig with_window(WindowState w) {
  DesktopConfig c;
  c.windowState = w;
  return c;
}

// One input with its expected outcome. The two outcomes exclude each other: when record is set the
// error text is not compared, and when it is empty the error must match in full.
struct ReaderCase {
  std::string name;
  std::string json;
  std::optional<DesktopConfig> record;  // none: the read fails with `error`
  // Left empty in the accepted cases, where nothing reads it.
  std::string error;
};

// Spells out which error wins. In objects, members are read in sorted key order and the first bad
// value is reported; missing keys come after that, in declaration order. So with customFrame "a"
// and firstLaunch "b" the error names "a", but with windowState and firstLaunch both absent it
// names firstLaunch. In arrays, a bad element is reported before a wrong length: [true, true,
// null] fails on the null, not on having 3 elements.
std::vector<ReaderCase> reader_cases() {
  // Cases that expect def rely on the member initialisers of DesktopConfig agreeing with
  // kDefaultObject and kDefaultArray. Changing a default means changing those texts too.
  const DesktopConfig def;
  std::vector<ReaderCase> cases = {
      // Object form.
      {"default object", kDefaultObject, def, ""},
      {"changed object",
       object_with({{"firstLaunch", "false"},
                    {"customFrame", "false"},
                    {"minimiseToTray", "false"},
                    {"startMinimisedToTray", "true"},
                    {"spellchecker", "false"},
                    {"hardwareAcceleration", "false"},
                    {"gamingMode", "false"},
                    {"lastLaunchedDesktopVersion", R"("1.5.2")"},
                    {"windowState", R"({"x": -5, "y": 7, "width": 4294967295, "height": 10, "isMaximised": true})"}}),
       changed_record(), ""},
      {"extra keys are skipped unread",
       object_with({{"aaa", "null"}, {"zzz", R"({"deep": [1, 2]})"}, {"Spellchecker", "5"}}), def, ""},
      {"extra keys inside windowState are skipped", window_with("depth", "\"x\""), def, ""},
      {"missing windowState", object_with({{"windowState", std::nullopt}}), std::nullopt,
       "missing field `windowState`"},
      {"first missing key in declaration order",
       object_with({{"windowState", std::nullopt}, {"firstLaunch", std::nullopt}}), std::nullopt,
       "missing field `firstLaunch`"},
      {"first missing key is not the first in key order",
       object_with({{"lastLaunchedDesktopVersion", std::nullopt}, {"gamingMode", std::nullopt}}), std::nullopt,
       "missing field `gamingMode`"},
      {"keys are case-sensitive", object_with({{"firstLaunch", std::nullopt}, {"FirstLaunch", "true"}}),
       std::nullopt, "missing field `firstLaunch`"},
      {"empty object", "{}", std::nullopt, "missing field `firstLaunch`"},
      {"windowState lacks isMaximised",
       object_with({{"windowState", R"({"x": 0, "y": 0, "width": 0, "height": 0})"}}), std::nullopt,
       "missing field `isMaximised`"},
      {"windowState lacks y and height", object_with({{"windowState", R"({"x": 0, "width": 0, "isMaximised": true})"}}),
       std::nullopt, "missing field `y`"},
      {"null text", object_with({{"lastLaunchedDesktopVersion", "null"}}), std::nullopt,
       "invalid type: null, expected a string"},
      {"integer text", object_with({{"lastLaunchedDesktopVersion", "5"}}), std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"null boolean", object_with({{"firstLaunch", "null"}}), std::nullopt, "invalid type: null, expected a boolean"},
      {"integer boolean", object_with({{"spellchecker", "0"}}), std::nullopt,
       "invalid type: integer `0`, expected a boolean"},
      {"float boolean", object_with({{"gamingMode", "1.0"}}), std::nullopt,
       "invalid type: floating point `1.0`, expected a boolean"},
      {"string boolean", object_with({{"customFrame", R"("true")"}}), std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {"array boolean", object_with({{"minimiseToTray", "[]"}}), std::nullopt,
       "invalid type: sequence, expected a boolean"},
      {"object boolean", object_with({{"hardwareAcceleration", "{}"}}), std::nullopt,
       "invalid type: map, expected a boolean"},
      {"boolean text", object_with({{"lastLaunchedDesktopVersion", "false"}}), std::nullopt,
       "invalid type: boolean `false`, expected a string"},
      {"isMaximised null", window_with("isMaximised", "null"), std::nullopt, "invalid type: null, expected a boolean"},
      {"members are read in key order, not declaration order",
       object_with({{"firstLaunch", R"("b")"}, {"customFrame", R"("a")"}}), std::nullopt,
       "invalid type: string \"a\", expected a boolean"},
      {"a bad member comes before a missing key",
       object_with({{"firstLaunch", std::nullopt}, {"windowState", "null"}}), std::nullopt,
       "invalid type: null, expected struct WindowState"},
      {"windowState of wrong type", object_with({{"windowState", R"("big")"}}), std::nullopt,
       "invalid type: string \"big\", expected struct WindowState"},
      {"windowState integer", object_with({{"windowState", "3"}}), std::nullopt,
       "invalid type: integer `3`, expected struct WindowState"},
      // Other top-level values.
      {"null record", "null", std::nullopt, "invalid type: null, expected struct DesktopConfig"},
      {"boolean record", "true", std::nullopt, "invalid type: boolean `true`, expected struct DesktopConfig"},
      {"integer record", "5", std::nullopt, "invalid type: integer `5`, expected struct DesktopConfig"},
      {"negative record", "-5", std::nullopt, "invalid type: integer `-5`, expected struct DesktopConfig"},
      {"float record", "1.0", std::nullopt, "invalid type: floating point `1.0`, expected struct DesktopConfig"},
      {"string record", R"("abc")", std::nullopt, "invalid type: string \"abc\", expected struct DesktopConfig"},
      // Array forms.
      {"default array", kDefaultArray, def, ""},
      {"array holding windowState as an object",
       R"([true, true, true, false, true, true, true, "", {"x": 0, "y": 0, "width": 0, "height": 0, "isMaximised": false}])",
       def, ""},
      {"object holding windowState as an array", object_with({{"windowState", "[1, -2, 3, 4, true]"}}),
       with_window({1, -2, 3, 4, true}), ""},
      {"array of 8", R"([true, true, true, false, true, true, true, ""])", std::nullopt,
       "invalid length 8, expected struct DesktopConfig with 9 elements"},
      {"empty array", "[]", std::nullopt, "invalid length 0, expected struct DesktopConfig with 9 elements"},
      {"array of 10", R"([true, true, true, false, true, true, true, "", [0, 0, 0, 0, false], 1])", std::nullopt,
       "invalid length 10, expected fewer elements in array"},
      {"array of 10, bad leading element first", R"([1, true, true, false, true, true, true, "", [0, 0, 0, 0, false], 1])",
       std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"array of 3, bad leading element first", R"([true, true, null])", std::nullopt,
       "invalid type: null, expected a boolean"},
      {"array with text of wrong type", R"([true, true, true, false, true, true, true, 7, [0, 0, 0, 0, false]])",
       std::nullopt, "invalid type: integer `7`, expected a string"},
      {"windowState array of 4", R"([true, true, true, false, true, true, true, "", [0, 0, 0, 0]])", std::nullopt,
       "invalid length 4, expected struct WindowState with 5 elements"},
      {"windowState empty array", object_with({{"windowState", "[]"}}), std::nullopt,
       "invalid length 0, expected struct WindowState with 5 elements"},
      {"windowState array of 6", object_with({{"windowState", "[0, 0, 0, 0, false, 0]"}}), std::nullopt,
       "invalid length 6, expected fewer elements in array"},
      {"windowState array with bad boolean", object_with({{"windowState", R"([-1, 0, 0, 0, "x"])"}}), std::nullopt,
       "invalid type: string \"x\", expected a boolean"},
      {"windowState array with bad width", object_with({{"windowState", "[0, 0, -1, 0, false]"}}), std::nullopt,
       "invalid value: integer `-1`, expected u32"},
  };
  return cases;
}

TEST(ConfigReader, Cases) {
  for (const auto& c : reader_cases()) {
    // The trace carries the input as well as the name, so a failing row can be reproduced from the
    // log alone.
    SCOPED_TRACE(c.name + ": " + c.json);
    // Starts with a marker so that a read which fails without setting the text shows up as
    // "untouched" in the comparison below.
    std::string error = "untouched";
    auto read = desktop_config_from_json(Json::parse(c.json), &error);
    if (c.record) {
      // An assertion that ends the test, because the next line dereferences the optional. The
      // remaining rows are then not run.
      ASSERT_TRUE(read.has_value()) << error;
      EXPECT_EQ(*read, *c.record);
    } else {
      ASSERT_FALSE(read.has_value());
      // The whole message is compared, including the quoting of the found value, so a change of
      // wording in the reader breaks these rows.
      EXPECT_EQ(error, c.error);
    }
  }
}

// The integer table, for each of the four members. The accepted columns hold the value read.
struct IntegerRow {
  const char* json;
  // The value expected for x and y, or none when they must refuse it. It is held in 64 bits and
  // narrowed in the test.
  std::optional<std::int64_t> as_i32;
  // The value expected for width and height. The two columns are independent: 2147483648 is
  // refused as i32 but accepted as u32, and -1 the other way round.
  std::optional<std::uint64_t> as_u32;
  // Empty in the rows that both columns accept, since no error text is built for them.
  const char* found;  // the value's description in the error
  // Whole numbers outside the member's range are range errors. Floating point numbers are type
  // errors even when their value is whole, as with 5.0.
  bool range;         // a range error ("invalid value"), else a type error
};

// The rows sit on both sides of each limit: 2147483647 and 2147483648 for the top of i32,
// -2147483648 and -2147483649 for its bottom, 4294967295 and 4294967296 for the top of u32, and 0
// and -1 for its bottom. The floating point rows also fix how the number is spelled in the
// message: 1e3 appears as 1000.0 and 1e-4 as 0.0001.
const IntegerRow kIntegerRows[] = {
    {"0", 0, 0u, "", false},
    {"2147483647", 2147483647, 2147483647u, "", false},
    {"2147483648", std::nullopt, 2147483648u, "integer `2147483648`", true},
    {"4294967295", std::nullopt, 4294967295u, "integer `4294967295`", true},
    {"4294967296", std::nullopt, std::nullopt, "integer `4294967296`", true},
    {"9223372036854775807", std::nullopt, std::nullopt, "integer `9223372036854775807`", true},
    {"18446744073709551615", std::nullopt, std::nullopt, "integer `18446744073709551615`", true},
    {"-1", -1, std::nullopt, "integer `-1`", true},
    {"-2147483648", -2147483648LL, std::nullopt, "integer `-2147483648`", true},
    {"-2147483649", std::nullopt, std::nullopt, "integer `-2147483649`", true},
    {"-9223372036854775808", std::nullopt, std::nullopt, "integer `-9223372036854775808`", true},
    {"5.0", std::nullopt, std::nullopt, "floating point `5.0`", false},
    {"1.0", std::nullopt, std::nullopt, "floating point `1.0`", false},
    {"1e3", std::nullopt, std::nullopt, "floating point `1000.0`", false},
    {"1.5", std::nullopt, std::nullopt, "floating point `1.5`", false},
    {"-0.5", std::nullopt, std::nullopt, "floating point `-0.5`", false},
    {"1e-4", std::nullopt, std::nullopt, "floating point `0.0001`", false},
    {"-0.0", std::nullopt, std::nullopt, "floating point `-0.0`", false},
    // Beyond 64 bits the parser holds a double.
    {"18446744073709551616", std::nullopt, std::nullopt, "floating point `18446744073709552000.0`", false},
    {"\"5\"", std::nullopt, std::nullopt, "string \"5\"", false},
    {"null", std::nullopt, std::nullopt, "null", false},
    {"true", std::nullopt, std::nullopt, "boolean `true`", false},
    {"[5]", std::nullopt, std::nullopt, "sequence", false},
    {"{\"x\": 5}", std::nullopt, std::nullopt, "map", false},
};

TEST(ConfigReader, IntegerTableForEveryMember) {
  // The flag picks the column of the table and the type name in the error: true for the i32
  // members, false for the u32 ones.
  const std::pair<const char*, bool> members[] = {{"x", true}, {"y", true}, {"width", false}, {"height", false}};
  for (const auto& [member, is_signed] : members) {
    for (const auto& row : kIntegerRows) {
      SCOPED_TRACE(std::string(member) + " = " + row.json);
      std::string error;
      // Calls the window reader directly, so the message is checked where it is made.
      // NestedErrorsPassThroughUnchanged covers the way out through the full record.
      auto read = window_state_from_json(window_value_with(member, row.json), &error);
      // The same row can go either way: "-1" is accepted for x and y and refused for width and
      // height.
      bool accepted = is_signed ? row.as_i32.has_value() : row.as_u32.has_value();
      if (accepted) {
        ASSERT_TRUE(read.has_value()) << error;
        // Starts from the default window, so the comparison also proves that reading one member
        // leaves the other four at their defaults.
        WindowState expected;
        std::string m = member;
        // The narrowing loses nothing, because the values in this column lie within the 32-bit
        // signed range. The same holds for the unsigned column below.
        if (m == "x") expected.x = static_cast<std::int32_t>(*row.as_i32);
        if (m == "y") expected.y = static_cast<std::int32_t>(*row.as_i32);
        if (m == "width") expected.width = static_cast<std::uint32_t>(*row.as_u32);
        if (m == "height") expected.height = static_cast<std::uint32_t>(*row.as_u32);
        EXPECT_EQ(*read, expected);
      } else {
        ASSERT_FALSE(read.has_value());
        // Builds the full message from the row. For width, "-1" gives "invalid value: integer
        // `-1`, expected u32"; for x, "5.0" gives "invalid type: floating point `5.0`, expected
        // i32".
        EXPECT_EQ(error, std::string(row.range ? "invalid value: " : "invalid type: ") + row.found + ", expected " +
                             (is_signed ? "i32" : "u32"));
      }
    }
  }
}

// An error inside windowState reaches the caller of the outer reader with no path or prefix added,
// so the text equals what window_state_from_json gives.
TEST(ConfigReader, NestedErrorsPassThroughUnchanged) {
  std::string error;
  EXPECT_FALSE(desktop_config_from_json(Json::parse(window_with("x", "2147483648")), &error));
  EXPECT_EQ(error, "invalid value: integer `2147483648`, expected i32");
  // Uses the same error string again: the second failure must replace the earlier text, not add to
  // it.
  EXPECT_FALSE(desktop_config_from_json(Json::parse(window_with("height", "1e3")), &error));
  EXPECT_EQ(error, "invalid type: floating point `1000.0`, expected u32");
}

// The reader must judge a number by its value and not by the way Json stores it, since in code the
// C++ type decides between signed and unsigned storage.
TEST(ConfigReader, ValuesBuiltInCodeFollowTheSameRules) {
  // Numbers made in code rather than parsed: signed storage of a positive value, unsigned of a large one.
  Json w = {{"x", std::int64_t{2147483648}}, {"y", -1}, {"width", std::uint64_t{4294967295u}},
            {"height", std::int64_t{7}}, {"isMaximised", false}};
  std::string error;
  EXPECT_FALSE(window_state_from_json(w, &error));
  EXPECT_EQ(error, "invalid value: integer `2147483648`, expected i32");
  // One less than the refused value, which is the i32 maximum. With nothing else changed, the read
  // now succeeds, so x alone caused the failure.
  w["x"] = std::int64_t{2147483647};
  auto read = window_state_from_json(w, &error);
  ASSERT_TRUE(read) << error;
  // The height was stored as a signed 7 and is still accepted for an unsigned member.
  EXPECT_EQ(*read, (WindowState{2147483647, -1, 4294967295u, 7, false}));
  // A double is refused even though 2.0 is a whole number in range, matching the parsed 5.0 row in
  // the table.
  w["height"] = 2.0;
  EXPECT_FALSE(window_state_from_json(w, &error));
  EXPECT_EQ(error, "invalid type: floating point `2.0`, expected u32");
}

// Leaves out the error argument for both outcomes. The refused input matters most, as there the
// reader has a message and nowhere to put it.
TEST(ConfigReader, ErrorTextIsOptional) {
  EXPECT_FALSE(desktop_config_from_json(Json(nullptr)).has_value());
  EXPECT_TRUE(desktop_config_from_json(Json::parse(kDefaultArray)).has_value());
}

// Compact text in declaration order with no spaces. Adjacent literals join into one string without
// line breaks, so the pieces must be split exactly where the text allows it.
const char* const kDefaultText =
    R"({"firstLaunch":true,"customFrame":true,"minimiseToTray":true,"startMinimisedToTray":false,)"
    R"("spellchecker":true,"hardwareAcceleration":true,"gamingMode":true,"lastLaunchedDesktopVersion":"",)"
    R"("windowState":{"x":0,"y":0,"width":0,"height":0,"isMaximised":false}})";

TEST(ConfigWriter, DefaultRecordCompactText) {
  std::string out;
  serialize_desktop_config(DesktopConfig{}, out);
  EXPECT_EQ(out, kDefaultText);
}

// The serializer adds to what the buffer holds. A caller may write a prefix first, and one that
// reuses a buffer has to clear it itself.
TEST(ConfigWriter, AppendsToTheBuffer) {
  std::string out = "payload=";
  serialize_desktop_config(DesktopConfig{}, out);
  EXPECT_EQ(out, std::string("payload=") + kDefaultText);
}

TEST(ConfigWriter, IntegersAndBooleans) {
  DesktopConfig c = changed_record();
  // Puts both signed members at opposite ends of their range and width at the unsigned maximum. A
  // width handled as a signed 32-bit value would print as -1 instead of 4294967295.
  c.windowState = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                   std::numeric_limits<std::uint32_t>::max(), 0, true};
  EXPECT_EQ(desktop_config_text(c),
            R"({"firstLaunch":false,"customFrame":false,"minimiseToTray":false,"startMinimisedToTray":true,)"
            R"("spellchecker":false,"hardwareAcceleration":false,"gamingMode":false,"lastLaunchedDesktopVersion":"1.5.2",)"
            R"("windowState":{"x":-2147483648,"y":2147483647,"width":4294967295,"height":0,"isMaximised":true}})");
}

TEST(ConfigWriter, RoundTrips) {
  // The subtraction yields the smallest 32-bit integer while staying within int, since the literal
  // 2147483648 does not fit that type.
  for (const DesktopConfig& c : {DesktopConfig{}, changed_record(), with_window({-1, -2147483647 - 1, 1, 4294967295u, true})}) {
    SCOPED_TRACE(desktop_config_text(c));
    std::string error;
    // The first of three ways back to a record: through the compact text, whose keys are in
    // declaration order.
    auto from_text = desktop_config_from_json(Json::parse(desktop_config_text(c)), &error);
    ASSERT_TRUE(from_text) << error;
    EXPECT_EQ(*from_text, c);
    // Hands the value over without a text step, so the reader meets the number kinds chosen by
    // desktop_config_to_json, such as a positive y in signed storage.
    auto from_value = desktop_config_from_json(desktop_config_to_json(c), &error);
    ASSERT_TRUE(from_value) << error;
    EXPECT_EQ(*from_value, c);
    // The value form written out and parsed again reads back too (as in the settings file).
    auto from_file_text = desktop_config_from_json(Json::parse(desktop_config_to_json(c).dump(2)), &error);
    ASSERT_TRUE(from_file_text) << error;
    EXPECT_EQ(*from_file_text, c);
  }
}

TEST(ConfigWriter, TextEscapes) {
  struct Row {
    std::string text;
    std::string written;
  };
  // The NUL row gives its length, 3 + 1 + 3 = 7, because a string built from the bare literal
  // would stop at the NUL. The last row joins a raw and an ordinary literal, since \xc3\xa9 stands
  // for bytes only in the ordinary one.
  const Row rows[] = {
      {"a\"b", R"(a\"b)"},
      {"a\\b", R"(a\\b)"},
      {"line\nfeed", R"(line\nfeed)"},
      {"\b\f\r\t", R"(\b\f\r\t)"},
      {std::string("nul\0end", 7), R"(nul\u0000end)"},
      {"\x01", R"(\u0001)"},
      {"\x1b[0m", R"(\u001b[0m)"},
      {"\x1f", R"(\u001f)"},
      {"\x0b", R"(\u000b)"},
      {"\x7f", "\x7f"},
      {"/ and '", "/ and '"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"1.6.0-\"zephyn\"\\4\n\x02\xc3\xa9", R"(1.6.0-\"zephyn\"\\4\n\u0002)" "\xc3\xa9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.written);
    DesktopConfig c;
    c.lastLaunchedDesktopVersion = row.text;
    std::string text = desktop_config_text(c);
    // The search includes the key, both quotes and the comma after them, so a value with extra or
    // lost characters at either end is not found.
    EXPECT_NE(text.find("\"lastLaunchedDesktopVersion\":\"" + row.written + "\","), std::string::npos) << text;
    // Valid JSON that reads back to the same bytes.
    auto back = desktop_config_from_json(Json::parse(text));
    ASSERT_TRUE(back);
    // The comparison goes by length, so the bytes after the embedded NUL count too.
    EXPECT_EQ(back->lastLaunchedDesktopVersion, row.text);
  }
}

// Looks for fragments instead of the full text, which ties the test to the sign of x and to the
// escaping, not to the other members.
TEST(ConfigWriter, NegativeXAndEscapedText) {
  DesktopConfig c;
  c.windowState.x = -1;
  c.lastLaunchedDesktopVersion = "say \"hi\"\nthere";
  std::string text = desktop_config_text(c);
  EXPECT_NE(text.find(R"("windowState":{"x":-1,"y":0,)"), std::string::npos) << text;
  // In a raw literal the backslashes are real characters, so this expects \" and \n as two
  // characters each in the output.
  EXPECT_NE(text.find(R"("lastLaunchedDesktopVersion":"say \"hi\"\nthere")"), std::string::npos) << text;
}

// The value form sorts its keys at both levels, unlike the compact text, which keeps declaration
// order. Code that compares text has to know which form it holds.
TEST(ConfigValueForm, KeysSortedAndNumberKinds) {
  DesktopConfig c;
  // The four numbers differ, so two members swapped in the conversion would show in the dump.
  c.windowState = {-3, 4, 5, 6, true};
  Json value = desktop_config_to_json(c);
  EXPECT_EQ(value.dump(),
            R"({"customFrame":true,"firstLaunch":true,"gamingMode":true,"hardwareAcceleration":true,)"
            R"("lastLaunchedDesktopVersion":"","minimiseToTray":true,"spellchecker":true,"startMinimisedToTray":false,)"
            R"("windowState":{"height":6,"isMaximised":true,"width":5,"x":-3,"y":4}})");
  const Json& w = value["windowState"];
  // The integer check also holds for unsigned numbers, so the second half is needed to prove
  // signed storage.
  EXPECT_TRUE(w["x"].is_number_integer() && !w["x"].is_number_unsigned());
  // Here y is 4, yet its storage is signed: the kind follows the member's type and not the sign of
  // the value.
  EXPECT_TRUE(w["y"].is_number_integer() && !w["y"].is_number_unsigned());
  EXPECT_TRUE(w["width"].is_number_unsigned());
  EXPECT_TRUE(w["height"].is_number_unsigned());
  EXPECT_TRUE(value["lastLaunchedDesktopVersion"].is_string());
}

}  // namespace
}  // namespace zephyn
