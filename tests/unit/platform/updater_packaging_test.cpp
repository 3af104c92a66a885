// The packaging the updater detects and the package-manager installs, with recording
// stand-ins for pkexec, dpkg, dpkg-query and rpm first on PATH.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "updater_test_support.h"

namespace {

using namespace updater_test;
using trellis::Packaging;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class PackagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin);
    path_env = std::make_unique<EnvVar>("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    fake("pkexec", 0, 0);
    fake("dpkg", 0, 0);
    fake("dpkg-query", 1, 1);
    fake("rpm", 1, 0);
  }

  // A stand-in that records its arguments (one a line) in <name>.argv and, when its last
  // argument is a file, copies it to <name>.file and its folder's mode to <name>.dirmode.
  // It exits with `query_exit` for a query (-S, -qf), else with `other_exit`; the pkexec
  // stand-in runs its command unless it fails.
  void fake(const std::string& name, int query_exit, int other_exit) {
    const fs::path script = bin / name;
    const std::string out = (dir / name).string();
    std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".argv'\nfor a; do last=$a; done\n" +
                       "if [ -f \"$last\" ]; then cp \"$last\" '" + out + ".file'; stat -c %a \"$(dirname \"$last\")\" > '" +
                       out + ".dirmode'; fi\n" + "case \"$1\" in -S|-qf) exit " + std::to_string(query_exit) +
                       ";; esac\n";
    if (name == "pkexec")
      text += other_exit == 0 ? "exec \"$@\"\n" : "exit " + std::to_string(other_exit) + "\n";
    else
      text += "exit " + std::to_string(other_exit) + "\n";
    write_file(script, text);
    ::chmod(script.c_str(), 0755);
    fs::remove(dir / (name + ".argv"));
    fs::remove(dir / (name + ".file"));
  }

  std::optional<std::vector<std::string>> argv_of(const std::string& name) const {
    if (!fs::exists(dir / (name + ".argv"))) return std::nullopt;
    return lines_of(read_file(dir / (name + ".argv")));
  }

  TempDir dir;
  fs::path bin = dir / "bin";
  std::unique_ptr<EnvVar> path_env;
  EnvVar appimage_env{"APPIMAGE", nullptr};
};

TEST_F(PackagingTest, DetectionDecidesBundleTypeAndInstaller) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> dpkg_query = {"-S", exe};
  const std::vector<std::string> rpm_query = {"-qf", exe};
  using Argv = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    const char* appimage;  // null: unset
    int dpkg_query_exit;
    int rpm_exit;
    Packaging expected;
    const char* bundle_type;
    Argv dpkg_query_argv;  // none: not asked
    Argv rpm_argv;
  } cases[] = {
      {"APPIMAGE set", "/opt/Zephyn.AppImage", 0, 0, Packaging::AppImage, "appimage", std::nullopt, std::nullopt},
      {"dpkg owns it", nullptr, 0, 0, Packaging::Deb, "deb", dpkg_query, std::nullopt},
      {"empty APPIMAGE, dpkg owns it", "", 0, 1, Packaging::Deb, "deb", dpkg_query, std::nullopt},
      {"rpm owns it", nullptr, 1, 0, Packaging::Rpm, "rpm", dpkg_query, rpm_query},
      {"APPIMAGE not UTF-8, rpm owns it", "/opt/\xff.AppImage", 1, 0, Packaging::Rpm, "rpm", dpkg_query, rpm_query},
      {"nobody owns it", nullptr, 1, 1, Packaging::Unknown, "appimage", dpkg_query, rpm_query},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake("dpkg-query", c.dpkg_query_exit, 1);
    fake("rpm", c.rpm_exit, 0);
    EnvVar env("APPIMAGE", c.appimage);
    auto updater = build_updater({"http://h/{{bundle_type}}/latest.json"});
    EXPECT_EQ(updater.packaging(), c.expected);
    EXPECT_EQ(updater.settings().bundle_type, c.bundle_type);
    EXPECT_EQ(updater.endpoint_url("http://h/{{bundle_type}}/%7B%7Bbundle_type%7D%7D"),
              std::string("http://h/") + c.bundle_type + "/" + c.bundle_type);
    EXPECT_EQ(argv_of("dpkg-query"), c.dpkg_query_argv);
    EXPECT_EQ(argv_of("rpm"), c.rpm_argv);
  }
}

