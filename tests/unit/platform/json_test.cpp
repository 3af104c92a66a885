// Reading JSON text from outside: the whole text, a bounded depth, lone surrogates.
#include <gtest/gtest.h>

#include <string>

#include "trellis/json.h"

namespace trellis {
namespace {

using namespace std::string_literals;

std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Objects and arrays alternating, depth levels.
std::string mixed(std::size_t depth) {
  std::string text = "0";
  for (std::size_t i = 0; i < depth; ++i) text = i % 2 ? "[" + text + "]" : "{\"k\":" + text + "}";
  return text;
}

TEST(ReadJson, RefusesWhatIsNotWhollyOneValueOrNestsTooDeep) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"depth 128 of arrays", nested(128), true},
      {"depth 129 of arrays", nested(129), false},
      {"depth 128 mixed", mixed(128), true},
      {"depth 129 mixed", mixed(129), false},
      {"depth 300000", nested(300000), false},
      {"brackets in a string do not nest", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"an escaped backslash before the quote ends it", "[\"\\\\\"," + nested(128) + "]", false},
      {"closing brackets without opening ones", "]]]]", false},
      {"JSON, NUL, garbage", "{\"config\":{}}\0garbage"s, false},
      {"NUL alone after the value", "{}\0"s, false},
      {"JSON then garbage", "{\"config\":{}} garbage", false},
      {"JSON then blanks", "{\"config\":{}} \n\t", true},
      {"invalid UTF-8", "[\"\xff\"]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto value = read_json(c.text, &error);
    EXPECT_EQ(value.has_value(), c.read) << c.name << ": " << error;
    if (!c.read) {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
  std::string error;
  EXPECT_FALSE(read_json(nested(129), &error));
  EXPECT_EQ(error, "JSON nested deeper than 128 levels");
}

TEST(ReadJson, LoneSurrogatesReadAsReplacementWhenAsked) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::string value;  // the string that is read, UTF-8
  };
  const Case cases[] = {
      {"high alone", R"(["a\ud800"])", "a" + replacement},
      {"low alone", R"(["\uDC00b"])", replacement + "b"},
      {"high before a letter escape", R"(["\ud800\u0041"])", replacement + "A"},
      {"two highs", R"(["\ud800\ud800\udc00"])", replacement + "\xF0\x90\x80\x80"},
      {"a pair stays", R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {"an escaped backslash is no escape", R"(["\\ud800"])", "\\ud800"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto value = read_json(c.text, &error, /*lone_surrogates=*/true);
    ASSERT_TRUE(value) << c.name << ": " << error;
    EXPECT_EQ((*value)[0].get<std::string>(), c.value) << c.name;
  }
  EXPECT_FALSE(read_json(R"(["a\ud800"])")) << "refused unless asked";
  // Keys are strings too.
  auto keyed = read_json(R"({"\udfff":1})", nullptr, true);
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->contains(replacement));
}

}  // namespace
}  // namespace trellis
