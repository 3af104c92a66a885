#include "updater/updater_payloads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using zephyn::DesktopUpdateProgress;

TEST(UpdaterPayloads, ProgressMembersInOrderWithOneFractionalDigit) {
  struct Case {
    DesktopUpdateProgress progress;
    const char* json;
  } cases[] = {
      {{"download", 25.0, "1.7.0"}, R"({"status":"download","percent":25.0,"version":"1.7.0"})"},
      {{"download", 99.0, "1.7.0"}, R"({"status":"download","percent":99.0,"version":"1.7.0"})"},
      {{"download", 50.0, "1.7.0"}, R"({"status":"download","percent":50.0,"version":"1.7.0"})"},
      {{"installing", 100.0, "1.7.0"}, R"({"status":"installing","percent":100.0,"version":"1.7.0"})"},
      {{"download", 0.0, "1.7.0"}, R"({"status":"download","percent":0.0,"version":"1.7.0"})"},
      {{"download", 12.5, "1.7.0"}, R"({"status":"download","percent":12.5,"version":"1.7.0"})"},
      {{"download", 0.1, "1.7.0"}, R"({"status":"download","percent":0.1,"version":"1.7.0"})"},
      {{"installing", 100.0, std::nullopt}, R"({"status":"installing","percent":100.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(zephyn::update_progress_json(c.progress), c.json);
  EXPECT_EQ(zephyn::update_progress_json(std::optional<DesktopUpdateProgress>()), "null");
}

TEST(UpdaterPayloads, PercentIsTheShortestTextThatReadsBack) {
  for (double percent : {100.0 / 3.0, 250.0 / 1024.0 * 100.0, 99.99999999999999, 1e-7}) {
    const std::string json = zephyn::update_progress_json(DesktopUpdateProgress{"download", percent, "1"});
    const auto parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["percent"].get<double>(), percent) << json;
    const std::string text = parsed["percent"].dump();
    // One digit fewer would not read back as the same number.
    const auto dot = text.find('.');
    if (dot != std::string::npos && text.find('e') == std::string::npos && text.size() - dot > 2) {
      EXPECT_NE(std::stod(text.substr(0, text.size() - 1)), percent) << text;
    }
  }
}

TEST(UpdaterPayloads, UpdateAvailable) {
  EXPECT_EQ(zephyn::update_available_json(std::string("1.7.0")), R"({"version":"1.7.0"})");
  EXPECT_EQ(zephyn::update_available_json(std::nullopt), "null");
  EXPECT_EQ(zephyn::update_available_json(std::string("a\"b\\c\n\x01é")), "{\"version\":\"a\\\"b\\\\c\\n\\u0001é\"}");
}

}  // namespace
