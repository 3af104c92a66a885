// The packaging the updater detects and the package-manager installs of real packages,
// with recording stand-ins for pkexec, dpkg, dpkg-query and rpm first on PATH.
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

// Splits recorded output on newlines. The final newline adds no empty entry, so "-S\n/x\n" gives
// {"-S", "/x"}, and an argument that itself held a newline would count as two.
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
    fs::create_directory(dir / "rpmdb");
    // The system folders stay on PATH behind `bin`, because the scripts need cp and the helpers
    // run tools such as minisign and base64.
    path_env = std::make_unique<EnvVar>("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    fake("pkexec", 0, 0);
    fake("dpkg", 0, 0);
    // By default neither dpkg-query nor rpm owns a file, so detection ends in Unknown unless a
    // test calls fake() again.
    fake("dpkg-query", 1, 1);
    fake("rpm", 1, 0);
  }

  // A stand-in that records its arguments (one a line) in <name>.argv. It exits with
  // `query_exit` for a query (-S, -qf). Otherwise, when its last argument is a file, it
  // has the real tool read that as a package (dpkg and rpm: package_info into
  // <name>.info), copies it to <name>.file and then tries to change it: "changed" or
  // "sealed" in <name>.write. Then the pkexec stand-in runs its command unless it
  // fails; the others exit with `other_exit`.
  void fake(const std::string& name, int query_exit, int other_exit) {
    const fs::path script = bin / name;
    const std::string out = (dir / name).string();
    // The loop leaves the last argument in $last: for `dpkg -i /proc/1/fd/5` that is the path. The
    // case line exits before the file steps, so the program file named in an ownership query is
    // neither copied nor written to. Each run overwrites .argv, so it holds the latest call only.
    std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".argv'\nfor a; do last=$a; done\n" +
                       "case \"$1\" in -S|-qf) exit " + std::to_string(query_exit) + ";; esac\n" +
                       "if [ -f \"$last\" ]; then\n";
    // The escaped "$last" is expanded when the script runs. The package is read before the write
    // attempt below, so .info describes it as it arrived.
    if (name == "dpkg" || name == "rpm") text += package_info(name, "\"$last\"") + " > '" + out + ".info'\n";
    // Copying comes first for the same reason. The attempt appends a byte and, if that fails,
    // truncates; either success counts as "changed". The parentheses matter: a failed redirection
    // on `:` can end a POSIX shell, and here it ends only the subshell.
    text += "cp \"$last\" '" + out + ".file'\n" +
            "if (printf x >> \"$last\" || : > \"$last\") 2>/dev/null; then w=changed; else w=sealed; fi\n" +
            "echo $w > '" + out + ".write'\nfi\n";
    // With exec, the manager's exit status becomes that of pkexec, so a failing dpkg behind a
    // granted prompt is seen by the updater as a failing pkexec.
    if (name == "pkexec")
      text += other_exit == 0 ? "exec \"$@\"\n" : "exit " + std::to_string(other_exit) + "\n";
    else
      text += "exit " + std::to_string(other_exit) + "\n";
    write_file(script, text);
    ::chmod(script.c_str(), 0755);
    // Drops the records of an earlier case, so after fake() a missing .argv means the tool has not
    // run since. Removing a file that does not exist is no error.
    for (const char* kind : {".argv", ".file", ".info", ".write"}) fs::remove(dir / (name + kind));
  }

  // A shell command that prints what the real dpkg-deb or rpm (not the stand-ins) reads
  // in the package `file`, then its exit status. rpm keeps its database in the test's
  // folder.
  std::string package_info(const std::string& manager, const std::string& file) const {
    const std::string tool = manager == "dpkg" ? "dpkg-deb --info"
                                               : "rpm --dbpath '" + (dir / "rpmdb").string() + "' -qp --info";
    return "{ env PATH=/usr/bin:/bin " + tool + " " + file + " 2>&1; echo \"exit $?\"; }";
  }

  // No value means the tool was not started, which differs from a start with unexpected arguments.
  std::optional<std::vector<std::string>> argv_of(const std::string& name) const {
    if (!fs::exists(dir / (name + ".argv"))) return std::nullopt;
    return lines_of(read_file(dir / (name + ".argv")));
  }

  // Declared first because `bin` is built from it. Members are destroyed in reverse order, so PATH
  // is restored before the folder is removed.
  TempDir dir;
  fs::path bin = dir / "bin";
  std::unique_ptr<EnvVar> path_env;
};

