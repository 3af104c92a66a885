// The login-autostart manager: the entry's exact bytes, the Exec= quoting as a real
// desktop-entry reader sees it, and the file operations.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "trellis/autostart.h"
#include "trellis/program.h"

namespace fs = std::filesystem;
using trellis::AutostartPlugin;
namespace autostart = trellis::autostart;

namespace {

using ScopedEnv = zephyn_test::EnvVar;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string entry_for(const std::string& exec_line) {
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Zephyn Chat\nComment=Zephyn Chat startup script\n" +
         exec_line + "\nStartupNotify=false\nTerminal=false";
}

class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/autostart-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    home_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  AutostartPlugin plugin(std::vector<std::string> args = {}) {
    return AutostartPlugin("Zephyn Chat", std::move(args), [this] { return std::optional<fs::path>(home_); });
  }
  fs::path entry() const { return home_ / ".config" / "autostart" / "Zephyn Chat.desktop"; }

  fs::path home_;
};

TEST_F(AutostartFiles, EnableWritesTheEightLinesExactly) {
  struct Case {
    const char* name;
    std::optional<std::string> appimage;  // nullopt: unset
    std::string expected_program;         // empty: the running executable
  };
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The AppImage file this process runs from (here: a link to the running executable).
  const std::string appimage = (home_ / "Zephyn_Chat-x86_64.AppImage").string();
  fs::create_symlink(exe, appimage);
  const std::vector<Case> cases = {
      {"no AppImage: the running executable", std::nullopt, exe},
      {"AppImage", appimage, appimage},
      {"AppImage not UTF-8: the executable", std::string("/opt/apps/\xff\xfe.AppImage"), exe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decided = trellis::decide_running_program(c.appimage ? c.appimage->c_str() : nullptr, nullptr, exe);
    ASSERT_TRUE(decided.has_value());
    std::optional<std::string> program = decided->path;
    EXPECT_EQ(*program, c.expected_program);
    ASSERT_EQ(program->find_first_of(" \"$\\%"), std::string::npos) << "this case needs a plain path";

    auto p = plugin();
    p.set_program(*program);
    ASSERT_EQ(p.enable(), std::nullopt);
    // A plain path, then one space for the (empty) launch arguments; no final newline.
    EXPECT_EQ(read_file(entry()), entry_for("Exec=" + c.expected_program + " "));
  }
}

TEST_F(AutostartFiles, EnableCreatesTheFolderAndTruncatesAnOldEntry) {
  auto p = plugin({"--minimised", "two words"});
  p.set_program("/usr/bin/prog");
  ASSERT_FALSE(fs::exists(home_ / ".config"));
  ASSERT_EQ(p.enable(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(home_ / ".config" / "autostart"));
  const std::string first = read_file(entry());
  EXPECT_EQ(first, entry_for("Exec=/usr/bin/prog --minimised \"two words\""));

  std::ofstream(entry(), std::ios::app) << std::string(4096, 'x');
  ASSERT_EQ(p.enable(), std::nullopt);
  EXPECT_EQ(read_file(entry()), first);
}

TEST_F(AutostartFiles, EnableDisableAndIsEnabled) {
  auto p = plugin();
  p.set_program("/usr/bin/prog");
  auto state = p.is_enabled();
  ASSERT_TRUE(state.ok()) << state.error;
  EXPECT_FALSE(*state.value);

  // Disabling what is not there is no error, with or without the folder.
  EXPECT_EQ(p.disable(), std::nullopt);
  ASSERT_EQ(p.enable(), std::nullopt);
  EXPECT_TRUE(*p.is_enabled().value);
  EXPECT_EQ(p.disable(), std::nullopt);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(*p.is_enabled().value);
  EXPECT_EQ(p.disable(), std::nullopt);
}

TEST_F(AutostartFiles, OperatingSystemErrorsAreReported) {
  // ".config" is a file: the folder cannot be made.
  std::ofstream(home_ / ".config") << "not a folder";
  auto p = plugin();
  p.set_program("/usr/bin/prog");
  auto failed = p.enable();
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->empty());
  EXPECT_EQ(failed->find("Failed to find home directory"), std::string::npos);
}

TEST_F(AutostartFiles, EnableReplacesALinkInThePlaceOfTheEntryAndNeverWritesThroughIt) {
  fs::create_directories(entry().parent_path());
  const fs::path mine = home_ / "notes.txt";
  std::ofstream(mine) << "the user's own file";
  fs::create_symlink(mine, entry());
  auto p = plugin();
  p.set_program("/usr/bin/prog");
  ASSERT_EQ(p.enable(), std::nullopt);
  EXPECT_EQ(read_file(mine), "the user's own file");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry())));
  EXPECT_EQ(read_file(entry()), entry_for("Exec=/usr/bin/prog "));
}

