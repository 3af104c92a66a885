/*
 * Checks two decisions of the shell: whether an address loads in the window, goes to the desktop
 * opener or is refused, and what a page gets when it asks for a permission. Expected addresses are
 * built from chat(), which splits the build's own chat origin, so the tables hold with or without
 * an explicit port. The rows of address_cases() run through both forms of navigation_policy, one
 * taking a parsed Url and one taking a request with raw text. The opener is a recording lambda in
 * these tests, so no real program starts.
 */
#include "shell/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zephyn/manifest.h"

namespace {

using trellis::PermissionDecision;
using trellis::PermissionKind;

// The chat origin of this build (a local stand-in with a port in the test build).
struct ChatParts {
  std::string origin;  // "https://host[:port]"
  std::string host;    // without port
  // 443 here means the origin needs no port in its text; the table builder below relies on that.
  int port;            // effective
};

ChatParts chat() {
  const std::string origin(zephyn::chat_origin());
  const auto url = trellis::Url::parse(origin);
  // The tables are built before any row is checked, so a bad origin stops the test here with its
  // text instead of reading through an empty optional.
  if (!url) throw std::runtime_error("chat origin does not parse: " + origin);
  return {origin, url->host, url->effective_port()};
}

// Changes ASCII letters only; digits, dots and hyphens of a host pass through, so "chat.example"
// becomes "CHAT.EXAMPLE" whatever the locale.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

// One address with the outcome for both kinds of request. An empty optional means the opener must
// not be called at all.
struct AddressCase {
  std::string address;
  bool app;                                 // is_app_url
  bool allowed;                             // navigation_policy
  std::optional<std::string> opened;        // what the desktop opener received for a navigation
  std::optional<std::string> opened_as_new;  // ... for a request for a new window
};

std::vector<AddressCase> address_cases() {
  const ChatParts c = chat();
  const std::string host_port = c.host + (c.port == 443 ? "" : ":" + std::to_string(c.port));
  // Must differ from the own port in both builds: 443 gives 8443, and 8443 gives 8444. The same
  // host on that port is then a foreign origin.
  const std::string other_port = std::to_string(c.port == 443 ? 8443 : c.port + 1);
  const std::string own = "https://" + host_port;
  auto same = [](const std::string& text) { return std::optional<std::string>(text); };
  const std::nullopt_t none = std::nullopt;
  // Matching works on parsed parts: the upper-case row is the own origin because scheme and host
  // ignore case, while "/Path" keeps its capital. For mailto the whole decoded key counts, without
  // regard to case: "%61ttach" is "attach" and is refused, but the key "attached" or the value in
  // "subject=attach" is harmless to the match and is opened.
  return {
      // The application's own pages; as a new window the user's browser gets them.
      {c.origin, true, true, none, same(own + "/")},
      {c.origin + "/", true, true, none, same(own + "/")},
      {c.origin + "/rooms/42?tab=files&x=%20y#msg-7", true, true, none, same(own + "/rooms/42?tab=files&x=%20y#msg-7")},
      {c.origin + "/?q=1", true, true, none, same(own + "/?q=1")},
      {c.origin + "/?q=100%", true, true, none, same(own + "/?q=100%")},
      {c.origin + "/search/100%#50%", true, true, none, same(own + "/search/100%#50%")},
      {"HTTPS://" + upper(c.host) + ":" + std::to_string(c.port) + "/Path", true, true, none, same(own + "/Path")},
      {"about:blank", true, true, none, none},
      {"trellis:index.html", true, true, none, none},
      // Stay in the window without being the application's own; never a new window.
      {"data:text/html,<p>hi</p>", false, true, none, none},
      {"trellis://localhost/index.html", false, true, none, none},
      // To the desktop, refused in the window.
      {"http://" + host_port + "/rooms", false, false, same("http://" + host_port + "/rooms"),
       same("http://" + host_port + "/rooms")},
      {"https://" + c.host + ":" + other_port + "/", false, false, same("https://" + c.host + ":" + other_port + "/"),
       same("https://" + c.host + ":" + other_port + "/")},
      {"https://" + c.host + ".example.org/", false, false, same("https://" + c.host + ".example.org/"),
       same("https://" + c.host + ".example.org/")},
      {"https://example.org/page?q=1", false, false, same("https://example.org/page?q=1"),
       same("https://example.org/page?q=1")},
      {"HTTPS://Example.ORG/Page", false, false, same("https://example.org/Page"), same("https://example.org/Page")},
      {"https://example.org/100%", false, false, same("https://example.org/100%"), same("https://example.org/100%")},
      // The launcher gets the address as parsed and written out, not as the page wrote it.
      {"https://example.org/a b", false, false, same("https://example.org/a%20b"), same("https://example.org/a%20b")},
      {"mailto:someone@example.org", false, false, same("mailto:someone@example.org"),
       same("mailto:someone@example.org")},
      {"mailto:someone@example.org?subject=attach&attached=no", false, false,
       same("mailto:someone@example.org?subject=attach&attached=no"),
       same("mailto:someone@example.org?subject=attach&attached=no")},
      // A mail client may attach local files from these: refused, nothing opened.
      {"mailto:someone@example.org?attach=/etc/passwd", false, false, none, none},
      {"mailto:someone@example.org?subject=x&ATTACHMENT=%2Fhome%2Fu%2F.ssh%2Fid_rsa", false, false, none, none},
      {"mailto:someone@example.org?%61ttach=x", false, false, none, none},
      {"mailto:?body=x&Attach", false, false, none, none},
      // Refused, nothing opened.
      {"tel:+15551234567", false, false, none, none},
      {"file:///etc/passwd", false, false, none, none},
      {"javascript:alert(1)", false, false, none, none},
      {"wss://" + host_port + "/socket", false, false, none, none},
      {"ftp://example.org/file", false, false, none, none},
  };
}

// What the hook answers for a request and what it handed to the opener.
std::pair<bool, std::vector<std::string>> decide(const std::string& address, bool gesture, bool new_window) {
  // Keeps each call rather than the last one, so an address opened twice shows as two elements and
  // fails the comparison.
  std::vector<std::string> opened;
  trellis::NavigationRequest request;
  request.url = address;
  request.user_gesture = gesture;
  request.new_window = new_window;
  // The recorder writes to a local by reference, so an opening has to happen before
  // navigation_policy returns to appear in the pair.
  const bool allowed =
      zephyn::navigation_policy(request, [&opened](const std::string& a) { opened.push_back(a); });
  return {allowed, opened};
}

// Gives an expectation the shape of the recorded calls: nothing becomes an empty vector, one
// address a vector of one.
std::vector<std::string> list(const std::optional<std::string>& one) {
  return one ? std::vector<std::string>{*one} : std::vector<std::string>{};
}

// Decides each row five times: once from the parsed Url, then through decide() with the four
// combinations of gesture and new window.
TEST(NavigationPolicy, AddressTable) {
  for (const auto& c : address_cases()) {
    SCOPED_TRACE(c.address);
    const auto url = trellis::Url::parse(c.address);
    // The checks below read through url, so a row that does not parse has to end the test here.
    ASSERT_TRUE(url);
    EXPECT_EQ(zephyn::is_app_url(*url), c.app);

    // Fresh for each row; a shared vector would carry openings over from the rows before.
    std::vector<std::string> opened;
    const zephyn::DesktopOpener recorder = [&opened](const std::string& address) { opened.push_back(address); };
    EXPECT_EQ(zephyn::navigation_policy(*url, true, recorder), c.allowed);
    EXPECT_EQ(opened, list(c.opened));

    // The address as the web view reports it decides the same way.
    EXPECT_EQ(decide(c.address, true, false), std::make_pair(c.allowed, list(c.opened)));
    // Without a user gesture: the same decision for the window, nothing for the desktop.
    EXPECT_EQ(decide(c.address, false, false), std::make_pair(c.allowed, std::vector<std::string>{}));
    // A new window: never in this window; the desktop only when the user asked.
    EXPECT_EQ(decide(c.address, true, true), std::make_pair(false, list(c.opened_as_new)));
    EXPECT_EQ(decide(c.address, false, true), std::make_pair(false, std::vector<std::string>{}));
  }
}

// Uses the text form of the policy, since there is no Url to pass for an address that does not
// parse.
TEST(NavigationPolicy, EmptyAndUnparsableAddressesAreRefusedWithoutOpening) {
  // In the last address readers can disagree whether the host is evil.example or example.org,
  // because some take a backslash for a slash. It has to be refused rather than handed on.
  for (const char* address : {"", "not a url", "https://", "http:///nohost", "https://example.org/\n",
                              "https://evil.example\\@example.org/"}) {
    SCOPED_TRACE(address);
    // The gesture is true both times, so a silent opener is due to the address and not to a
    // missing gesture.
    for (bool new_window : {false, true})
      EXPECT_EQ(decide(address, true, new_window), std::make_pair(false, std::vector<std::string>{}));
  }
}

// Crosses 11 pages with 7 kinds, 77 decisions, so a rule that holds for one kind only cannot hide
// behind another.
TEST(PermissionPolicy, KindsTimesPages) {
  const ChatParts c = chat();
  struct Page {
    std::string title;
    // The reply to the question for the page's address, not a plain string, so a failed query can
    // be a row: it has no value, only an error text.
    trellis::Query<std::string> address;
    // Selects the expectation: true uses the kind's own column, false means Deny for each kind.
    bool own;
  };
  auto ok = [](std::string text) { return trellis::Query<std::string>{std::move(text), ""}; };
  const std::vector<Page> pages = {
      {"chat page", ok(c.origin + "/rooms/1?x=y"), true},
      {"chat origin", ok(c.origin), true},
      {"about:blank", ok("about:blank"), true},
      {"other site", ok("https://example.org/"), false},
      {"chat host over http", ok("http://" + c.host + "/"), false},
      {"chat host on another port", ok("https://" + c.host + ":" + std::to_string(c.port + 1) + "/"), false},
      {"internal origin with a host", ok("trellis://localhost/"), false},
      {"data page", ok("data:text/html,x"), false},
      {"address query failed", trellis::Query<std::string>{std::nullopt, "no reply"}, false},
      {"address does not parse", ok("::not a url::"), false},
      {"empty address", ok(""), false},
  };
  // Default is a third answer beside Allow and Deny, and it is expected on own pages only.
  struct KindRow {
    PermissionKind kind;
    PermissionDecision on_own_page;
  };
  const KindRow kinds[] = {
      {PermissionKind::Microphone, PermissionDecision::Allow},
      {PermissionKind::Camera, PermissionDecision::Allow},
      {PermissionKind::Notification, PermissionDecision::Allow},
      {PermissionKind::MediaOther, PermissionDecision::Allow},
      {PermissionKind::Geolocation, PermissionDecision::Default},
      {PermissionKind::PointerLock, PermissionDecision::Default},
      {PermissionKind::Other, PermissionDecision::Default},
  };
  for (const auto& page : pages) {
    for (const auto& row : kinds) {
      SCOPED_TRACE(page.title + " / kind " + std::to_string(int(row.kind)));
      // Starts again for each pair of page and kind, so the count belongs to one decision.
      int queries = 0;
      const auto decision = zephyn::permission_policy(
          [&] {
            ++queries;
            return page.address;
          },
          row.kind);
      EXPECT_EQ(decision, page.own ? row.on_own_page : PermissionDecision::Deny);
      // The address is asked for even when the kind ends in Default, and never twice, since two
      // replies could describe different pages.
      EXPECT_EQ(queries, 1);
    }
  }
}

}  // namespace
