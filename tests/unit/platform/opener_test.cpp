// The desktop opener against recording fake launchers on PATH.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_manifest.h"
#include "test_support.h"
#include "trellis/opener.h"
#include "trellis/shell.h"

namespace fs = std::filesystem;
using trellis::ShellPlugin;
namespace opener = trellis::opener;

namespace {

using ScopedEnv = zephyn_test::EnvVar;

// What one fake launcher saw.
struct Record {
  std::string launcher;
  std::vector<std::string> args;
  pid_t pid = 0;
  pid_t session = 0;
  std::string stdin_target, stdout_target, stderr_target;
};

// A private PATH folder of fake launchers. Each fake writes, into one FIFO, its name,
// its pid, its /proc stat line, where its standard streams point, then every argument,
// all NUL-separated. Only shell built-ins run inside, so PATH may hold nothing else.
class FakeLaunchers : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/opener-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fifo_ = root_ / "record.fifo";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    path_env_.emplace("PATH", bin_.c_str());
    wsl_env_.emplace("WSL_DISTRO_NAME", nullptr);
  }
  void TearDown() override {
    if (reader_ >= 0) close(reader_);
    path_env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void add_fake(const std::string& name, fs::perms mode = fs::perms::owner_all) {
    fs::path file = bin_ / name;
    std::ofstream out(file);
    out << "#!/bin/sh\n"
        << "for fd in 0 1 2; do\n"
        << "  if [ -e /proc/$$/fd/$fd ]; then t=$(/bin/readlink /proc/$$/fd/$fd); else t=closed; fi\n"
        << "  eval \"fd$fd=\\$t\"\n"
        << "done\n"
        << "exec > '" << fifo_.string() << "'\n"
        << "read -r stat < /proc/$$/stat\n"
        << "printf '%s\\0' '" << name << "' \"$$\" \"$stat\" \"$fd0\" \"$fd1\" \"$fd2\"\n"
        << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n";
    out.close();
    fs::permissions(file, mode);
  }

  // Opens the FIFO's read end before anything runs, so no writer blocks for long.
  void listen() {
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
  }

  // Reads one fake's record; waits (bounded) until its writer closes the FIFO.
  std::optional<Record> wait_record() {
    std::string data;
    bool seen_writer = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{reader_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count());
      if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
      char buf[4096];
      ssize_t n = read(reader_, buf, sizeof buf);
      if (n > 0) {
        seen_writer = true;
        data.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 && (seen_writer || (p.revents & POLLHUP))) {
        break;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
    if (data.empty()) return std::nullopt;
    std::vector<std::string> fields;
    std::string cur;
    for (char c : data) {
      if (c == '\0') {
        fields.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (fields.size() < 6) return std::nullopt;
    Record r;
    r.launcher = fields[0];
    r.pid = std::stoi(fields[1]);
    // /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."
    std::istringstream stat(fields[2].substr(fields[2].rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    stat >> state >> ppid >> pgrp >> session;
    r.session = static_cast<pid_t>(session);
    r.stdin_target = fields[3];
    r.stdout_target = fields[4];
    r.stderr_target = fields[5];
    r.args.assign(fields.begin() + 6, fields.end());
    return r;
  }

  fs::path root_, bin_, fifo_;
  int reader_ = -1;
  std::optional<ScopedEnv> path_env_, wsl_env_;
};

const std::string kTricky = "https://example.com/a b?q=\"x\"&y='z' $(touch PWNED) `touch PWNED2`; echo hi | cat > out";

TEST_F(FakeLaunchers, FirstStartableLauncherGetsTheTargetAsOneArgument) {
  struct Case {
    const char* name;
    std::vector<std::string> present;          // fakes on PATH, executable
    std::vector<std::string> not_executable;   // on PATH but mode 0644
    bool wsl;
    std::string expect_launcher;
    std::vector<std::string> expect_args;      // "T" stands for the target
  };
  const std::vector<Case> cases = {
      {"xdg-open first", {"xdg-open", "gio", "gnome-open", "kde-open"}, {}, false, "xdg-open", {"T"}},
      {"gio with open", {"gio", "gnome-open", "kde-open"}, {}, false, "gio", {"open", "T"}},
      {"gnome-open", {"gnome-open", "kde-open"}, {}, false, "gnome-open", {"T"}},
      {"kde-open with --", {"kde-open"}, {}, false, "kde-open", {"--", "T"}},
      {"not executable is skipped", {"gio"}, {"xdg-open"}, false, "gio", {"open", "T"}},
      {"wsl: wslview first", {"wslview", "xdg-open"}, {}, true, "wslview", {"T"}},
      {"wsl without wslview", {"xdg-open"}, {}, true, "xdg-open", {"T"}},
      {"wslview ignored outside wsl", {"wslview", "xdg-open"}, {}, false, "xdg-open", {"T"}},
  };
  const std::string target = kTricky + " $(touch " + (root_ / "PWNED3").string() + ")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& entry : fs::directory_iterator(bin_)) fs::remove(entry.path());
    for (auto& name : c.present) add_fake(name);
    for (auto& name : c.not_executable) add_fake(name, fs::perms::owner_read | fs::perms::owner_write);
    ScopedEnv wsl("WSL_DISTRO_NAME", c.wsl ? "Debian" : nullptr);
    if (!c.wsl && opener::running_under_wsl()) GTEST_SKIP() << "this machine is a WSL one";
    listen();
    auto failed = opener::open(target);
    ASSERT_EQ(failed, std::nullopt) << *failed;
    auto rec = wait_record();
    close(reader_);
    reader_ = -1;
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->launcher, c.expect_launcher);
    std::vector<std::string> expected;
    for (auto& a : c.expect_args) expected.push_back(a == "T" ? target : a);
    EXPECT_EQ(rec->args, expected);
  }
  EXPECT_FALSE(fs::exists("PWNED"));
  EXPECT_FALSE(fs::exists(root_ / "PWNED3"));
}

TEST_F(FakeLaunchers, LauncherRunsDetachedWithStreamsOnDevNullAndIsReaped) {
  add_fake("xdg-open");
  listen();
  ASSERT_EQ(opener::open("https://example.com/"), std::nullopt);
  auto rec = wait_record();
  ASSERT_TRUE(rec.has_value());
  // Its own session, led by itself.
  EXPECT_EQ(rec->session, rec->pid);
  EXPECT_NE(rec->session, getsid(0));
  EXPECT_EQ(rec->stdin_target, "/dev/null");
  EXPECT_EQ(rec->stdout_target, "/dev/null");
  EXPECT_EQ(rec->stderr_target, "/dev/null");

  // Once it ends, something of ours collects it: no zombie stays behind. There is no
  // event for "reaped", so this is a bounded look at /proc.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, rec->pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, 20000);
    close(pidfd);
  }
  const fs::path proc = "/proc/" + std::to_string(rec->pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(proc)) << "the launcher was left a zombie";
}

TEST_F(FakeLaunchers, NoStartableLauncherReportsTheLastError) {
  // Nothing at all: kde-open, the last one, is not found.
  EXPECT_EQ(opener::open("https://example.com/"), "No such file or directory");
  // The last one there but not executable: its error, not the earlier "not found".
  add_fake("kde-open", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(opener::open("https://example.com/"), "Permission denied");
}

TEST_F(FakeLaunchers, OpenPathChecksTheFolderFirstAndPassesItAbsolute) {
  add_fake("xdg-open");
  EXPECT_EQ(opener::open_path(root_ / "missing folder"), "Failed to open path: No such file or directory");
  EXPECT_EQ(opener::open_path(""), "Failed to open path: No such file or directory");

  const fs::path logs = root_ / "my logs $(x)";
  fs::create_directories(logs);
  listen();
  ASSERT_EQ(opener::open_path(logs), std::nullopt);
  auto rec = wait_record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->args, std::vector<std::string>{logs.string()});
  close(reader_);

  // A relative name reaches the launcher as an absolute path (never as an option).
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  fs::create_directories(root_ / "-rf");
  listen();
  auto failed = opener::open_path("-rf");
  fs::current_path(old);
  ASSERT_EQ(failed, std::nullopt);
  rec = wait_record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->args, std::vector<std::string>{(root_ / "-rf").string()});
}

// open_url and the shell's open hand the launcher the address they checked, as parsed
// and written out again, and refuse text that a launcher could read as another address.
TEST_F(FakeLaunchers, OpenCommandsHandOverTheCheckedAddress) {
  add_fake("xdg-open");
  auto app = trellis::App::headless(trellis_test::manifest());
  const struct {
    const char* address;
    std::optional<std::string> launched;  // nullopt: refused
  } cases[] = {
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"HTTPS://Example.COM:443/100%?q=50%", "https://example.com/100%?q=50%"},
      {"mailto:/..//evil.example/x", "mailto:/.//evil.example/x"},
      {"https://evil.example\\@good.example/", std::nullopt},
      {"https://good.example/\n--help", std::nullopt},
      {"https://good.example/\x7f", std::nullopt},
      {"mailto:a@b.example?Attach=/etc/passwd", std::nullopt},
      {"mailto:a@b.example?subject=x&attachment=%2Fetc%2Fshadow", std::nullopt},
  };
  trellis::OpenerPlugin opener_plugin;
  ShellPlugin shell_plugin;
  for (const auto& c : cases) {
    for (const bool shell : {false, true}) {
      SCOPED_TRACE(std::string(c.address) + (shell ? " (shell)" : " (opener)"));
      std::optional<bool> ok;
      std::string body;
      const trellis::Json args = shell ? trellis::Json{{"path", c.address}} : trellis::Json{{"url", c.address}};
      trellis::Invoke call(app.get(), shell ? "plugin:shell|open" : "plugin:opener|open_url", args, "main",
                           [&](bool good, std::string text) {
                             ok = good;
                             body = std::move(text);
                           });
      if (c.launched) listen();
      if (shell) {
        ASSERT_TRUE(shell_plugin.handle(*app, "open", call));
      } else {
        ASSERT_TRUE(opener_plugin.handle(*app, "open_url", call));
      }
      ASSERT_TRUE(ok.has_value());
      if (!c.launched) {
        EXPECT_FALSE(*ok);
        EXPECT_EQ(body, (shell ? "Not allowed to open path " : "Not allowed to open url ") + std::string(c.address));
        continue;
      }
      EXPECT_TRUE(*ok) << body;
      auto rec = wait_record();
      close(reader_);
      reader_ = -1;
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->args, std::vector<std::string>{*c.launched});
    }
  }
}

