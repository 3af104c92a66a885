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
  int port;            // effective
};

ChatParts chat() {
  const std::string origin(zephyn::chat_origin());
  const auto url = trellis::Url::parse(origin);
  if (!url) throw std::runtime_error("chat origin does not parse: " + origin);
  return {origin, url->host, url->effective_port()};
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

struct AddressCase {
  std::string address;
  bool app;                             // is_app_url
  bool allowed;                         // navigation_policy
  std::optional<std::string> opened;    // what the desktop opener received
};

std::vector<AddressCase> address_cases() {
  const ChatParts c = chat();
  const std::string host_port = c.host + (c.port == 443 ? "" : ":" + std::to_string(c.port));
  const std::string other_port = std::to_string(c.port == 443 ? 8443 : c.port + 1);
  return {
      // The application's own pages.
      {c.origin, true, true, std::nullopt},
      {c.origin + "/", true, true, std::nullopt},
      {c.origin + "/rooms/42?tab=files&x=%20y#msg-7", true, true, std::nullopt},
      {c.origin + "/?q=1", true, true, std::nullopt},
      {"HTTPS://" + upper(c.host) + ":" + std::to_string(c.port) + "/Path", true, true, std::nullopt},
      {"about:blank", true, true, std::nullopt},
      {"trellis:index.html", true, true, std::nullopt},
      // Stay in the window without being the application's own.
      {"data:text/html,<p>hi</p>", false, true, std::nullopt},
      {"trellis://localhost/index.html", false, true, std::nullopt},
      // To the desktop, refused in the window.
      {"http://" + host_port + "/rooms", false, false, "http://" + host_port + "/rooms"},
      {"https://" + c.host + ":" + other_port + "/", false, false, "https://" + c.host + ":" + other_port + "/"},
      {"https://" + c.host + ".example.org/", false, false, "https://" + c.host + ".example.org/"},
      {"https://example.org/page?q=1", false, false, "https://example.org/page?q=1"},
      {"HTTPS://Example.ORG/Page", false, false, "https://example.org/Page"},
      {"mailto:someone@example.org", false, false, "mailto:someone@example.org"},
      // Refused, nothing opened.
      {"tel:+15551234567", false, false, std::nullopt},
      {"file:///etc/passwd", false, false, std::nullopt},
      {"javascript:alert(1)", false, false, std::nullopt},
      {"wss://" + host_port + "/socket", false, false, std::nullopt},
      {"ftp://example.org/file", false, false, std::nullopt},
  };
}

TEST(NavigationPolicy, AddressTable) {
  for (const auto& c : address_cases()) {
    SCOPED_TRACE(c.address);
    const auto url = trellis::Url::parse(c.address);
    ASSERT_TRUE(url);
    EXPECT_EQ(zephyn::is_app_url(*url), c.app);

    std::vector<std::string> opened;
    const zephyn::DesktopOpener recorder = [&opened](const std::string& address) { opened.push_back(address); };
    EXPECT_EQ(zephyn::navigation_policy(*url, recorder), c.allowed);
    if (c.opened) {
      EXPECT_EQ(opened, std::vector<std::string>{*c.opened});
    } else {
      EXPECT_TRUE(opened.empty());
    }

    // The address as the web view reports it decides the same way.
    std::vector<std::string> opened_again;
    EXPECT_EQ(zephyn::navigation_policy(std::string_view(c.address),
                                        [&](const std::string& a) { opened_again.push_back(a); }),
              c.allowed);
    EXPECT_EQ(opened_again, opened);
  }
}

TEST(NavigationPolicy, UnparsableAddressIsRefusedWithoutOpening) {
  for (const char* address : {"", "not a url", "https://", "http:///nohost"}) {
    SCOPED_TRACE(address);
    int calls = 0;
    EXPECT_FALSE(zephyn::navigation_policy(std::string_view(address), [&](const std::string&) { ++calls; }));
    EXPECT_EQ(calls, 0);
  }
}

TEST(PermissionPolicy, KindsTimesPages) {
  const ChatParts c = chat();
  struct Page {
    std::string title;
    trellis::Query<std::string> address;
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
      int queries = 0;
      const auto decision = zephyn::permission_policy(
          [&] {
            ++queries;
            return page.address;
          },
          row.kind);
      EXPECT_EQ(decision, page.own ? row.on_own_page : PermissionDecision::Deny);
      EXPECT_EQ(queries, 1);
    }
  }
}

}  // namespace