TEST_F(AutostartFiles, DisableWithAFileInPlaceOfTheFolderFindsNoEntry) {
  fs::create_directories(home_ / ".config");
  std::ofstream(home_ / ".config" / "autostart") << "not a folder";
  auto p = plugin();
  EXPECT_EQ(p.disable(), std::nullopt);
  auto state = p.is_enabled();
  ASSERT_TRUE(state.ok()) << state.error;
  EXPECT_FALSE(*state.value);
  EXPECT_EQ(read_file(home_ / ".config" / "autostart"), "not a folder");
}

TEST_F(AutostartFiles, StartRemovesWhatAKilledEnableLeftBehind) {
  auto p = plugin();
  p.set_program("/usr/bin/" + std::string(8192, 'p'));
  ASSERT_TRUE(zephyn_test::killed_while_writing([&] { (void)p.enable(); }));
  const fs::path folder = entry().parent_path();
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "one temporary";
  std::ofstream(folder / "Zephyn Chat.desktop.bak") << "the user's";
  std::ofstream(folder / "other.desktop") << "the user's";

  auto app = trellis::App::headless({});
  auto started = plugin();
  ASSERT_EQ(started.initialize(*app, nullptr), std::nullopt);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Zephyn Chat.desktop.bak", "other.desktop"}));
}

TEST(AutostartHome, WithoutHomeEveryOperationFails) {
  AutostartPlugin p("Zephyn Chat", {}, [] { return std::optional<fs::path>(); });
  p.set_program("/usr/bin/prog");
  EXPECT_EQ(p.enable(), "Failed to find home directory");
  EXPECT_EQ(p.disable(), "Failed to find home directory");
  auto state = p.is_enabled();
  EXPECT_FALSE(state.ok());
  EXPECT_EQ(state.error, "Failed to find home directory");
}

TEST(AutostartHome, HomeVariableFirstThenThePasswordEntry) {
  struct passwd* pw = getpwuid(getuid());
  const std::optional<fs::path> from_passwd =
      pw && pw->pw_dir && *pw->pw_dir ? std::optional<fs::path>(pw->pw_dir) : std::nullopt;
  struct Case {
    const char* home;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"/home/someone", fs::path("/home/someone")},
      {"", from_passwd},
      {nullptr, from_passwd},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(autostart::home_dir(), c.expected) << (c.home ? c.home : "(unset)");
  }
}

TEST(AutostartExec, ArgumentsAreQuotedOnlyWhenNeeded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/prog", "/usr/bin/prog"},
      {"/opt/x-1.2/App_Image+v=3,ü", "/opt/x-1.2/App_Image+v=3,ü"},
      {"/home/u/My Apps/Zephyn.AppImage", "\"/home/u/My Apps/Zephyn.AppImage\""},
      // ", `, $ and \ are escaped inside the quotes; the key-file layer then doubles
      // every backslash.
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a'b", "\"/a'b\""},
      {"/a;b", "\"/a;b\""},
      {"/a\tb", "\"/a\\tb\""},
      {"/a\nb", "\"/a\\nb\""},
      // "%" would start a field code.
      {"/100%/prog", "/100%%/prog"},
  };
  for (const auto& [arg, written] : cases) EXPECT_EQ(autostart::exec_argument(arg), written) << arg;
}

// The entry as GLib's desktop-entry reader runs it: the program at an awkward path
// must start, and with no arguments. (No "%" here: GLib looks for the program before
// it undoes "%%", so it would not find one; the table above covers "%".)
TEST_F(AutostartFiles, QuotedProgramStartsThroughADesktopEntryReader) {
  const fs::path dir = home_ / "My Apps $HOME `id` \"q\" 'a' \\ \\\" \\\\ (x) #;&|<>*?~ \t\n";
  fs::create_directories(dir);
  const fs::path program = dir / "Zephyn Chat.AppImage";
  const fs::path fifo = home_ / "started.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream out(program);
    out << "#!/bin/sh\nexec > '" << fifo.string() << "'\nprintf '%s\\0%s\\0' \"$0\" \"$#\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);

  auto p = plugin();
  p.set_program(program.string());
  ASSERT_EQ(p.enable(), std::nullopt);
  const std::string text = read_file(entry());
  EXPECT_NE(text.find("Exec=\""), std::string::npos) << text;

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr) << text;
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_object_unref(info);

  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{reader, POLLIN, 0};
    if (poll(&pfd, 1, 20000) <= 0) break;
    char buf[4096];
    ssize_t n = read(reader, buf, sizeof buf);
    if (n > 0) data.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 && !data.empty()) break;
    else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  close(reader);
  EXPECT_EQ(data, program.string() + std::string(1, '\0') + "0" + std::string(1, '\0'));
}

}  // namespace