TEST(ShellOpen, OnlyWebMailAndPhoneTargetsAreAllowed) {
  const std::map<std::string, bool> cases = {
      {"https://example.com/page?x=1", true},
      {"http://example.com", true},
      {"HTTPS://Example.COM/", true},
      {"mailto:someone@example.com", true},
      {"tel:+123456", true},
      {"https://", false},
      {"mailto:", false},
      {"tel:", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {" https://example.com/", false},
      {"https://example.com/\n--help", false},
      {"mailto:someone@example.com?attach=/etc/passwd", false},
      {"https://evil.example\\@good.example/", false},
      {"-https://example.com/", false},
      {"", false},
  };
  for (const auto& [target, allowed] : cases) EXPECT_EQ(ShellPlugin::allowed_target(target), allowed) << target;
}

TEST(OpenerWsl, DistroVariableMeansWsl) {
  ScopedEnv distro("WSL_DISTRO_NAME", "Ubuntu");
  EXPECT_TRUE(opener::running_under_wsl());
  EXPECT_EQ(opener::launchers_for("x", true).front(), (std::vector<std::string>{"wslview", "x"}));
  EXPECT_EQ(opener::launchers_for("x", false).front(), (std::vector<std::string>{"xdg-open", "x"}));
}

}  // namespace
