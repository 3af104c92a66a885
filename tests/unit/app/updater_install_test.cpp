/*
 * Runs download_and_install against a local server with packages signed through minisign_sign,
 * then checks the installed file, its mode, the events, the state slots and the restart count. The
 * first fixture writes an old program and publishes release 1.7.0; a test must still serve /pkg,
 * and a body sent in two parts is held until the release_rest gate opens. The second fixture skips
 * the server and calls the updater's verify and install itself. The closing tests check package
 * recognition and the version field of a trusted comment.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "updater/updater_commands.h"
#include "updater_host_support.h"

namespace {

using namespace updater_test;
using zephyn::DesktopUpdateProgress;
using zephyn::UpdaterState;
using Events = std::vector<RecordingHost::Event>;

// The same length and seed give the same bytes on each run, because the output of std::mt19937 is
// fixed by the standard. One draw fills one byte, from its low 8 bits.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// percent is text because its spelling in the JSON counts: "25.0" and "25" are different payloads.
std::string progress(const char* status, const char* percent) {
  return std::string(R"({"status":")") + status + R"(","percent":)" + percent + R"(,"version":"1.7.0"})";
}

// Sent once the download is complete and before the signature is checked, so the runs that fail on
// a bad signature end with this event too.
const RecordingHost::Event kInstalling{"desktop-update-progress", progress("installing", "100.0")};
// The expected order after a successful install: the ready event first, then update-available.
const Events kReadyEvents = {{"desktop-update-ready", R"({"version":"1.7.0"})"},
                             {"update-available", R"({"version":"1.7.0"})"}};

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a path that cannot be read gives mode 0 and not leftover stack bytes. stat
  // follows symlinks, so the mode is that of the target.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100751 becomes 0751.
  return st.st_mode & 07777;
}

// One update server with a signed package, an AppImage to replace and a recording host.
class InstallTest : public ::testing::Test {
 protected:
  static constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";

  void SetUp() override {
    package = appimage_bytes(random_bytes(984, 42));
    // Made from the bytes just built, so a test that changes the package must sign it again or
    // expect a refusal.
    signature = signed_as(package, "1.7.0");
    appimage = dir / "Zephyn_Chat.AppImage";
    write_file(appimage, kOldProgram);
    ::chmod(appimage.c_str(), 0751);
    serve_release("1.7.0", signature);
    recorder = std::make_unique<RecordingHost>(&state, std::vector<std::string>{server.base() + "/latest.json"},
                                               appimage_program(appimage), trellis::Packaging::AppImage);
    // The package's second part goes out once the first progress event has been seen, so
    // the chunks arrive apart.
    recorder->on_event([this](const RecordingHost::Event& e) {
      // The quotes make this match the status value, so an "installing" event does not open the
      // gate.
      if (e.first == "desktop-update-progress" && e.second.find("\"download\"") != std::string::npos) first_chunk.open();
    });
  }

  // The manifest's signature field for the bytes, signed by the key as the version (or
  // with the trusted comment given).
  std::string signed_as(const std::string& bytes, const std::string& version, const fs::path& key = test_key(),
                        std::optional<std::string> comment = std::nullopt) {
    // The counter gives each call a file of its own: signed-1, signed-2 and so on.
    const fs::path file = dir / ("signed-" + std::to_string(++signed_files));
    write_file(file, bytes);
    // The manifest carries the whole signature text as base64, not the raw minisign lines.
    return base64_of_text(minisign_sign(file, key, false, version, comment), dir);
  }

  void serve_release(const std::string& version, const std::string& sig) {
    server.route("/latest.json", 200, "OK", release_json(version, server.base() + "/pkg", sig));
  }

  // Serves the body as `first` bytes, then (after the first progress event) the rest.
  void serve_package(const std::string& body, bool with_length, std::size_t first = 250, bool cut_short = false) {
    // The handler runs after this function has returned, so body and the flags are captured by
    // copy.
    server.route("/pkg", [=, this](const Request&, Connection& c) {
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      // Left out, the client learns the end of the body only from the connection closing and has
      // no total to compute a percentage from.
      if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      c.send(head + "\r\n" + body.substr(0, first));
      // With first at least as large as the body, everything has gone out and no gate is waited
      // for. With cut_short the connection ends after first bytes although the header promised the
      // full length.
      if (first >= body.size() || cut_short) return;
      // Waiting for the client's first progress event keeps the two parts from being read as one
      // chunk. The second gate lets a test hold the download half done.
      if (!first_chunk.wait()) return;
      if (!release_rest.wait()) return;
      c.send(body.substr(first));
    });
  }

  // nullopt means the update was installed; otherwise the result is the error text.
  std::optional<std::string> run() { return zephyn::download_and_install(recorder->host()); }

  void expect_untouched_install() {
    EXPECT_EQ(read_file(appimage), kOldProgram);
    EXPECT_FALSE(state.readyVersion);
    EXPECT_FALSE(state.progress);
    EXPECT_EQ(recorder->restarts(), 0);
  }

  TempDir dir;
  HttpServer server;
  int signed_files = 0;
  std::string package;
  std::string signature;
  fs::path appimage;
  // Declared before recorder, whose host keeps a pointer to it, so it is destroyed after the
  // recorder.
  UpdaterState state;
  std::unique_ptr<RecordingHost> recorder;
  Gate first_chunk;
  Gate release_rest;
};

TEST_F(InstallTest, ChunkPercentsThenInstallReadyAndRestart) {
  // Opened ahead of the run, so the second part waits for nothing but the first progress event.
  release_rest.open();
  serve_package(package, true);
  EXPECT_EQ(run(), std::nullopt);

  // 250 of 1000 bytes give 25.0. The second chunk completes the body, yet 99.0 is expected and not
  // 100: a download stops at 99, and 100.0 belongs to "installing".
  Events expected = {{"desktop-update-progress", progress("download", "25.0")},
                     {"desktop-update-progress", progress("download", "99.0")},
                     kInstalling};
  expected.insert(expected.end(), kReadyEvents.begin(), kReadyEvents.end());
  EXPECT_EQ(recorder->events(), expected);
  EXPECT_EQ(recorder->restarts(), 1);

  EXPECT_EQ(read_file(appimage), package);
  // The new file takes over the mode that SetUp gave the old one.
  EXPECT_EQ(mode_of(appimage), 0751u);
  // A replacement is written to a temporary with this prefix beside the AppImage, and none may
  // remain after the rename.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".Zephyn_Chat.AppImage.update-"), std::string::npos)
        << "left behind: " << entry.path();

  EXPECT_EQ(state.availableVersion, "1.7.0");
  EXPECT_EQ(state.readyVersion, "1.7.0");
  // Success does not clear the progress: it stays at "installing" with 100.0 next to the ready
  // version.
  ASSERT_TRUE(state.progress);
  EXPECT_EQ(state.progress->status, "installing");
  EXPECT_EQ(state.progress->percent, 100.0);
  EXPECT_EQ(state.progress->version, "1.7.0");

  auto requests = server.requests();
  // One request for the manifest and one for the package: the run does not repeat its check.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/pkg");
  EXPECT_EQ(requests[1].header("accept"), "application/octet-stream");
  EXPECT_EQ(requests[1].header("user-agent"), "trellis-plugin-updater/2.14.0");
}

TEST_F(InstallTest, WithoutContentLengthEveryChunkIsFifty) {
  release_rest.open();
  serve_package(package, false);
  EXPECT_EQ(run(), std::nullopt);
  // With no total to divide by, each chunk reports 50.0; there are two such events because the
  // body still goes out in two parts.
  Events expected = {{"desktop-update-progress", progress("download", "50.0")},
                     {"desktop-update-progress", progress("download", "50.0")},
                     kInstalling};
  expected.insert(expected.end(), kReadyEvents.begin(), kReadyEvents.end());
  EXPECT_EQ(recorder->events(), expected);
  EXPECT_EQ(read_file(appimage), package);
}

TEST_F(InstallTest, SignatureFormsThatVerify) {
  write_file(dir / "pkg", package);
  // The manifest's field may hold base64 or the minisign text itself, and both the legacy and the
  // prehashed kind of signature are accepted.
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {
      {"legacy, base64", base64_of_text(minisign_sign(dir / "pkg", test_key(), true), dir)},
      {"prehashed, file text", minisign_sign(dir / "pkg", test_key())},
  };
  release_rest.open();
  // Sent in one piece, so the handler does not wait on the first_chunk gate in either run.
  serve_package(package, true, package.size());
  for (const auto& c : cases) {
    // Put back for each case; otherwise the second comparison would pass on the file the first run
    // installed.
    write_file(appimage, kOldProgram);
    serve_release("1.7.0", c.signature);
    EXPECT_EQ(run(), std::nullopt) << c.name;
    EXPECT_EQ(read_file(appimage), package) << c.name;
  }
}

// Each failure answers its text and leaves the installed program byte for byte as it
// was; no package manager is started.
TEST_F(InstallTest, FailuresLeaveTheProgramAsItWas) {
  TempDir keys;
  // A working key pair that the updater does not trust: its signature is well formed but comes
  // from another key.
  auto [other_pub, other_sec] = minisign_keypair(keys, "other");
  std::string tampered = package;
  // Flips one bit of the last of the 1000 bytes, while the signature still belongs to the
  // unchanged package.
  tampered[999] = static_cast<char>(tampered[999] ^ 0x20);
  const std::string not_elf = random_bytes(1000, 5);
  std::string plain_elf = appimage_bytes(random_bytes(984, 6));
  // Clears the three bytes at 8 to 10 that mark an AppImage and leaves the rest of the ELF header
  // as it was, so the refusal must come from those bytes.
  plain_elf[8] = plain_elf[9] = plain_elf[10] = '\0';
  const std::string& deb = real_packages().deb_bytes;
  const std::string& rpm = real_packages().rpm_bytes;

  // Stand-ins for the package managers, which record that they ran.
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  for (const char* tool : {"pkexec", "dpkg", "rpm"}) {
    // Appends the script's path and arguments to managers-ran, so the mere existence of that file
    // shows that a manager was started.
    write_file(bin / tool, "#!/bin/sh\necho \"$0 $*\" >> '" + (dir / "managers-ran").string() + "'\n");
    ::chmod((bin / tool).c_str(), 0755);
  }
  // The test's directory comes first, so its scripts are found before any installed tool of the
  // same name; the system directories stay for the commands the scripts and helpers need.
  EnvVar path_env("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

  enum class Expect { Nothing, Download, Installing };
  using trellis::Packaging;
  // The arrange functions capture these two by reference and change them; the loop resets both
  // before each case.
  std::optional<trellis::RunningProgram> program;
  Packaging packaging = Packaging::AppImage;
  // Sends the body in one piece, so these cases wait for no gate, and publishes the matching
  // manifest.
  auto serve = [this](const std::string& body, const std::string& version, const std::string& sig) {
    serve_package(body, true, body.size());
    serve_release(version, sig);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    Expect events;  // none; download progress only; up to "installing"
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
      {"another key", [&, this] { serve(package, "1.7.0", signed_as(package, "1.7.0", other_sec)); },
       std::string(trellis::minisign::kDifferentKey), Expect::Installing, "1.7.0"},
      {"tampered package", [&, this] { serve(tampered, "1.7.0", signature); },
       std::string(trellis::minisign::kVerificationFailed), Expect::Installing, "1.7.0"},
      {"signature not base64", [&] { serve(package, "1.7.0", "%%%"); }, "invalid signature: not base64",
       Expect::Installing, "1.7.0"},
      // The manifest is not signed; the version the signature names is.
      {"signed as 1.5.0, offered as 9.9.9", [&, this] { serve(package, "9.9.9", signed_as(package, "1.5.0")); },
       "the signature is for version 1.5.0, not 9.9.9", Expect::Installing, "9.9.9"},
      {"signed without a version",
       [&, this] { serve(package, "1.7.0", signed_as(package, "", test_key(), "timestamp:1700000000 file:pkg")); },
       "the signature names no version (its trusted comment has no single version: field)", Expect::Installing,
       "1.7.0"},
      {"signed with two versions",
       [&, this] { serve(package, "1.7.0", signed_as(package, "", test_key(), "version:1.7.0 version:1.5.0")); },
       "the signature names no version (its trusted comment has no single version: field)", Expect::Installing,
       "1.7.0"},
      {"signed, not an ELF file, for an AppImage", [&, this] { serve(not_elf, "1.7.0", signed_as(not_elf, "1.7.0")); },
       std::string(trellis::kNotAnAppImage), Expect::Installing, "1.7.0"},
      {"signed ELF without the AppImage magic",
       [&, this] { serve(plain_elf, "1.7.0", signed_as(plain_elf, "1.7.0")); }, std::string(trellis::kNotAnAppImage),
       Expect::Installing, "1.7.0"},
      {"signed deb for an rpm install",
       [&, this] {
         // The signature is valid for these bytes, so the refusal rests on the kind of package not
         // fitting the installation.
         serve(deb, "1.7.0", signed_as(deb, "1.7.0"));
         program = trellis::RunningProgram{false, appimage.string(), appimage};
         packaging = Packaging::Rpm;
       },
       std::string(trellis::kNotAnRpm), Expect::Installing, "1.7.0"},
      {"signed rpm for a deb install",
       [&, this] {
         serve(rpm, "1.7.0", signed_as(rpm, "1.7.0"));
         program = trellis::RunningProgram{false, appimage.string(), appimage};
         packaging = Packaging::Deb;
       },
       std::string(trellis::kNotADeb), Expect::Installing, "1.7.0"},
      {"signed AppImage for a deb install",
       [&] {
         // The same package and signature install in the first test; here the Deb packaging alone
         // makes them unacceptable.
         serve(package, "1.7.0", signature);
         program = trellis::RunningProgram{false, appimage.string(), appimage};
         packaging = Packaging::Deb;
       },
       std::string(trellis::kNotADeb), Expect::Installing, "1.7.0"},
      {"not running from an AppImage",
       [&] {
         serve(package, "1.7.0", signature);
         program = trellis::RunningProgram{false, appimage.string(), appimage};
         // An unknown packaging is noticed at the install step, after the download and the
         // "installing" event.
         packaging = Packaging::Unknown;
       },
       "invalid updater binary format", Expect::Installing, "1.7.0"},
  };
  release_rest.open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the variable. The disabled case sets it inside arrange, and the
    // cases after it must not see that value.
    EnvVar disabled("ZEPHYN_CHAT_DISABLE_UPDATES", nullptr);
    // The default is a missing package, which is why the "download 404" case has nothing to
    // arrange.
    server.route("/pkg", 404, "Not Found", "");
    serve_release("1.7.0", signature);
    // A marker that shows how far the run got: 0.9.0 stays if no newer version was found,
    // otherwise the offered version replaces it. The "no newer version" case keeps it too, unlike
    // a plain check, which would empty the slot.
    state.availableVersion = "0.9.0";
    program = appimage_program(appimage);
    packaging = Packaging::AppImage;
    // Must come after the defaults, which it overrides, and before the host is built, which copies
    // program and packaging.
    c.arrange();
    RecordingHost host(&state, {server.base() + "/latest.json"}, program, packaging);
    // The server keeps its requests from case to case, so the disabled case is judged by the
    // difference and not by the total.
    const std::size_t requests_before = server.requests().size();

    auto failed = zephyn::download_and_install(host.host());
    ASSERT_TRUE(failed);
    if (c.error == "(transport)") {
      // The rest of this message comes from the transport, so just the package's address is looked
      // for.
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
        // The version in the event is the one the manifest offered, even when the signature names
        // another: the 9.9.9 case reports 9.9.9 here.
        EXPECT_EQ(events.back(), (RecordingHost::Event{
                                     "desktop-update-progress",
                                     R"({"status":"installing","percent":100.0,"version":")" +
                                         c.available_after.value_or("") + R"("})"}));
        break;
    }
    EXPECT_EQ(state.availableVersion, c.available_after);
    EXPECT_EQ(host.restarts(), 0);
    EXPECT_EQ(read_file(appimage), kOldProgram);
    EXPECT_EQ(mode_of(appimage), 0751u);
    EXPECT_FALSE(fs::exists(dir / "managers-ran")) << read_file(dir / "managers-ran");
    EXPECT_FALSE(state.readyVersion);
    // The failure clears the progress slot although the last event sent may still say
    // "installing".
    EXPECT_FALSE(state.progress);
    if (std::string(c.name) == "updates disabled") {
      EXPECT_EQ(server.requests().size(), requests_before);
    }
  }
}

// A server that trickles the release manifest or the package fails the run within the
// bound, and the next run is not refused as if one were still on.
TEST_F(InstallTest, StalledServerFailsTheRunAndReleasesTheGuard) {
  // Promises 1000 bytes and then sends tiny pieces at intervals, so the connection never looks
  // idle while the body stays far from complete.
  auto trickling = [](const Request&, Connection& c) {
    if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n"))
      c.trickle("xx", std::chrono::milliseconds(500), std::chrono::seconds(60));
  };
  RecordingHost slow(&state, {server.base() + "/latest.json"}, appimage_program(appimage),
                     trellis::Packaging::AppImage, [](trellis::UpdaterSettings& s) {
                       // Cut to two seconds, so both cases end well inside the 20 seconds allowed
                       // below.
                       s.limits.manifest_total = std::chrono::seconds(2);
                       s.limits.download_floor_window = std::chrono::seconds(2);
                     });
  struct Case {
    const char* name;
    const char* path;  // what trickles
    std::string error;  // or a part of it
  } cases[] = {
      {"manifest", "/latest.json", "Could not fetch a valid release JSON from the remote"},
      {"package", "/pkg", server.base() + "/pkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_release("1.7.0", signature);
    // Must follow serve_release: the manifest case replaces that route, and the package case needs
    // the good manifest to get as far as the download.
    server.route(c.path, trickling);
    // Run on another thread so that a run which exceeds its bound is reported by the timed wait
    // below.
    auto run_slow = std::async(std::launch::async, [&] { return zephyn::download_and_install(slow.host()); });
    ASSERT_EQ(run_slow.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto failed = run_slow.get();
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find(c.error), std::string::npos) << *failed;
    EXPECT_EQ(read_file(appimage), kOldProgram);
  }

  serve_release("1.7.0", signature);
  release_rest.open();
  serve_package(package, true, package.size());
  // This run goes through a different host but the same state; it would be refused if either
  // failed run had left its guard set.
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(read_file(appimage), package);
}

TEST_F(InstallTest, SecondRunIsRefusedWhileOneIsOn) {
  serve_package(package, true);
  // Starts as a text so that nullopt after the join proves the run finished and succeeded.
  std::optional<std::string> first_result = std::string("(not run)");
  std::thread first([&] { first_result = run(); });
  ASSERT_TRUE(first_chunk.wait());  // the first run is downloading

  // The first run stays held in its download, because release_rest opens only after this call has
  // returned.
  auto second = zephyn::download_and_install(recorder->host());
  EXPECT_EQ(second, "an update is already being downloaded or installed");

  release_rest.open();
  first.join();
  EXPECT_EQ(first_result, std::nullopt);
  EXPECT_EQ(read_file(appimage), package);
  EXPECT_EQ(recorder->restarts(), 1);
  // Once the first run has ended, a new run may start.
  serve_release("1.6.0-zephyn.4", signature);
  // This text is reached only past the guard, and offering the running version keeps the check
  // from installing a second time.
  EXPECT_EQ(run(), "no update available");
}

// --- the platform installer --------------------------------------------------------------

class PlatformInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package = appimage_bytes(random_bytes(300, 3));
    write_file(dir / "pkg", package);
    signature = minisign_sign(dir / "pkg", test_key());
  }
  trellis::Updater updater_of(const trellis::RunningProgram& program, trellis::Packaging packaging) {
    // The endpoint merely completes the settings; these tests neither check for updates nor
    // download.
    return build_updater({"https://127.0.0.1:9/latest.json"}, program, packaging);
  }
  // install() takes a VerifiedPackage, so each install test passes through here first. An empty
  // result has already failed the test, with the error text shown.
  std::optional<trellis::VerifiedPackage> verified(const trellis::Updater& updater) {
    std::string error;
    auto v = updater.verify({package.begin(), package.end()}, signature, "1.7.0", &error);
    EXPECT_TRUE(v) << error;
    return v;
  }
  TempDir dir;
  std::string package;
  std::string signature;
};

TEST_F(PlatformInstallTest, ReplacesTheFileBehindASymlink) {
  const fs::path real = dir / "real.AppImage";
  const fs::path link = dir / "Zephyn.AppImage";
  write_file(real, "old");
  ::chmod(real.c_str(), 0700);
  fs::create_symlink(real, link);
  // Started as the link; the file that runs is the one behind it.
  auto program = trellis::decide_running_program(link.c_str(), nullptr, real);
  ASSERT_TRUE(program && program->appimage);

  auto updater = updater_of(*program, trellis::Packaging::AppImage);
  auto package_ok = verified(updater);
  ASSERT_TRUE(package_ok);
  EXPECT_EQ(updater.install(*package_ok), std::nullopt);
  // A rename onto the link would have turned it into a regular file and left the target with its
  // old content.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), package);
  EXPECT_EQ(mode_of(real), 0700u);
}

TEST_F(PlatformInstallTest, InstallTargets) {
  fs::create_directory(dir / "folder");
  // Verification succeeds in each row, so the failure comes from install(). The second row claims
  // AppImage packaging for a program that has no AppImage, and gets the same text as the unknown
  // packaging.
  struct Case {
    const char* name;
    trellis::RunningProgram program;
    trellis::Packaging packaging;
    std::string expected;  // the error text, or a part of it
  } cases[] = {
      {"not an AppImage", {false, "/usr/bin/zephyn", "/usr/bin/zephyn"}, trellis::Packaging::Unknown,
       "invalid updater binary format"},
      {"an AppImage packaging without an AppImage", {false, "/usr/bin/zephyn", "/usr/bin/zephyn"},
       trellis::Packaging::AppImage, "invalid updater binary format"},
      {"missing file", appimage_program("/nonexistent/Zephyn.AppImage"), trellis::Packaging::AppImage,
       "/nonexistent/Zephyn.AppImage"},
  };
  for (const auto& c : cases) {
    auto updater = updater_of(c.program, c.packaging);
    auto package_ok = verified(updater);
    ASSERT_TRUE(package_ok) << c.name;
    auto failed = updater.install(*package_ok);
    ASSERT_TRUE(failed) << c.name;
    EXPECT_NE(failed->find(c.expected), std::string::npos) << c.name << ": " << *failed;
  }
  // A directory is refused before anything is put in its place.
  auto not_regular = trellis::replace_file_atomically(dir / "folder", {});
  ASSERT_TRUE(not_regular);
  EXPECT_NE(not_regular->find("not a regular file"), std::string::npos) << *not_regular;
}

TEST_F(PlatformInstallTest, StartRemovesAReplacementKilledBeforeItsRename) {
  // A directory of its own, because SetUp has already written pkg into dir and the names are
  // counted below.
  const fs::path apps = dir.path() / "Applications";
  fs::create_directory(apps);
  const fs::path appimage = apps / "Zephyn.AppImage";
  write_file(appimage, "old");
  const std::vector<std::uint8_t> big(64 * 1024, 7);
  ASSERT_TRUE(zephyn_test::killed_while_writing([&] { (void)trellis::replace_file_atomically(appimage, big); }));
  auto names = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(apps)) out.insert(e.path().filename().string());
    return out;
  };
  // Confirms that the kill came between creating the temporary and renaming it; otherwise there
  // would be nothing to clean up.
  ASSERT_EQ(names().size(), 2u) << "the AppImage and the temporary";
  // Two names that must survive: the first shares this AppImage's prefix but has an ordinary word
  // as its ending, the second ends like a temporary but belongs to another AppImage. A clean-up by
  // prefix alone would delete the first.
  write_file(apps / ".Zephyn.AppImage.update-notes", "the user's");
  write_file(apps / ".Other.AppImage.update-AbCd12", "the user's");

  trellis::remove_stale_replacements(appimage_program(appimage));
  EXPECT_EQ(names(), (std::set<std::string>{"Zephyn.AppImage", ".Zephyn.AppImage.update-notes",
                                            ".Other.AppImage.update-AbCd12"}));
  EXPECT_EQ(read_file(appimage), "old");
}

TEST_F(PlatformInstallTest, UnverifiedBytesNeverReachTheInstaller) {
  // verify() is the only way to a VerifiedPackage: a failed verification gives none.
  auto updater = updater_of(appimage_program(dir / "Zephyn.AppImage"), trellis::Packaging::AppImage);
  std::string other = package;
  // One changed bit in byte 20 is enough for the signature to fail.
  other[20] = static_cast<char>(other[20] ^ 1);
  std::string error;
  EXPECT_FALSE(updater.verify({other.begin(), other.end()}, signature, "1.7.0", &error));
  EXPECT_EQ(error, trellis::minisign::kVerificationFailed);
  // Checked at compile time: raw bytes cannot be turned into a VerifiedPackage, so install()
  // cannot be called with them.
  static_assert(!std::is_constructible_v<trellis::VerifiedPackage, std::vector<std::uint8_t>>);
}

TEST(PackageKind, MagicOfEachPackaging) {
  using trellis::Packaging;
  const std::string elf_appimage = appimage_bytes("rest");
  std::string elf = elf_appimage;
  elf[10] = '\x01';  // type 1
  const std::string deb = "!<arch>\ndebian-binary   ...";
  // The length is given because the text contains a zero byte: without it the string would end
  // after five bytes.
  const std::string rpm = std::string("\xed\xab\xee\xdb\x03\x00", 6) + "rest";
  // The shortened rows guard the length checks: ten bytes of an AppImage stop just before byte 10,
  // three bytes of an rpm miss the rest of its magic, and an empty input has no byte to read. The
  // "other-member" row shows that an ar archive alone is not a deb.
  struct Case {
    std::string bytes;
    bool appimage, deb, rpm;
  } cases[] = {
      {real_packages().deb_bytes, false, true, false},
      {real_packages().rpm_bytes, false, false, true},
      {elf_appimage, true, false, false},
      {elf, false, false, false},
      {elf_appimage.substr(0, 10), false, false, false},
      {deb, false, true, false},
      {"!<arch>\nother-member", false, false, false},
      {rpm, false, false, true},
      {rpm.substr(0, 3), false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    // Views the row's string without copying it, so it is valid only within this iteration.
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    // Keeps failure messages short, since two of the rows hold complete packages.
    const std::string head = c.bytes.substr(0, 24);
    EXPECT_EQ(trellis::is_package_of(Packaging::AppImage, b), c.appimage) << head;
    EXPECT_EQ(trellis::is_package_of(Packaging::Deb, b), c.deb) << head;
    EXPECT_EQ(trellis::is_package_of(Packaging::Rpm, b), c.rpm) << head;
    EXPECT_FALSE(trellis::is_package_of(Packaging::Unknown, b));
  }
}

TEST(TrustedComment, VersionField) {
  // The field has to begin a word, after a space, a tab or the start of the text, and may appear
  // once. So "myversion:1.7.0" does not count, and two version fields give none rather than the
  // first.
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  } cases[] = {
      {"version:1.7.0 file:Zephyn_Chat_x86_64.AppImage", "1.7.0"},
      {"file:a.AppImage\tversion:1.7.0-beta.2+b5", "1.7.0-beta.2+b5"},
      {"  version:2.0.0  ", "2.0.0"},
      {"timestamp:1700000000\tfile:a.AppImage\thashed", std::nullopt},
      {"versions:1.7.0 myversion:1.7.0", std::nullopt},
      {"version:1.7.0 version:1.5.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trellis::trusted_comment_version(c.comment), c.version) << c.comment;
}

}  // namespace
