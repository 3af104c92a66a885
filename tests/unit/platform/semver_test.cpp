/*
 * Checks how version texts are parsed, ordered and written back. Most tests go through v(), which
 * reports a text that does not parse and carries on; the refusal test calls the parser directly
 * because it expects failure. The ordering tests take their pairs from tables in semver_cases.h,
 * and the parsing tests carry their own texts.
 */
#include <gtest/gtest.h>

#include "semver_cases.h"
#include "trellis/semver.h"

namespace {

using trellis::SemVer;

SemVer v(const char* text) {
  std::string error;
  auto parsed = SemVer::parse(text, &error);
  EXPECT_TRUE(parsed) << text << ": " << error;
  // A default version stands in after a failure, so the caller's remaining checks still run.
  return parsed.value_or(SemVer{});
}

TEST(SemVerPrecedence, RanksEachPairLowerThenHigher) {
  for (const auto& p : zephyn_test::kPrecedencePairs) {
    const SemVer lo = v(p.lower), hi = v(p.higher);
    // Each pair is tried both ways round, so compare() and the operators must agree with each
    // other.
    EXPECT_LT(lo.compare(hi), 0) << p.lower << " < " << p.higher;
    EXPECT_GT(hi.compare(lo), 0) << p.higher << " > " << p.lower;
    EXPECT_TRUE(lo < hi) << p.lower << " < " << p.higher;
    EXPECT_FALSE(hi < lo) << p.higher << " < " << p.lower;
    EXPECT_FALSE(lo == hi) << p.lower << " == " << p.higher;
  }
}

TEST(SemVerPrecedence, IgnoresBuildMetadata) {
  for (const auto& [a, b] : zephyn_test::kEqualVersions) {
    EXPECT_EQ(v(a).compare(v(b)), 0) << a << " vs " << b;
    EXPECT_TRUE(v(a) == v(b)) << a << " vs " << b;
  }
}

TEST(SemVerParse, KeepsTheParts) {
  const SemVer running = v("1.6.0-zephyn.4");
  EXPECT_EQ(running.major, 1u);
  EXPECT_EQ(running.minor, 6u);
  EXPECT_EQ(running.patch, 0u);
  ASSERT_EQ(running.pre.size(), 2u);
  EXPECT_EQ(std::get<std::string>(running.pre[0]), "zephyn");
  // An identifier made only of digits is held as a number, any other as text.
  EXPECT_EQ(std::get<std::uint64_t>(running.pre[1]), 4u);
  EXPECT_TRUE(running.build.empty());

  const SemVer built = v("2.0.1-rc.0a.7+exp.sha.5114f85.001");
  ASSERT_EQ(built.pre.size(), 3u);
  EXPECT_EQ(std::get<std::string>(built.pre[1]), "0a");  // digits and letters: a text
  EXPECT_EQ(std::get<std::uint64_t>(built.pre[2]), 7u);
  // Build parts all stay text, so "001" keeps its zeros.
  EXPECT_EQ(built.build, (std::vector<std::string>{"exp", "sha", "5114f85", "001"}));
}

TEST(SemVerParse, WritesTheTextBack) {
  // The last text holds the largest 64-bit unsigned value; one more is refused in the next test.
  for (const char* text : {"1.6.0-zephyn.4", "0.0.0", "1.2.3", "1.2.3-0", "1.2.3--.-x", "1.2.3+001",
                           "10.20.30-rc.1+build.7", "18446744073709551615.0.0"})
    EXPECT_EQ(v(text).to_string(), text);
}

TEST(SemVerParse, RefusesWhatIsNotASemanticVersion) {
  const char* bad[] = {
      "",        "1",        "1.2",       "1.2.3.4",    "01.2.3",      "1.02.3",      "1.2.03",
      "v1.2.3",  " 1.2.3",   "1.2.3 ",    "-1.2.3",     "1.2.-3",      "1..3",        "1.2.",
      "1.2.3-",  "1.2.3-a..b", "1.2.3-a.", "1.2.3-01",  "1.2.3-00.1",  "1.2.3-a_b",   "1.2.3-é",
      "1.2.3+",  "1.2.3+a..b", "1.2.3+a+b", "1.2.3-+b", "a.b.c",       "1.2.3x",
      "18446744073709551616.0.0", "1.2.3-18446744073709551616",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(SemVer::parse(text, &error)) << '"' << text << '"';
    EXPECT_FALSE(error.empty()) << '"' << text << '"';
    // The error pointer is optional, and leaving it out must not change the verdict.
    EXPECT_FALSE(SemVer::parse(text)) << "without an error slot: " << text;
  }
}

}  // namespace
