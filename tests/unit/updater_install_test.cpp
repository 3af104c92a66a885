/*
 * Runs the update path end to end against a local HTTP server, then exercises the installer
 * underneath it directly. The first fixture signs a package, publishes it in a release JSON and
 * calls download_and_install() with a host that records events and restarts. Two gates shared by
 * the server handler and the tests split the package body into separately observed chunks or hold
 * a download half way. The second fixture skips the network and passes bytes through verify(),
 * install() and replace_file_atomically(). Both judge the outcome by what is on disk: the
 * AppImage's bytes and mode, and leftover temporary files.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "updater/updater_commands.h"
#include "updater_test_support.h"

namespace {

using namespace updater_test;
using zephyn::DesktopUpdateProgress;
using zephyn::UpdaterState;
using Events = std::vector<RecordingHost::Event>;

// The fixed seed makes the bytes the same on every run, since the standard specifies mt19937's
// output. They can include NUL and bytes above 0x7f, so the package has to travel as counted
// binary and not as C text.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The payload is compared as exact text, so key order and number format count: percent is passed
// as a string to tell "25.0" from "25".
std::string progress(const char* status, const char* percent) {
  return std::string(R"({"status":")") + status + R"(","percent":)" + percent + R"(,"version":"1.7.0"})";
}

const RecordingHost::Event kInstalling{"desktop-update-progress", progress("installing", "100.0")};
// Order matters here: the tests compare whole event lists, so the ready event has to come before
// the available one.
const Events kReadyEvents = {{"desktop-update-ready", R"({"version":"1.7.0"})"},
                             {"update-available", R"({"version":"1.7.0"})"}};

// The mask drops the file type bits and keeps the permissions plus setuid, setgid and sticky.
// stat() follows symlinks, so a link yields its target's mode. If stat() fails, the zeroed struct
// gives 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// One update server with a signed package, an AppImage to replace and a recording host.
class InstallTest : public ::testing::Test {
 protected:
  static constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";

  void SetUp() override {
    package = random_bytes(1000, 42);
    write_file(dir / "pkg", package);
    // The package must be on disk before this, because signing reads the file. The release JSON
    // carries the signature file's text wrapped in base64.
    signature = base64_of_text(minisign_sign(dir / "pkg", test_key()), dir);
    appimage = dir / "Zephyn_Chat.AppImage";
    // The old program gets the unusual mode 0751, so a replacement that fell back to a common
    // default such as 0644 or 0755 would show up in the mode check.
    write_file(appimage, kOldProgram);
    ::chmod(appimage.c_str(), 0751);
    appimage_env = std::make_unique<EnvVar>("APPIMAGE", appimage.c_str());
    serve_release("1.7.0", signature);
    recorder = std::make_unique<RecordingHost>(&state, std::vector<std::string>{server.base() + "/latest.json"});
    // The package's second part goes out once the first progress event has been seen, so
    // the chunks arrive apart.
    recorder->on_event([this](const RecordingHost::Event& e) {
      // Matching the quoted status keeps the "installing" event from opening the gate; a download
      // event means the client has taken in the first part of the body.
      if (e.first == "desktop-update-progress" && e.second.find("\"download\"") != std::string::npos) first_chunk.open();
    });
  }

  // Routing the same path again changes what the next check sees, so a test can publish another
  // version or signature in mid-test.
  void serve_release(const std::string& version, const std::string& sig) {
    server.route("/latest.json", 200, "OK", release_json(version, server.base() + "/pkg", sig));
  }

  // Serves the body as `first` bytes, then (after the first progress event) the rest.
  void serve_package(const std::string& body, bool with_length, std::size_t first = 250, bool cut_short = false) {
    // The handler runs after serve_package() has returned, so it copies the arguments; the gates
    // are reached through this.
    server.route("/pkg", [=, this](const Request&, Connection& c) {
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      c.send(head + "\r\n" + body.substr(0, first));
      // A whole body ends here without touching the gates. With cut_short the connection ends
      // early as well: 250 bytes arrive while Content-Length still promises 1000.
      if (first >= body.size() || cut_short) return;
      if (!first_chunk.wait()) return;
      if (!release_rest.wait()) return;
      c.send(body.substr(first));
    });
  }

  // An empty result means success; otherwise the string is the error text.
  std::optional<std::string> run() { return zephyn::download_and_install(recorder->host()); }

  void expect_untouched_install() {
    EXPECT_EQ(read_file(appimage), kOldProgram);
    EXPECT_FALSE(state.readyVersion);
    EXPECT_FALSE(state.progress);
    EXPECT_EQ(recorder->restarts(), 0);
  }

  TempDir dir;
  HttpServer server;
  std::string package;
  std::string signature;
  fs::path appimage;
  std::unique_ptr<EnvVar> appimage_env;
  // Declared before the recorder, which keeps a pointer to it, so the state is destroyed after its
  // user.
  UpdaterState state;
  std::unique_ptr<RecordingHost> recorder;
  // Opened by the recorder's hook, so a body sent in two parts needs the recorder as its host;
  // another host would leave the handler waiting.
  Gate first_chunk;
  // Opened by the test: up front when the rest may follow at once, or later to keep a run inside
  // its download.
  Gate release_rest;
};

TEST_F(InstallTest, ChunkPercentsThenInstallReadyAndRestart) {
  release_rest.open();
  serve_package(package, true);
  EXPECT_EQ(run(), std::nullopt);

  // 250 of 1000 bytes gives 25.0. The second chunk completes the body, yet 99.0 is reported: 100.0
  // is kept for the installing event.
  Events expected = {{"desktop-update-progress", progress("download", "25.0")},
                     {"desktop-update-progress", progress("download", "99.0")},
                     kInstalling};
  expected.insert(expected.end(), kReadyEvents.begin(), kReadyEvents.end());
  EXPECT_EQ(recorder->events(), expected);
  EXPECT_EQ(recorder->restarts(), 1);

  EXPECT_EQ(read_file(appimage), package);
  EXPECT_EQ(mode_of(appimage), 0751u);
  // The new file is prepared beside the AppImage under a dotted name, so a leftover would appear
  // in this directory.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".Zephyn_Chat.AppImage.update-"), std::string::npos)
        << "left behind: " << entry.path();

  EXPECT_EQ(state.availableVersion, "1.7.0");
  EXPECT_EQ(state.readyVersion, "1.7.0");
  // Success leaves the last progress in place, whereas the failure cases below expect it to be
  // cleared.
  ASSERT_TRUE(state.progress);
  EXPECT_EQ(state.progress->status, "installing");
  EXPECT_EQ(state.progress->percent, 100.0);
  EXPECT_EQ(state.progress->version, "1.7.0");

  auto requests = server.requests();
  // One request for the release JSON and one for the package; the assert guards the index below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/pkg");
  EXPECT_EQ(requests[1].header("accept"), "application/octet-stream");
  EXPECT_EQ(requests[1].header("user-agent"), "trellis-plugin-updater/2.14.0");
}

// With no total there is no fraction to compute, so each chunk reports 50.0. The two gated parts
// therefore give two identical events, and installing still reports 100.0.
TEST_F(InstallTest, WithoutContentLengthEveryChunkIsFifty) {
  release_rest.open();
  serve_package(package, false);
  EXPECT_EQ(run(), std::nullopt);
  Events expected = {{"desktop-update-progress", progress("download", "50.0")},
                     {"desktop-update-progress", progress("download", "50.0")},
                     kInstalling};
  expected.insert(expected.end(), kReadyEvents.begin(), kReadyEvents.end());
  EXPECT_EQ(recorder->events(), expected);
  EXPECT_EQ(read_file(appimage), package);
}

// Covers both signature algorithms and both encodings in the release JSON: base64 of the signature
// file, or its plain text.
TEST_F(InstallTest, SignatureFormsThatVerify) {
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {
      {"legacy, base64", base64_of_text(minisign_sign(dir / "pkg", test_key(), true), dir)},
      {"prehashed, file text", minisign_sign(dir / "pkg", test_key())},
  };
  release_rest.open();
  serve_package(package, true, package.size());
  for (const auto& c : cases) {
    // Puts the old program back, or the second case would pass on the file the first one
    // installed.
    write_file(appimage, kOldProgram);
    serve_release("1.7.0", c.signature);
    EXPECT_EQ(run(), std::nullopt) << c.name;
    EXPECT_EQ(read_file(appimage), package) << c.name;
  }
}

TEST_F(InstallTest, FailuresLeaveTheProgramAsItWas) {
  TempDir keys;
  auto [other_pub, other_sec] = minisign_keypair(keys, "other");
  std::string tampered = package;
  // Flips one bit in the last byte. The length stays 1000, so the download succeeds and the
  // signature check has to catch it.
  tampered[999] = static_cast<char>(tampered[999] ^ 0x20);

  enum class Expect { Nothing, Download, Installing };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    Expect events;  // none; download progress only; up to "installing"
    // "0.9.0" is the value planted before each run, so finding it again shows the run stopped
    // before recording a version. "1.7.0" means the check succeeded and a later step failed.
    std::optional<std::string> available_after;
  } cases[] = {
      {"updates disabled",
       [] { ::setenv("ZEPHYN_CHAT_DISABLE_UPDATES", "1", 1); }, "updates disabled", Expect::Nothing, "0.9.0"},
      {"check fails", [this] { server.route("/latest.json", 500, "Internal Server Error", ""); },
       "Could not fetch a valid release JSON from the remote", Expect::Nothing, "0.9.0"},
      {"no newer version", [this] { serve_release("1.6.0-zephyn.4", signature); }, "no update available",
       Expect::Nothing, "0.9.0"},
      {"download 404", [] {}, "`Download request failed with status: 404 Not Found`", Expect::Nothing, "1.7.0"},
      {"body cut short", [this] { serve_package(package, true, 250, true); }, "(transport)", Expect::Download,
       "1.7.0"},
      {"another key",
       [&, this] {
         serve_package(package, true, package.size());
         serve_release("1.7.0", base64_of_text(minisign_sign(dir / "pkg", other_sec), dir));
       },
       std::string(trellis::minisign::kDifferentKey), Expect::Installing, "1.7.0"},
      {"tampered package", [&, this] { serve_package(tampered, true, tampered.size()); },
       std::string(trellis::minisign::kVerificationFailed), Expect::Installing, "1.7.0"},
      {"signature not base64", [this] {
         serve_package(package, true, package.size());
         serve_release("1.7.0", "%%%");
       },
       "invalid signature: not base64", Expect::Installing, "1.7.0"},
      {"not running from an AppImage",
       [this] {
         serve_package(package, true, package.size());
         ::unsetenv("APPIMAGE");
       },
       "invalid updater binary format", Expect::Installing, "1.7.0"},
  };
  release_rest.open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are reset before arrange(), which may change them, so one case's setting
    // doesn't reach the next. The default routes below work the same way: "download 404" needs no
    // arranging because /pkg already answers 404.
    EnvVar disabled("ZEPHYN_CHAT_DISABLE_UPDATES", nullptr);
    EnvVar appimage_var("APPIMAGE", appimage.c_str());
    server.route("/pkg", 404, "Not Found", "");
    serve_release("1.7.0", signature);
    state.availableVersion = "0.9.0";
    // A fresh host per case starts with no events or restarts. It lacks the hook that opens
    // first_chunk, which is why the cases serve a whole body or a cut one and never two gated
    // parts.
    RecordingHost host(&state, {server.base() + "/latest.json"});
    c.arrange();
    const std::size_t requests_before = server.requests().size();

    auto failed = zephyn::download_and_install(host.host());
    ASSERT_TRUE(failed);
    // "(transport)" is a marker, not the expected text: the wording comes from the HTTP layer, so
    // the test asks just that the message names the package URL.
    if (c.error == "(transport)") {
      EXPECT_NE(failed->find(server.base() + "/pkg"), std::string::npos) << *failed;
    } else {
      EXPECT_EQ(*failed, c.error);
    }

    const Events events = host.events();
    switch (c.events) {
      case Expect::Nothing:
        EXPECT_TRUE(events.empty());
        break;
      case Expect::Download:
        ASSERT_FALSE(events.empty());
        for (const auto& e : events) EXPECT_NE(e.second.find("\"download\""), std::string::npos) << e.second;
        break;
      case Expect::Installing:
        ASSERT_FALSE(events.empty());
        // Installing is announced before the signature is verified, so even a bad signature or a
        // missing APPIMAGE has this as its last event.
        EXPECT_EQ(events.back(), kInstalling);
        break;
    }
    EXPECT_EQ(state.availableVersion, c.available_after);
    EXPECT_EQ(host.restarts(), 0);
    EXPECT_EQ(read_file(appimage), kOldProgram);
    EXPECT_FALSE(state.readyVersion);
    EXPECT_FALSE(state.progress);
    if (std::string(c.name) == "updates disabled") {
      // The disabled setting must stop the run before it contacts the server at all.
      EXPECT_EQ(server.requests().size(), requests_before);
    }
  }
}

TEST_F(InstallTest, SecondRunIsRefusedWhileOneIsOn) {
  serve_package(package, true);
  // The placeholder differs from both success and a real error, so an empty value later proves
  // that run() returned.
  std::optional<std::string> first_result = std::string("(not run)");
  std::thread first([&] { first_result = run(); });
  // From here the server handler is blocked on release_rest, which pins the first run in its
  // download while the second is tried.
  ASSERT_TRUE(first_chunk.wait());  // the first run is downloading

  auto second = zephyn::download_and_install(recorder->host());
  EXPECT_EQ(second, "an update is already being downloaded or installed");

  release_rest.open();
  // Joining first makes it valid to read first_result, which the other thread writes.
  first.join();
  EXPECT_EQ(first_result, std::nullopt);
  EXPECT_EQ(read_file(appimage), package);
  EXPECT_EQ(recorder->restarts(), 1);
  // Once the first run has ended, a new run may start.
  serve_release("1.6.0-zephyn.4", signature);
  // The older version ends this run at the check. Getting this message and not the refusal shows
  // that the finished run gave up its claim.
  EXPECT_EQ(run(), "no update available");
}

// --- the platform installer --------------------------------------------------------------

class PlatformInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package = random_bytes(300, 3);
    write_file(dir / "pkg", package);
    // Here the signature is the plain minisign text, handed straight to verify() without the
    // base64 layer used in the release JSON.
    signature = minisign_sign(dir / "pkg", test_key());
  }
  TempDir dir;
  std::string package;
  std::string signature;
  // The endpoint just completes the configuration: these tests call verify() and install(), and no
  // release is fetched from it.
  trellis::Updater updater = build_updater({"http://127.0.0.1:9/latest.json"});
};

// A rename onto the link's own path would replace the link and leave the real file old. The link
// must therefore be resolved first, and the mode taken from the real file.
TEST_F(PlatformInstallTest, ReplacesTheFileBehindASymlink) {
  const fs::path real = dir / "real.AppImage";
  const fs::path link = dir / "Zephyn.AppImage";
  write_file(real, "old");
  ::chmod(real.c_str(), 0700);
  fs::create_symlink(real, link);
  EnvVar env("APPIMAGE", link.c_str());

  std::string error;
  auto verified = updater.verify({package.begin(), package.end()}, signature, &error);
  ASSERT_TRUE(verified) << error;
  EXPECT_EQ(updater.install(*verified), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), package);
  EXPECT_EQ(mode_of(real), 0700u);
}

// One verified package is used for each target, so the failures come from the target and not from
// the signature. An empty APPIMAGE counts as unset, while a missing file is reported by its path.
TEST_F(PlatformInstallTest, InstallTargets) {
  std::string error;
  auto verified = updater.verify({package.begin(), package.end()}, signature, &error);
  ASSERT_TRUE(verified) << error;
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    const char* appimage;  // null: unset
    std::string expected;  // the error text, or a part of it
  } cases[] = {
      {"unset", nullptr, "invalid updater binary format"},
      {"empty", "", "invalid updater binary format"},
      {"missing file", "/nonexistent/Zephyn.AppImage", "/nonexistent/Zephyn.AppImage"},
  };
  for (const auto& c : cases) {
    EnvVar env("APPIMAGE", c.appimage);
    auto failed = updater.install(*verified);
    ASSERT_TRUE(failed) << c.name;
    EXPECT_NE(failed->find(c.expected), std::string::npos) << c.name << ": " << *failed;
  }
  // Called directly with a directory as the target: the type check has to refuse it, even with no
  // bytes to write.
  auto not_regular = trellis::replace_file_atomically(dir / "folder", {});
  ASSERT_TRUE(not_regular);
  EXPECT_NE(not_regular->find("not a regular file"), std::string::npos) << *not_regular;
}

TEST_F(PlatformInstallTest, StartRemovesAReplacementKilledBeforeItsRename) {
  const fs::path apps = dir.path() / "Applications";
  fs::create_directory(apps);
  const fs::path appimage = apps / "Zephyn.AppImage";
  write_file(appimage, "old");
  EnvVar env("APPIMAGE", appimage.c_str());
  const std::vector<std::uint8_t> big(64 * 1024, 7);
  // Interrupts the replacement while it is writing, so the temporary exists but was never renamed
  // over the AppImage.
  ASSERT_TRUE(zephyn_test::killed_while_writing([&] { (void)trellis::replace_file_atomically(appimage, big); }));
  auto names = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(apps)) out.insert(e.path().filename().string());
    return out;
  };
  ASSERT_EQ(names().size(), 2u) << "the AppImage and the temporary";
  // Two near misses for the cleanup. The first has the right prefix but a tail of five characters,
  // not six like "AbCd12"; the second has a six-character tail but belongs to another AppImage.
  // Matching on the prefix alone, or on ".update-" alone, would delete a user's file.
  write_file(apps / ".Zephyn.AppImage.update-notes", "the user's");
  write_file(apps / ".Other.AppImage.update-AbCd12", "the user's");

  auto app = trellis::App::headless({});
  trellis::UpdaterPlugin plugin;
  // initialize() is given no path, so APPIMAGE, set above, is what leads it to this folder. Of the
  // four files present, just the abandoned temporary may go.
  ASSERT_EQ(plugin.initialize(*app, nullptr), std::nullopt);
  EXPECT_EQ(names(), (std::set<std::string>{"Zephyn.AppImage", ".Zephyn.AppImage.update-notes",
                                            ".Other.AppImage.update-AbCd12"}));
  EXPECT_EQ(read_file(appimage), "old");
}

TEST_F(PlatformInstallTest, UnverifiedBytesNeverReachTheInstaller) {
  // verify() is the only way to a VerifiedPackage: a failed verification gives none.
  std::string other = package;
  // Flips the lowest bit of the first byte, so the size and the other 299 bytes still match what
  // was signed.
  other[0] = static_cast<char>(other[0] ^ 1);
  std::string error;
  EXPECT_FALSE(updater.verify({other.begin(), other.end()}, signature, &error));
  EXPECT_EQ(error, trellis::minisign::kVerificationFailed);
  // Checked at compile time: adding a public constructor that takes raw bytes would break the
  // build here, before such a package could be passed to install().
  static_assert(!std::is_constructible_v<trellis::VerifiedPackage, std::vector<std::uint8_t>>);
}

}  // namespace
