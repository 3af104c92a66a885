// Which program is running is decided once, at start, from APPIMAGE, APPDIR and the
// executable. Each row starts this test program anew with its environment; the new
// process reports what the updater's packaging, the login-autostart entry and the restart
// take from that one decision.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "trellis/app.h"
#include "trellis/autostart.h"
#include "trellis/program.h"
#include "updater_test_support.h"

// POSIX leaves this declaration to the program; report_of copies the inherited variables from it.
extern char** environ;

namespace {

using namespace updater_test;

// Serves two ends: its presence turns Report into the child's side, and its value is the file the
// child writes.
constexpr const char* kReportVar = "RUNNING_PROGRAM_REPORT";

// The child's side: runs only when started by the table below.
TEST(RunningProgramChild, Report) {
  // In an ordinary run of all tests the variable is unset and this test skips itself.
  const char* report = std::getenv(kReportVar);
  if (!report) GTEST_SKIP() << "started by RunningProgram.OneAnswerForPackagingAutostartAndRestart";
  // The first call has to come before the environment is altered below, since it is the answer the
  // later steps are compared with.
  const auto& program = trellis::running_program();
  ASSERT_TRUE(program);
  // Decided once: what the environment says afterwards changes nothing.
  ::setenv("APPIMAGE", "/changed/later.AppImage", 1);
  ::unsetenv("APPDIR");

  // The report lies directly in the row's home folder. The autostart plugin gets the same folder
  // through its callback, so the entry is written there and not in the real home.
  const fs::path home = fs::path(report).parent_path();
  auto app = trellis::App::headless(trellis::AppManifest{});
  trellis::AutostartPlugin autostart("Zephyn Chat", {}, [home] { return std::optional<fs::path>(home); });
  ASSERT_EQ(autostart.initialize(*app, trellis::Json()), std::nullopt);
  ASSERT_EQ(autostart.enable(), std::nullopt);
  // Stays empty if the entry has no Exec line, and the parent's comparison then fails.
  std::string exec;
  std::istringstream entry(read_file(home / ".config" / "autostart" / "Zephyn Chat.desktop"));
  for (std::string line; std::getline(entry, line);)
    if (line.starts_with("Exec=")) exec = line;

  // Only the updater's packaging answer is used here.
  const auto updater = build_updater({"https://127.0.0.1:9/latest.json"});
  const auto restart = trellis::restart_command();
  // One key=value pair per line, as parse_report expects. The flag is written as 1 or 0, and an
  // empty restart command as an empty value.
  write_file(report, "appimage=" + std::to_string(program->appimage) + "\npath=" + program->path + "\nexec=" + exec +
                         "\nrestart=" + (restart.empty() ? "" : restart[0]) +
                         "\npackaging=" + (updater.packaging() == trellis::Packaging::AppImage ? "appimage"
                                            : updater.packaging() == trellis::Packaging::Unknown ? "unknown"
                                                                                                 : "a package") +
                         "\n");
}

// Splits at the first equals sign only, because values may contain more of them: "exec=Exec=/a/b "
// gives the key exec and the value "Exec=/a/b ". Lines with no equals sign are dropped.
std::map<std::string, std::string> parse_report(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Starts `program` (a copy of this test program) with the environment changes (none:
// unset) and waits, bounded, for its report.
std::map<std::string, std::string> report_of(const fs::path& program, const fs::path& report,
                                             const std::map<std::string, std::optional<std::string>>& changes) {
  // Inherited variables named in changes are left out first and then added with their new value,
  // so a changed name cannot appear twice. An empty string still sets the variable, which is a
  // different case from unset.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  // These pointers lead into the strings of env, so env must not change from here until the spawn.
  // The closing null marks the end of the list.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Limits the child to the Report test; without it the child would run the whole table and start
  // children of its own.
  std::string filter = "--gtest_filter=RunningProgramChild.Report";
  std::string argv0 = program.string();
  char* argv[] = {argv0.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Hides the child's test output. Its stderr is still shown.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Takes argv0 as a path and does not search PATH, which the rows change.
  const int rc = posix_spawn(&pid, argv0.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // With WNOHANG a result of 0 means the child is still running. After 30 seconds it is killed and
  // waited for once more, so that no zombie remains, and the empty map makes the row's comparisons
  // fail.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child did not end";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A failed assertion in Report gives a non-zero exit status and shows up here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
  return parse_report(read_file(report));
}

TEST(RunningProgram, OneAnswerForPackagingAutostartAndRestart) {
  TempDir dir;
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // A stand-in for a mounted AppImage: this program inside a folder named by APPDIR.
  const fs::path mount = dir / "mount";
  fs::create_directories(mount / "usr" / "bin");
  const fs::path inside = mount / "usr" / "bin" / "zephyn-chat-shell";
  // A real copy is needed: a symlink would resolve back to the original executable, which lies
  // outside the mount.
  fs::copy_file(exe, inside);
  fs::permissions(inside, fs::perms::owner_all);
  const fs::path appimage = dir / "Zephyn_Chat-x86_64.AppImage";  // the image file of that mount
  write_file(appimage, "image");
  const fs::path other = dir / "Other-x86_64.AppImage";  // another program's image
  write_file(other, "other");
  const fs::path other_mount = dir / "other-mount";
  fs::create_directory(other_mount);
  const fs::path link = dir / "Zephyn.AppImage";  // the running file under another name
  // The row using this link expects the link's own path back, so the name given in APPIMAGE is
  // kept and not resolved to its target.
  fs::create_symlink(exe, link);
  // The package managers know no file here.
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  // These scripts come first in the PATH of each row and always fail, so the packaging answer does
  // not depend on what is installed on the machine.
  for (const char* tool : {"dpkg-query", "rpm"}) {
    write_file(bin / tool, "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / tool, fs::perms::owner_all);
  }

  using Env = std::map<std::string, std::optional<std::string>>;
  // env holds only what differs from the defaults set in the loop; appimage and path are the
  // expected answer.
  struct Case {
    const char* name;
    fs::path program;  // what is started
    Env env;
    bool appimage;
    std::string path;
  } cases[] = {
      {"no APPIMAGE", exe, {}, false, exe.string()},
      {"APPIMAGE empty", exe, {{"APPIMAGE", ""}}, false, exe.string()},
      {"APPIMAGE names another file", exe, {{"APPIMAGE", other.string()}}, false, exe.string()},
      {"APPIMAGE and APPDIR of another AppImage", exe,
       {{"APPIMAGE", other.string()}, {"APPDIR", other_mount.string()}}, false, exe.string()},
      {"APPIMAGE not UTF-8", exe, {{"APPIMAGE", std::string("/tmp/\xff.AppImage")}}, false, exe.string()},
      {"APPIMAGE names the running file", exe, {{"APPIMAGE", link.string()}}, true, link.string()},
      {"APPIMAGE with APPDIR around the running file", inside,
       {{"APPIMAGE", appimage.string()}, {"APPDIR", mount.string()}}, true, appimage.string()},
      {"APPIMAGE of a missing file, APPDIR around the running file", inside,
       {{"APPIMAGE", (dir / "gone.AppImage").string()}, {"APPDIR", mount.string()}}, false, inside.string()},
      {"APPDIR around the running file, no APPIMAGE", inside, {{"APPDIR", mount.string()}}, false, inside.string()},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per row keeps one row's report or autostart entry from being read as another's.
    const fs::path home = dir / ("home-" + std::to_string(++row));
    fs::create_directory(home);
    // Both variables start as unset, so a test run that itself has them does not affect the rows.
    // The row's own values then replace these defaults.
    Env env = {{"APPIMAGE", std::nullopt}, {"APPDIR", std::nullopt}, {"PATH", bin.string() + ":/usr/bin:/bin"},
               {kReportVar, (home / "report").string()}};
    for (const auto& [name, value] : c.env) env[name] = value;
    // Not const, because looking up an absent key inserts an empty string, which then fails the
    // comparison.
    auto report = report_of(c.program, home / "report", env);
    EXPECT_EQ(report["appimage"], c.appimage ? "1" : "0");
    EXPECT_EQ(report["path"], c.path);
    // The space after the path belongs to the expected line.
    EXPECT_EQ(report["exec"], "Exec=" + c.path + " ");
    EXPECT_EQ(report["restart"], c.path);
    EXPECT_EQ(report["packaging"], c.appimage ? "appimage" : "unknown");
  }
}

}  // namespace