TEST_F(PackagingTest, DetectionDecidesBundleTypeAndInstaller) {
  const fs::path file = dir / "zephyn-chat-shell";
  write_file(file, "program");
  const trellis::RunningProgram executable{false, file.string(), file};
  const std::vector<std::string> dpkg_query = {"-S", file.string()};
  const std::vector<std::string> rpm_query = {"-qf", file.string()};
  using Argv = std::optional<std::vector<std::string>>;
  // Exit status 0 from a query means the package manager owns the file. The AppImage row lets both
  // queries succeed, so its result shows that they are not consulted. The other rows fix the
  // order: rpm is asked only after dpkg-query has said no.
  struct Case {
    const char* name;
    std::optional<trellis::RunningProgram> program;
    int dpkg_query_exit;
    int rpm_exit;
    Packaging expected;
    // Unknown packaging still reports "appimage" here, so bundle_type alone does not tell the two
    // apart.
    const char* bundle_type;
    Argv dpkg_query_argv;  // none: not asked
    Argv rpm_argv;
  } cases[] = {
      {"an AppImage", appimage_program(dir / "Zephyn.AppImage"), 0, 0, Packaging::AppImage, "appimage", std::nullopt,
       std::nullopt},
      {"dpkg owns it", executable, 0, 0, Packaging::Deb, "deb", dpkg_query, std::nullopt},
      {"rpm owns it", executable, 1, 0, Packaging::Rpm, "rpm", dpkg_query, rpm_query},
      {"nobody owns it", executable, 1, 1, Packaging::Unknown, "appimage", dpkg_query, rpm_query},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake("dpkg-query", c.dpkg_query_exit, 1);
    fake("rpm", c.rpm_exit, 0);
    auto updater = build_updater({"https://h/{{bundle_type}}/latest.json"}, c.program);
    EXPECT_EQ(updater.packaging(), c.expected);
    EXPECT_EQ(updater.settings().bundle_type, c.bundle_type);
    EXPECT_EQ(updater.endpoint_url("https://h/{{bundle_type}}/%7B%7Bbundle_type%7D%7D"),
              std::string("https://h/") + c.bundle_type + "/" + c.bundle_type);
    EXPECT_EQ(argv_of("dpkg-query"), c.dpkg_query_argv);
    EXPECT_EQ(argv_of("rpm"), c.rpm_argv);
  }
}

TEST_F(PackagingTest, NeitherPackageNorAppImageIsAnInvalidFormat) {
  const trellis::RunningProgram executable{false, "/opt/zephyn/zephyn-chat-shell", "/opt/zephyn/zephyn-chat-shell"};
  auto updater = build_updater({"https://127.0.0.1:9/latest.json"}, executable);
  ASSERT_EQ(updater.packaging(), Packaging::Unknown);
  // The payload has an AppImage header and a valid signature, so verification succeeds and the
  // refusal comes from install().
  const std::string package = appimage_bytes("bytes");
  write_file(dir / "pkg", package);
  std::string error;
  // The version must agree with the one minisign_sign puts in the trusted comment, which is
  // "1.7.0" by default.
  auto verified = updater.verify({package.begin(), package.end()}, minisign_sign(dir / "pkg", test_key()), "1.7.0",
                                 &error);
  ASSERT_TRUE(verified) << error;
  for (bool as_root : {false, true}) EXPECT_EQ(updater.install(*verified, as_root), "invalid updater binary format");
  // No installer may start, with or without root. The rpm record is not checked because detection
  // has already queried rpm, whereas for dpkg it uses the separate dpkg-query.
  EXPECT_FALSE(argv_of("pkexec"));
  EXPECT_FALSE(argv_of("dpkg"));
}

