// The packages' version orders in dpkg and rpm as semantic-version precedence orders the
// releases, asked of the package managers themselves.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "semver_cases.h"
#include "trellis/semver.h"
#include "zephyn/manifest.h"
#include "zephyn/package_version.h"

namespace {

using trellis::SemVer;

SemVer v(const std::string& text) {
  std::string error;
  auto parsed = SemVer::parse(text, &error);
  EXPECT_TRUE(parsed) << text << ": " << error;
  return parsed.value_or(SemVer{});
}

std::optional<std::string> mapped(const std::string& text) { return zephyn::package_version(v(text)); }

// Runs a program; its exit status, and its output in `out`.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  gchar* stdout_text = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &stdout_text, nullptr,
                                &status, &error);
  if (!ran) {
    ADD_FAILURE() << args[0] << ": " << error->message;
    g_error_free(error);
    return -1;
  }
  if (out) *out = stdout_text;
  g_free(stdout_text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int sign(int x) { return (x > 0) - (x < 0); }

int dpkg_compare(const std::string& a, const std::string& b) {
  if (run({"dpkg", "--compare-versions", a, "lt", b}) == 0) return -1;
  return run({"dpkg", "--compare-versions", a, "eq", b}) == 0 ? 0 : 1;
}

// rpm's own comparison of every ordered pair, in one run: row by row, -1, 0 or 1.
std::vector<std::vector<int>> rpm_compare_all(const std::vector<std::string>& versions) {
  std::string list;
  for (const auto& version : versions) list += "'" + version + "',";
  const std::string lua = "%{lua: local v = {" + list +
                          "}; for i = 1, #v do for j = 1, #v do io.write(rpm.vercmp(v[i], v[j]), ' ') end "
                          "io.write('\\n') end}";
  std::string out;
  EXPECT_EQ(run({"rpm", "--eval", lua}, &out), 0);
  std::vector<std::vector<int>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cells(line);
    std::vector<int> row;
    for (int cell; cells >> cell;) row.push_back(sign(cell));
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

TEST(PackageVersion, TurnsThePreReleaseDashIntoATilde) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.6.0-zephyn.4", "1.6.0~zephyn.4"},
      {"1.6.0", "1.6.0"},
      {"1.0.0-rc.1", "1.0.0~rc.1"},
      {"2.0.0-beta", "2.0.0~beta"},
      {"10.20.30-Zephyn.4.2", "10.20.30~Zephyn.4.2"},
      {"1.6.0-zephyn.4+x.7", "1.6.0~zephyn.4"},  // build metadata: dropped, as precedence ignores it
      {"1.0.0+build.1", "1.0.0"},
  };
  for (const auto& [semver, expected] : cases) EXPECT_EQ(mapped(semver), expected) << semver;
  EXPECT_EQ(mapped(std::string(zephyn::kAppVersion)), "1.6.0~zephyn.4") << "the release's own version";
}

// A number first, a word after the first, digits inside a word, a dash: dpkg or rpm
// would order these against others unlike precedence does.
const std::set<std::string> kRefused = {"1.0.0-1",   "1.0.0-999",       "1.0.0-0a",  "1.0.0-rc1",
                                        "1.0.0-a.b", "1.0.0-alpha.beta", "1.0.0-a-b", "1.0.0-rc.1.beta",
                                        "1.2.3--.-x", "1.0.0-18446744073709551614", "1.0.0-18446744073709551615"};

TEST(PackageVersion, RefusesPreReleasesThatDpkgOrRpmWouldMisorder) {
  for (const auto& text : kRefused) {
    std::string error;
    EXPECT_FALSE(zephyn::package_version(v(text), &error)) << text;
    EXPECT_NE(error.find(text), std::string::npos) << "the error names the version: " << error;
  }
}

TEST(PackageVersion, DpkgAndRpmOrderEveryPairAsPrecedenceDoes) {
  // The precedence table, the versions equal but for build metadata, and a release line
  // of this program with its pre-releases.
  std::set<std::string> texts = {"1.6.0-zephyn.5", "1.6.0-zephyn.40", "1.6.1", "1.7.0-rc.1", "1.7.0-rc.2",
                                 "1.7.0-rc.2.1", "1.7.0-zephyn", "1.7.0", "1.10.0-alpha", "2.0.0-Beta.3"};
  for (const auto& p : zephyn_test::kPrecedencePairs) texts.insert({p.lower, p.higher});
  for (const auto& [a, b] : zephyn_test::kEqualVersions) texts.insert({a, b});
  // Those without a package version are the refused ones (checked above).
  std::set<std::string> refused;
  for (const auto& text : texts)
    if (!mapped(text)) refused.insert(text);
  for (const auto& text : refused) texts.erase(text);
  for (const auto& text : refused) EXPECT_EQ(kRefused.count(text), 1u) << text << " was refused";

  // In precedence order, so that dpkg, whose order is transitive, need only be asked
  // about neighbours; rpm answers every pair in one run.
  std::vector<std::string> semvers(texts.begin(), texts.end()), packages;
  std::stable_sort(semvers.begin(), semvers.end(),
                   [](const std::string& a, const std::string& b) { return v(a) < v(b); });
  for (const auto& text : semvers) {
    auto package = mapped(text);
    ASSERT_TRUE(package) << text;
    packages.push_back(*package);
  }
  const auto rpm = rpm_compare_all(packages);
  ASSERT_EQ(rpm.size(), packages.size());
  for (std::size_t i = 0; i < semvers.size(); ++i) {
    ASSERT_EQ(rpm[i].size(), packages.size());
    for (std::size_t j = 0; j < semvers.size(); ++j) {
      EXPECT_EQ(rpm[i][j], sign(v(semvers[i]).compare(v(semvers[j]))))
          << "rpm: " << packages[i] << " vs " << packages[j] << ", as " << semvers[i] << " vs " << semvers[j];
    }
    if (i == 0) continue;
    const int expected = sign(v(semvers[i - 1]).compare(v(semvers[i])));
    EXPECT_EQ(dpkg_compare(packages[i - 1], packages[i]), expected)
        << "dpkg: " << packages[i - 1] << " vs " << packages[i] << ", as " << semvers[i - 1] << " vs " << semvers[i];
    EXPECT_EQ(dpkg_compare(packages[i], packages[i - 1]), -expected) << "dpkg, reversed: " << packages[i];
  }
}

}  // namespace