TEST_F(PackagingTest, NeitherPackageNorAppImageIsAnInvalidFormat) {
  auto updater = build_updater({"http://127.0.0.1:9/latest.json"});
  ASSERT_EQ(updater.packaging(), Packaging::Unknown);
  const std::string package = "bytes";
  write_file(dir / "pkg", package);
  std::string error;
  auto verified = updater.verify({package.begin(), package.end()}, minisign_sign(dir / "pkg", test_key()), &error);
  ASSERT_TRUE(verified) << error;
  for (bool as_root : {false, true}) EXPECT_EQ(updater.install(*verified, as_root), "invalid updater binary format");
  EXPECT_FALSE(argv_of("pkexec"));
  EXPECT_FALSE(argv_of("dpkg"));
}

TEST_F(PackagingTest, PackageManagerInstalls) {
  std::string package(5000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 131 + 7) & 0xff);
  write_file(dir / "pkg", package);
  const std::string signature = minisign_sign(dir / "pkg", test_key());

  struct Case {
    const char* name;
    bool deb;  // else rpm
    bool as_root;
    int pkexec_exit;
    int manager_exit;
    std::optional<std::string> result;
  } cases[] = {
      {"deb, asks for rights", true, false, 0, 0, std::nullopt},
      {"deb as root", true, true, 0, 0, std::nullopt},
      {"deb, dpkg fails", true, false, 0, 1, "Failed to install .deb package"},
      {"deb, password prompt dismissed", true, false, 126, 0, "Failed to install .deb package"},
      {"deb as root, dpkg fails", true, true, 0, 2, "Failed to install .deb package"},
      {"rpm, asks for rights", false, false, 0, 0, std::nullopt},
      {"rpm as root", false, true, 0, 0, std::nullopt},
      {"rpm, rpm fails", false, false, 0, 1, "Failed to install .rpm package"},
      {"rpm as root, rpm fails", false, true, 0, 1, "Failed to install .rpm package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string manager = c.deb ? "dpkg" : "rpm";
    fake("pkexec", 0, c.pkexec_exit);
    fake("dpkg-query", c.deb ? 0 : 1, 1);
    fake("dpkg", 0, c.deb ? c.manager_exit : 0);
    fake("rpm", 0, c.deb ? 0 : c.manager_exit);
    auto updater = build_updater({"http://127.0.0.1:9/latest.json"});
    ASSERT_EQ(updater.packaging(), c.deb ? Packaging::Deb : Packaging::Rpm);
    fs::remove(dir / (manager + ".argv"));  // the detection's query

    std::string error;
    auto verified = updater.verify({package.begin(), package.end()}, signature, &error);
    ASSERT_TRUE(verified) << error;
    EXPECT_EQ(updater.install(*verified, c.as_root), c.result);

    const std::vector<std::string> args =
        c.deb ? std::vector<std::string>{"-i"} : std::vector<std::string>{"-U", "--replacepkgs"};
    const bool manager_ran = c.as_root || c.pkexec_exit == 0;
    const auto pkexec_argv = argv_of("pkexec");
    const auto manager_argv = argv_of(manager);
    std::string file;
    if (c.as_root) {
      EXPECT_FALSE(pkexec_argv);
    } else {
      ASSERT_TRUE(pkexec_argv);
      ASSERT_EQ(pkexec_argv->size(), args.size() + 2);
      file = pkexec_argv->back();
      std::vector<std::string> expected = {manager};
      expected.insert(expected.end(), args.begin(), args.end());
      expected.push_back(file);
      EXPECT_EQ(*pkexec_argv, expected);
    }
    if (manager_ran) {
      ASSERT_TRUE(manager_argv);
      ASSERT_EQ(manager_argv->size(), args.size() + 1);
      if (file.empty()) file = manager_argv->back();
      std::vector<std::string> expected = args;
      expected.push_back(file);
      EXPECT_EQ(*manager_argv, expected);
      EXPECT_EQ(read_file(dir / (manager + ".file")), package);
      EXPECT_EQ(read_file(dir / (manager + ".dirmode")), "700\n");
    } else {
      EXPECT_FALSE(manager_argv);
    }
    EXPECT_TRUE(file.ends_with(c.deb ? ".deb" : ".rpm")) << file;
    EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(fs::path(file).parent_path())) << file;
  }
}

}  // namespace