// The manager reads the verified bytes, a real package, from a sealed memory file of this
// process, which it (like any other process) cannot change, and the real dpkg-deb and rpm
// read that path as the package.
TEST_F(PackagingTest, PackageManagerInstalls) {
  const std::string& deb = real_packages().deb_bytes;
  const std::string& rpm = real_packages().rpm_bytes;
  const std::string deb_info = run(package_info("dpkg", "'" + real_packages().deb.string() + "'"));
  const std::string rpm_info = run(package_info("rpm", "'" + real_packages().rpm.string() + "'"));
  // Makes sure the reference texts come from successful reads. Otherwise the comparison with .info
  // further down could pass on two identical failures.
  for (const std::string& info : {deb_info, rpm_info}) {
    EXPECT_TRUE(info.ends_with("\nexit 0\n")) << info;
    EXPECT_NE(info.find("zephyn-chat"), std::string::npos) << info;
  }
  // Signs copies, because minisign_sign writes its .minisig beside the file and the package folder
  // is shared.
  write_file(dir / "deb", deb);
  write_file(dir / "rpm", rpm);
  const std::string deb_signature = minisign_sign(dir / "deb", test_key());
  const std::string rpm_signature = minisign_sign(dir / "rpm", test_key());
  const trellis::RunningProgram executable{false, "/usr/bin/zephyn-chat-shell", "/usr/bin/zephyn-chat-shell"};

  // pkexec_exit has no effect in the rows that run as root, since pkexec is not used there. A
  // refused prompt and a failing manager give the same error text.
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
    auto updater = build_updater({"https://127.0.0.1:9/latest.json"}, executable);
    ASSERT_EQ(updater.packaging(), c.deb ? Packaging::Deb : Packaging::Rpm);
    // Without this, the -qf call of the detection would be taken for an install. For a deb there
    // is nothing to remove.
    fs::remove(dir / (manager + ".argv"));  // the detection's query

    const std::string& package = c.deb ? deb : rpm;
    std::string error;
    auto verified = updater.verify({package.begin(), package.end()}, c.deb ? deb_signature : rpm_signature, "1.7.0",
                                   &error);
    ASSERT_TRUE(verified) << error;
    EXPECT_EQ(updater.install(*verified, c.as_root), c.result);

    const std::vector<std::string> args =
        c.deb ? std::vector<std::string>{"-i"} : std::vector<std::string>{"-U", "--replacepkgs"};
    // A dismissed prompt (126, not root) is the one row where this is false, and there the manager
    // must leave no record.
    const bool manager_ran = c.as_root || c.pkexec_exit == 0;
    const auto pkexec_argv = argv_of("pkexec");
    const auto manager_argv = argv_of(manager);
    // The descriptor number is not known beforehand, so the path is taken from the first record
    // that has it: pkexec's, or the manager's when running as root.
    std::string file;
    if (c.as_root) {
      EXPECT_FALSE(pkexec_argv);
    } else {
      ASSERT_TRUE(pkexec_argv);
      // The two extra entries are the manager's name and the file, so dpkg gives 3 and rpm 4.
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
      // After a pkexec run this also proves that the manager got the same path pkexec was given.
      EXPECT_EQ(*manager_argv, expected);
      EXPECT_EQ(read_file(dir / (manager + ".file")), package);
      EXPECT_EQ(read_file(dir / (manager + ".write")), "sealed\n");
      // The same text as for the package on disk, including the exit status line.
      EXPECT_EQ(read_file(dir / (manager + ".info")), c.deb ? deb_info : rpm_info);
    } else {
      EXPECT_FALSE(manager_argv);
    }
    // The path must carry this process's id, because /proc/self would mean the child's own
    // descriptors once a child opens it.
    const std::string fds = "/proc/" + std::to_string(::getpid()) + "/fd/";
    EXPECT_TRUE(file.starts_with(fds)) << file;
    EXPECT_FALSE(fs::exists(file)) << "closed after the install: " << file;
  }
}

}  // namespace
