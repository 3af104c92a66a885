/*
 * Exercises the updater stage by stage: building it from settings, judging a release manifest,
 * checking a list of endpoints, and downloading a package. The early tests work on plain values;
 * the later ones start a local server, register routes, run check() or download(), and compare the
 * outcome with what the server recorded. Those recorded paths are the proof that an endpoint was
 * asked or passed over. Tests that need altered limits go through build_updater, whose callback
 * changes the settings before the build.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "trellis/updater.h"
#include "updater_test_support.h"

// POSIX leaves the declaration of environ to the program; it is handed to the spawned Python
// server so that it inherits this process's environment.
extern char** environ;

namespace {

using namespace updater_test;
using trellis::Json;

// The running version is a pre-release with a number at its end, so the precedence cases can place
// candidates below it, level with it and above it, including the plain 1.6.0.
const trellis::SemVer kRunning = *trellis::SemVer::parse("1.6.0-zephyn.4");

// The settings carry the base64 of the whole key file, comment line included, and not just the key
// line found inside it.
std::string test_pubkey() { return base64_of_file(test_pub()); }

// The default certificate and host make the updater trust the local test server. The TLS tests
// pass other values to see that trust withheld.
trellis::Updater make_updater(std::vector<std::string> endpoints, const std::string& cert_pem = test_cert().cert_pem,
                              const std::string& cert_host = "127.0.0.1") {
  trellis::UpdaterSettings settings = test_settings(std::move(endpoints));
  settings.trusted_cert_pem = cert_pem;
  settings.trusted_cert_host = cert_host;
  std::string error;
  // Naming the packaging fixes {{bundle_type}} to "appimage", so the expected addresses don't
  // depend on how the test program itself was started.
  auto updater = trellis::Updater::build(settings, kRunning, &error, trellis::Packaging::AppImage);
  EXPECT_TRUE(updater) << error;
  return std::move(*updater);
}

// Describes one release for linux-x86_64 as JSON text. The signature is not verified while a
// manifest is judged: it is handed on as text, which is why a short fixed string is enough here.
std::string release(const std::string& version, const std::string& url = "https://example.test/pkg") {
  return Json{{"version", version},
              {"notes", "n"},
              {"pub_date", "2024-05-01T10:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}}
      .dump();
}

// --- building ------------------------------------------------------------------------

TEST(UpdaterBuild, SettingsOfTheManifestForm) {
  Json config = {{"endpoints", {"https://h/desktop/updates-trellis/{{target}}/{{arch}}/{{current_version}}",
                                "https://h/desktop/updates-trellis/latest.json"}},
                 {"pubkey", test_pubkey()},
                 {"windows", {{"installMode", "passive"}}}};
  std::string error;
  auto settings = trellis::UpdaterSettings::from_json(config, &error);
  ASSERT_TRUE(settings) << error;
  EXPECT_EQ(settings->endpoints.size(), 2u);
  auto updater = trellis::Updater::build(*settings, kRunning, &error);
  ASSERT_TRUE(updater) << error;
  // Each placeholder stands in a path segment of its own, so the target and the architecture are
  // filled in separately: "linux" and "x86_64", not the joined "linux-x86_64" that manifests use
  // as a platform key.
  EXPECT_EQ(updater->endpoint_url(settings->endpoints[0]),
            "https://h/desktop/updates-trellis/linux/x86_64/1.6.0-zephyn.4");
  EXPECT_EQ(updater->endpoint_url(settings->endpoints[1]), "https://h/desktop/updates-trellis/latest.json");
}

TEST(UpdaterBuild, FailuresHaveTheirTexts) {
  std::string error;
  trellis::UpdaterSettings none;
  none.pubkey = test_pubkey();
  EXPECT_FALSE(trellis::Updater::build(none, kRunning, &error));
  EXPECT_EQ(error, "Updater does not have any endpoints set.");

  // Leaving out the endpoints is accepted when the settings are read and refused only when the
  // updater is built, with the same text as for settings made by hand.
  auto empty = trellis::UpdaterSettings::from_json(Json{{"pubkey", test_pubkey()}}, &error);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(trellis::Updater::build(*empty, kRunning, &error));
  EXPECT_EQ(error, "Updater does not have any endpoints set.");

  for (const std::string& key : {std::string(""), std::string("Zm9v"), std::string("???")}) {
    trellis::UpdaterSettings bad_key;
    bad_key.endpoints = {"https://h/latest.json"};
    bad_key.pubkey = key;
    // The text is emptied before each build; otherwise a message left from an earlier failure
    // would satisfy the check that this one reported something.
    error.clear();
    EXPECT_FALSE(trellis::Updater::build(bad_key, kRunning, &error)) << key;
    EXPECT_FALSE(error.empty());
  }

  for (const std::string endpoint : {"not a url", "http://h/latest.json", "ftp://h/latest.json"}) {
    trellis::UpdaterSettings bad_url;
    // The bad address comes second, after a good one, so the test fails if the build looks at the
    // first endpoint alone.
    bad_url.endpoints = {"https://h/latest.json", endpoint};
    bad_url.pubkey = test_pubkey();
    EXPECT_FALSE(trellis::Updater::build(bad_url, kRunning, &error)) << endpoint;
    EXPECT_NE(error.find("invalid updater endpoint `" + endpoint + "`"), std::string::npos) << error;
  }
  // The text still comes from the last pass of the loop, so this checks the reason given for the
  // ftp address: it parses as a URL but has the wrong scheme.
  EXPECT_NE(error.find("not an https address"), std::string::npos) << error;

  // Values of the wrong type are refused while reading, unlike missing ones: endpoints must be a
  // list, its items must be strings, and the public key must be a string.
  EXPECT_FALSE(trellis::UpdaterSettings::from_json(Json{{"endpoints", "https://h"}}, &error));
  EXPECT_FALSE(trellis::UpdaterSettings::from_json(Json{{"endpoints", {1}}}, &error));
  EXPECT_FALSE(trellis::UpdaterSettings::from_json(Json{{"pubkey", 5}}, &error));
}

TEST(UpdaterBuild, PlaceholdersInPlainAndEncodedForm) {
  auto updater = make_updater({"https://h/x"});
  EXPECT_EQ(updater.endpoint_url("https://h/{{target}}-{{arch}}/{{bundle_type}}?v={{current_version}}"),
            "https://h/linux-x86_64/appimage?v=1.6.0-zephyn.4");
  // An address that has been through URL encoding carries its braces as %7B and %7D. The hex
  // digits may be in either case, so both spellings are mixed here and must give the same result
  // as plain braces.
  EXPECT_EQ(updater.endpoint_url("https://h/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D/"
                                 "%7B%7Bbundle_type%7D%7D"),
            "https://h/linux/x86_64/1.6.0-zephyn.4/appimage");
  // A placeholder is replaced wherever it occurs, even twice in a row, while an unknown one stays
  // in the address as written and causes no failure.
  EXPECT_EQ(updater.endpoint_url("https://h/{{target}}{{target}}/{{unknown}}"), "https://h/linuxlinux/{{unknown}}");
}

// --- release manifests ---------------------------------------------------------------

TEST(UpdaterRelease, VersionMustBeNewerByPrecedence) {
  trellis::UpdaterSettings settings;
  // The cases follow semantic versioning. The plain 1.6.0 ranks above its own pre-releases, and
  // zephyn.10 ranks above zephyn.4 because numeric parts compare as numbers, where a text
  // comparison would put "10" first. Build metadata doesn't count, so 1.6.0-zephyn.4+build.7
  // equals the running version and is not newer.
  struct Case {
    const char* version;
    bool newer;
  } cases[] = {
      {"1.6.0", true},           {"1.6.0-zephyn.10", true}, {"1.7.0", true},
      {"1.6.0-zephyn.4", false}, {"1.6.0-zephyn.3", false}, {"1.5.9", false},
      {"1.6.0-zephyn.4+build.7", false},
  };
  for (const auto& c : cases) {
    auto result = trellis::evaluate_release(Json::parse(release(c.version)), settings, kRunning);
    // A release that is not newer is a normal result: both the error and the update stay empty,
    // and callers must not take the missing update for a failure.
    EXPECT_FALSE(result.error) << c.version << ": " << result.error.value_or("");
    EXPECT_EQ(result.update.has_value(), c.newer) << c.version;
  }
  auto result = trellis::evaluate_release(Json::parse(release("1.7.0", "https://dl.test/a.AppImage")), settings, kRunning);
  ASSERT_TRUE(result.update);
  EXPECT_EQ(result.update->version, "1.7.0");
  EXPECT_EQ(result.update->current_version, "1.6.0-zephyn.4");
  EXPECT_EQ(result.update->download_url, "https://dl.test/a.AppImage");
  EXPECT_EQ(result.update->signature, "c2ln");
  EXPECT_EQ(result.update->notes, "n");
  EXPECT_EQ(result.update->pub_date, "2024-05-01T10:00:00Z");
}

TEST(UpdaterRelease, PlatformEntryAndFields) {
  trellis::UpdaterSettings settings;
  auto entry = [](const std::string& url) { return Json{{"url", url}, {"signature", "s"}}; };
  // The lookup tries the key with the bundle type first, then the plain linux-x86_64. Top-level
  // url and signature serve a manifest without a platforms object; once that object is present, an
  // entry for this platform must be in it.
  struct Case {
    const char* name;
    Json release;
    std::string url;    // expected download address, or empty
    std::string error;  // expected error, or empty
  } cases[] = {
      {"bundle key first",
       {{"version", "2.0.0"},
        {"platforms", {{"linux-x86_64", entry("https://a/base")}, {"linux-x86_64-appimage", entry("https://a/full")}}}},
       "https://a/full", ""},
      {"base key second",
       {{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", entry("https://a/base")}, {"linux-aarch64", entry("https://a/arm")}}}},
       "https://a/base", ""},
      {"top-level fields", {{"version", "2.0.0"}, {"url", "https://a/top"}, {"signature", "s"}}, "https://a/top", ""},
      {"platform missing",
       {{"version", "2.0.0"}, {"platforms", {{"windows-x86_64", entry("https://a/w")}}}},
       "", "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"url missing in entry",
       {{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", {{"signature", "s"}}}}}},
       "", "the `url` field was not set on the updater response"},
      {"signature missing in entry",
       {{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://a/x"}}}}}},
       "", "the `signature` field was not set on the updater response"},
      {"top-level url missing", {{"version", "2.0.0"}, {"signature", "s"}}, "",
       "the `url` field was not set on the updater response"},
      {"top-level signature missing", {{"version", "2.0.0"}, {"url", "https://a/x"}}, "",
       "the `signature` field was not set on the updater response"},
      {"fields checked for an older version too", {{"version", "1.0.0"}, {"url", "https://a/x"}}, "",
       "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    auto result = trellis::evaluate_release(c.release, settings, kRunning);
    // An error and an update exclude each other. In the last case version 1.0.0 is older than the
    // running one, yet its missing signature is still reported, so the fields are checked even
    // when there is nothing to offer.
    if (!c.error.empty()) {
      EXPECT_EQ(result.error.value_or("(none)"), c.error) << c.name;
      EXPECT_FALSE(result.update) << c.name;
    } else {
      ASSERT_TRUE(result.update) << c.name << ": " << result.error.value_or("");
      EXPECT_EQ(result.update->download_url, c.url) << c.name;
    }
  }
}

// --- checks against a local server ---------------------------------------------------

TEST(UpdaterCheck, RequestCarriesPlaceholdersAndHeaders) {
  HttpServer server;
  // The route is the fully expanded address. A placeholder filled in wrongly would ask for a path
  // without a route, get a 404 and leave the check without an update.
  server.route("/u/linux/x86_64/1.6.0-zephyn.4/appimage", 200, "OK", release("1.7.0"));
  auto updater = make_updater({server.base() + "/u/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}"});
  auto result = updater.check();
  ASSERT_FALSE(result.error) << *result.error;
  ASSERT_TRUE(result.update);
  EXPECT_EQ(result.update->version, "1.7.0");
  auto requests = server.requests();
  // One request is all that a successful first endpoint may cause, so its headers can be read from
  // the first entry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "trellis-plugin-updater/2.14.0");
}

TEST(UpdaterCheck, EndpointOrderAndOutcomes) {
  // An answer is either final or passed over. Status 204 and a manifest with a version are final,
  // even when that version is not newer; other failures and unusable bodies lead to the next
  // endpoint. With neither version nor error expected, the result means that the program is up to
  // date.
  struct Case {
    const char* name;
    int first_status;
    std::string first_body;
    std::vector<std::string> expected_paths;
    std::optional<std::string> version;  // found update
    std::optional<std::string> error;
  } cases[] = {
      {"204 ends the check", 204, "", {"/first"}, std::nullopt, std::nullopt},
      {"404 moves on", 404, "", {"/first", "/latest.json"}, "1.7.0", std::nullopt},
      {"500 moves on", 500, "boom", {"/first", "/latest.json"}, "1.7.0", std::nullopt},
      {"invalid JSON moves on", 200, "{not json", {"/first", "/latest.json"}, "1.7.0", std::nullopt},
      {"JSON without a version moves on", 200, R"({"url":"https://a"})", {"/first", "/latest.json"}, "1.7.0",
       std::nullopt},
      {"first manifest wins", 200, release("1.8.0"), {"/first"}, "1.8.0", std::nullopt},
      {"first says not newer", 200, release("1.6.0-zephyn.4"), {"/first"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a server of its own, so the recorded paths start empty and belong to that
    // case alone.
    HttpServer server;
    server.route("/first", c.first_status, c.first_status == 204 ? "No Content" : "X", c.first_body);
    // The second endpoint always offers 1.7.0. If a final first answer were passed over by
    // mistake, that version would appear in the result and its path in the record.
    server.route("/latest.json", 200, "OK", release("1.7.0"));
    auto result = make_updater({server.base() + "/first", server.base() + "/latest.json"}).check();
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.update ? std::optional<std::string>(result.update->version) : std::nullopt, c.version) << c.name;
    EXPECT_EQ(server.paths(), c.expected_paths) << c.name;
  }
}

TEST(UpdaterCheck, NoEndpointGivesAManifest) {
  HttpServer server;
  server.route("/a", 500, "Internal Server Error", "");
  // This body is valid JSON but no object with a version, so it counts as no manifest, just like
  // an error status.
  server.route("/b", 200, "OK", "[]");
  // A port nobody listens on any more: the transport failure moves on as well.
  std::string refused;
  {
    // The server is opened only to obtain an address and is destroyed at the end of the block,
    // while the copied address lives on.
    HttpServer closed;
    refused = closed.base() + "/gone";
  }
  auto updater = make_updater({server.base() + "/a", refused, server.base() + "/b", server.base() + "/c"});
  auto result = updater.check();
  EXPECT_EQ(result.error, "Could not fetch a valid release JSON from the remote");
  EXPECT_FALSE(result.update);
  // The refused address can't appear in this record. That /b and /c follow /a shows the loop went
  // on past it; /c has no route and so answers 404.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(UpdaterCheck, ConnectionRefusedMovesOn) {
  std::string dead;
  {
    HttpServer gone;
    dead = gone.base() + "/latest.json";
  }  // closed: the port refuses connections now
  HttpServer server;
  server.route("/latest.json", 200, "OK", release("1.7.0"));
  auto result = make_updater({dead, server.base() + "/latest.json"}).check();
  ASSERT_TRUE(result.update) << result.error.value_or("");
  EXPECT_EQ(result.update->version, "1.7.0");
}

TEST(UpdaterCheck, RedirectIsFollowed) {
  HttpServer server;
  // The Location is relative and has to be resolved against the address that was asked, keeping
  // its host and port.
  server.route("/old", 302, "Found", "moved", "Location: /latest.json\r\n");
  server.route("/latest.json", 200, "OK", release("1.7.0"));
  auto result = make_updater({server.base() + "/old"}).check();
  ASSERT_TRUE(result.update) << result.error.value_or("");
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/old", "/latest.json"}));
}

TEST(UpdaterCheck, MissingPlatformEntryEndsTheCheck) {
  HttpServer server;
  // This manifest has a version and therefore counts as an answer, though it has nothing for this
  // platform. The check ends with that error and leaves the usable second endpoint unasked,
  // whereas JSON without a version would have moved on.
  server.route("/first", 200, "OK", R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"https://a","signature":"s"}}})");
  server.route("/latest.json", 200, "OK", release("1.7.0"));
  auto result = make_updater({server.base() + "/first", server.base() + "/latest.json"}).check();
  EXPECT_EQ(result.error, "the platform `linux-x86_64` was not found in the response `platforms` object");
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/first"}));
}

// --- download --------------------------------------------------------------------------

TEST(UpdaterDownload, ChunksAndContentLength) {
  HttpServer server;
  // These handlers write the whole response themselves, so the test decides exactly which length
  // headers the client sees. Without Content-Length the end of the body is marked by closing the
  // connection.
  server.route("/pkg", [](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nabcdef");
  });
  server.route("/nolength", [](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nxyz");
  });
  server.route("/badlength", [](const Request&, Connection& c) {
    // A header that merely resembles a length must not be taken for one: the body arrives whole
    // and its length stays unknown.
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nX-Length: 3\r\n\r\nxyz");
  });
  auto updater = make_updater({server.base() + "/latest.json"});
  struct Case {
    const char* path;
    std::string body;
    std::optional<std::uint64_t> length;
  } cases[] = {{"/pkg", "abcdef", 6}, {"/nolength", "xyz", std::nullopt}, {"/badlength", "xyz", std::nullopt}};
  for (const auto& c : cases) {
    // The body may come in any number of pieces, so they are joined before comparing, and each
    // piece must be accompanied by the same total length.
    std::string got;
    std::vector<std::optional<std::uint64_t>> lengths;
    auto failed = updater.download(server.base() + c.path, {{"Accept", "application/octet-stream"}},
                                   [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> length) {
                                     got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                                     lengths.push_back(length);
                                   });
    EXPECT_FALSE(failed) << c.path << ": " << failed.value_or("");
    EXPECT_EQ(got, c.body) << c.path;
    // Without a first chunk the loop below would check nothing and pass.
    ASSERT_FALSE(lengths.empty());
    for (auto l : lengths) EXPECT_EQ(l, c.length) << c.path;
  }
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The first request is the one for /pkg. The caller's Accept header is sent as given, and the
  // updater still adds its own user agent.
  EXPECT_EQ(requests[0].header("accept"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("user-agent"), "trellis-plugin-updater/2.14.0");
}

TEST(UpdaterDownload, StatusOutsideSuccessIsAnError) {
  HttpServer server;
  server.route("/teapot", 418, "Whatever", "short and stout");
  server.route("/odd", 599, "Odd", "x");
  // The redirect is followed first, and its target has no route, so the error reports the final
  // 404 and not the 302.
  server.route("/moved", 302, "Found", "", "Location: /missing\r\n");
  auto updater = make_updater({server.base() + "/latest.json"});
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"/missing", "`Download request failed with status: 404 Not Found`"},
      {"/teapot", "`Download request failed with status: 418 I'm a teapot`"},
      {"/odd", "`Download request failed with status: 599 <unknown status code>`"},
      {"/moved", "`Download request failed with status: 404 Not Found`"},
  };
  for (const auto& c : cases) {
    int chunks = 0;
    auto failed = updater.download(server.base() + c.path, {},
                                   [&](std::span<const std::uint8_t>, std::optional<std::uint64_t>) { ++chunks; });
    EXPECT_EQ(failed.value_or("(none)"), c.text) << c.path;
    // The body of an error response must never reach the handler, which would otherwise take it
    // for package data.
    EXPECT_EQ(chunks, 0) << c.path;
  }
}

TEST(UpdaterDownload, TransportFailureHasADisplayText) {
  std::string dead;
  {
    HttpServer gone;
    dead = gone.base() + "/pkg";
  }
  auto updater = make_updater({dead});
  auto failed = updater.download(dead, {}, [](std::span<const std::uint8_t>, std::optional<std::uint64_t>) {});
  ASSERT_TRUE(failed);
  // A transport failure has no status to report, so the text has to name the address that could
  // not be reached.
  EXPECT_NE(failed->find(dead), std::string::npos) << *failed;
}

// --- bounds: time, size and scheme -------------------------------------------------------

using namespace std::chrono_literals;

// Runs the request on a thread of its own and waits for it, well past the bound it
// should keep.
template <class F>
auto within(std::chrono::seconds bound, F request) {
  // A late request is reported but not cut off: get() still waits for it to end. That keeps the
  // caller's locals alive for as long as the request refers to them.
  auto done = std::async(std::launch::async, request);
  EXPECT_EQ(done.wait_for(bound), std::future_status::ready) << "still waiting after " << bound.count() << " s";
  return done.get();
}

// Short bounds, so that a trickling server is given up on in a few seconds.
void short_bounds(trellis::UpdaterSettings& settings) {
  settings.limits.manifest_total = 2s;
  settings.limits.download_floor_window = 2s;
}

// A head, then two bytes every half second: never stalled, never done.
void trickling(const Request&, Connection& c) {
  // The trickle starts only if the head could be sent; a failed send means there is nobody left to
  // write to.
  if (c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) c.trickle("{ ", 500ms, 60s);
}
// Takes the request and says nothing.
void silent(const Request&, Connection& c) { c.trickle("", 200ms, 60s); }

TEST(UpdaterBounds, SlowManifestFailsWithinItsBoundAndTheNextEndpointIsAsked) {
  // The trickling server keeps delivering, so a limit on idle time alone would not stop it; the
  // total of 2 s does. The silent one covers waiting for the head.
  for (auto handler : {trickling, silent}) {
    HttpServer server;
    server.route("/slow", handler);
    server.route("/latest.json", 200, "OK", release("1.7.0"));
    auto updater = build_updater({server.base() + "/slow", server.base() + "/latest.json"}, std::nullopt,
                                 trellis::Packaging::AppImage, short_bounds);
    // The 20 s allow for a slow machine: they lie far above the 2 s limit, yet far below the 60 s
    // given to the handlers.
    auto result = within(20s, [&] { return updater.check(); });
    ASSERT_TRUE(result.update) << result.error.value_or("");
    EXPECT_EQ(result.update->version, "1.7.0");
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/slow", "/latest.json"}));
  }
}

TEST(UpdaterBounds, DownloadBelowTheSpeedFloorFails) {
  // Both a slow and a silent transfer must fail. Two bytes every half second make about 8 bytes in
  // the 2 s window, which is below the floor although the connection never stalls.
  for (auto handler : {trickling, silent}) {
    HttpServer server;
    server.route("/pkg", handler);
    auto updater = build_updater({server.base() + "/latest.json"}, std::nullopt, trellis::Packaging::AppImage,
                                 short_bounds);
    std::size_t received = 0;
    auto failed = within(20s, [&] {
      return updater.download(server.base() + "/pkg", {}, [&](std::span<const std::uint8_t> chunk, auto) {
        received += chunk.size();
      });
    });
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find(server.base() + "/pkg"), std::string::npos) << *failed;
  }
}

TEST(UpdaterBounds, ManifestLargerThanOneMebibyteFailsTheEndpoint) {
  HttpServer server;
  // A valid manifest, were it read to its end: 2 MiB of it, without Content-Length.
  const std::string big = release("1.9.0") + std::string(2 << 20, ' ');
  server.route("/big", [&big](const Request&, Connection& c) {
    if (c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) c.send(big);
  });
  server.route("/latest.json", 200, "OK", release("1.7.0"));
  auto result = make_updater({server.base() + "/big", server.base() + "/latest.json"}).check();
  ASSERT_TRUE(result.update) << result.error.value_or("");
  EXPECT_EQ(result.update->version, "1.7.0");
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/big", "/latest.json"}));
}

TEST(UpdaterBounds, PackageAboveTheCeilingIsRefusedBeforeItIsHeld) {
  HttpServer server;
  // Content-Length one past 1 GiB, a little of the body, then nothing more: the answer
  // must come from the head alone.
  server.route("/huge", [](const Request&, Connection& c) {
    if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 1073741825\r\nConnection: close\r\n\r\n" + std::string(1000, 'x')))
      c.trickle("", 200ms, 60s);
  });
  // No Content-Length: the running count passes a (lowered) ceiling.
  server.route("/endless", [](const Request&, Connection& c) {
    if (c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) c.send(std::string(64 * 1024, 'y'));
  });
  // The first case keeps the default ceiling and must fail on the announced length. The second
  // announces none, so 65536 bytes are sent against a ceiling of 5000 and the count of received
  // bytes has to stop them.
  struct Case {
    const char* path;
    std::uint64_t ceiling;
    std::string error;
  } cases[] = {
      {"/huge", trellis::UpdaterLimits{}.package_max_bytes, "the update package is larger than 1073741824 bytes"},
      {"/endless", 5000, "the update package is larger than 5000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto updater = build_updater({server.base() + "/latest.json"}, std::nullopt, trellis::Packaging::AppImage,
                                 [&](trellis::UpdaterSettings& s) { s.limits.package_max_bytes = c.ceiling; });
    std::uint64_t received = 0;
    auto failed = within(20s, [&] {
      return updater.download(server.base() + c.path, {}, [&](std::span<const std::uint8_t> chunk, auto) {
        received += chunk.size();
      });
    });
    EXPECT_EQ(failed, c.error);
    // The limit applies before a chunk is handed on, so the handler never holds more than the
    // ceiling, not even by part of the chunk that crosses it.
    EXPECT_LE(received, c.ceiling);
    // This condition picks out the /huge case. Its server sends 1000 bytes of body right behind
    // the head, and none of them may be passed on.
    if (c.ceiling == trellis::UpdaterLimits{}.package_max_bytes) {
      EXPECT_EQ(received, 0u) << "nothing of the body reached the handler";
    }
  }
}

TEST(UpdaterBounds, OnlyHttpsIsFollowed) {
  HttpServer server;
  // This second server speaks plain http. It offers 1.9.0, a version that would give away a
  // followed redirect.
  HttpServer plain(false);
  plain.route("/latest.json", 200, "OK", release("1.9.0"));
  plain.route("/pkg", 200, "OK", "package");
  server.route("/to-http", 302, "Found", "", "Location: " + plain.base() + "/latest.json\r\n");
  server.route("/pkg-to-http", 301, "Moved Permanently", "", "Location: " + plain.base() + "/pkg\r\n");
  server.route("/latest.json", 200, "OK", release("1.7.0"));

  // The manifest: the hop to http fails like a transport error, and the next endpoint is asked.
  auto updater = make_updater({server.base() + "/to-http", server.base() + "/latest.json"});
  auto result = updater.check();
  ASSERT_TRUE(result.update) << result.error.value_or("");
  EXPECT_EQ(result.update->version, "1.7.0");
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/to-http", "/latest.json"}));

  // The package: neither an http address nor a hop to one.
  for (const std::string& url : {server.base() + "/pkg-to-http", plain.base() + "/pkg"}) {
    SCOPED_TRACE(url);
    int chunks = 0;
    auto failed = updater.download(url, {}, [&](std::span<const std::uint8_t>, auto) { ++chunks; });
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("not an https address"), std::string::npos) << *failed;
    EXPECT_EQ(chunks, 0);
  }
  // An error after the fact would not be enough: the record shows that neither the manifest nor
  // the package was ever requested from the plain server.
  EXPECT_TRUE(plain.requests().empty()) << "nothing was asked over http";
}

// --- https with a certificate trusted for one host -----------------------------------

// A Python https server on 127.0.0.1 with a fresh self-signed certificate.
class HttpsServer {
 public:
  // Creates the certificate, writes the script, starts it and returns once its port line has been
  // read or the wait has ended. The directory must outlive this object, because cert() reads the
  // certificate from it on each call.
  explicit HttpsServer(const TempDir& dir) {
    cert_ = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    // Clients match an IP address against the subjectAltName entries, so the address is given
    // there as well as in the common name.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert_ + "'");
    const std::string script = (dir / "server.py").string();
    // The script binds port 0, so the system picks a free port, and prints it once the socket
    // listens. The flush is needed because output to a pipe is buffered; without it the reader
    // would wait in vain. Every GET gets the same manifest, whatever its path.
    write_file(script, R"PY(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"version":"1.7.0","url":"https://127.0.0.1/pkg","signature":"c2ln"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), H)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, which is how the port number
    // gets back here.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, script, cert_, key};
    // The array holds pointers into the strings of args, so args must stay unchanged until the
    // spawn has returned. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start python3");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Waits (bounded) for the port line.
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    // Reading one byte at a time stops exactly at the newline. The loop also ends when the child
    // exits, since this process has closed its own write end, or after 10 s without output.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1)
      line.push_back(c);
    ::close(out[0]);
    // An empty line gives 0, which the test takes as a server that did not start.
    port_ = std::atoi(line.c_str());
  }
  ~HttpsServer() {
    // The check matters because kill() with -1, the initial value, would signal every process it
    // is allowed to reach. The wait afterwards reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string cert() const { return read_file(cert_); }

 private:
  std::string cert_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(UpdaterTls, CertificateTrustedForItsHostAlone) {
  // Declared before the server and so destroyed after it: the files stay in place until the child
  // has ended.
  TempDir dir;
  HttpsServer server(dir);
  ASSERT_GT(server.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/latest.json";
  const std::string pem = server.cert();
  // The certificate is self-signed, so it passes only through the configured trust. That trust
  // belongs to a host, optionally narrowed to one port: the same certificate fails when it is set
  // for localhost or for port 1, although the server is the same.
  struct Case {
    const char* name;
    std::string cert;
    std::string host;
    bool trusted;
  } cases[] = {
      {"host", pem, "127.0.0.1", true},
      {"host and port", pem, "127.0.0.1:" + std::to_string(server.port()), true},
      {"another host", pem, "localhost", false},
      {"another port", pem, "127.0.0.1:1", false},
      {"no certificate", "", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto updater = make_updater({url}, c.cert, c.host);
    auto result = updater.check();
    EXPECT_EQ(result.update.has_value(), c.trusted) << c.name << ": " << result.error.value_or("");
    std::string body;
    // The download has to follow the same trust rule as the check, so each case runs both against
    // the same address.
    auto failed = updater.download(url, {}, [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t>) {
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    });
    EXPECT_EQ(!failed.has_value(), c.trusted) << c.name << ": " << failed.value_or("");
    if (!c.trusted) {
      EXPECT_TRUE(body.empty()) << c.name;
    }
  }
}

}  // namespace
