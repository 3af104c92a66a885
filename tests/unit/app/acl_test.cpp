#include <gtest/gtest.h>

#include <zephyn/constants.h>

#include "trellis/acl.h"
#include "zephyn/manifest.h"

namespace {

using trellis::CallOrigin;
using trellis::GlobPattern;
using trellis::GrantTable;
using trellis::Json;
using trellis::Url;
using trellis::UrlPattern;

Url url(const std::string& text) {
  std::string error;
  auto parsed = Url::parse(text, &error);
  EXPECT_TRUE(parsed) << text << ": " << error;
  return parsed.value_or(Url{});
}

const trellis::AppManifest& manifest() {
  static const trellis::AppManifest m = zephyn::build_app_context({});
  return m;
}

// "{chat}" stands for the chat host (with its port in the test build).
std::string fill(std::string text) {
  const std::string mark = "{chat}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
    text.replace(at, mark.size(), zephyn::kChatHost);
  return text;
}

// ---- glob patterns

TEST(GlobPattern, MatchesLabels) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},      {"main", "main2", false},   {"main", "Main", false},  {"main", "", false},
      {"*", "", true},             {"*", "any label", true},   {"ma*", "main", true},    {"*n", "main", true},
      {"*n", "mainx", false},      {"m*n", "mn", true},        {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
      {"a**c", "abc", true},       {"m?in", "main", true},     {"m?in", "min", false},   {"?", "é", true},
      {"??", "é", false},          {"[mn]ain", "nain", true},  {"[mn]ain", "rain", false}, {"[!m]ain", "main", false},
      {"[^m]ain", "rain", true},   {"[a-c]x", "bx", true},     {"[a-c]x", "dx", false},  {"[]]", "]", true},
      {"[a-]", "-", true},         {"win-[0-9]*", "win-3b", true}, {"win-[0-9]*", "win-b", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto glob = GlobPattern::compile(c.pattern, &error);
    ASSERT_TRUE(glob) << c.pattern << ": " << error;
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
    EXPECT_EQ(glob->source(), c.pattern);
  }
}

TEST(GlobPattern, RefusesMalformedClasses) {
  for (const char* bad : {"[abc", "main[", "[!", "[z-a]"}) {
    std::string error;
    EXPECT_FALSE(GlobPattern::compile(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// ---- URL patterns

TEST(UrlPattern, MatchesUrls) {
  const struct {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      // An origin: every path, query and fragment on it; omitted components match anything.
      {"https://chat.example", "https://chat.example/", true},
      {"https://chat.example", "https://chat.example/any/path?q=1#h", true},
      // A named host without a port: the default port only.
      {"https://chat.example", "https://chat.example:8443/", false},
      {"https://chat.example", "https://chat.example:443/x", true},
      {"https://chat.example/*", "https://chat.example:8443/x", false},
      {"https://chat.example/*", "https://chat.example:1/", false},
      {"http://chat.example/*", "http://chat.example:8080/", false},
      {"http://chat.example/*", "http://chat.example:80/x", true},
      {"https://*.example/*", "https://a.example:8443/x", false},
      {"https://[::1]/*", "https://[::1]:8443/x", false},
      {"https://[::1]/*", "https://[::1]/x", true},
      {"https://chat.example:*/*", "https://chat.example:8443/x", true},
      {"https://chat.example:*/*", "https://chat.example/x", true},
      {"https://chat.example", "http://chat.example/", false},
      {"https://chat.example", "wss://chat.example/", false},
      {"https://chat.example", "https://other.example/", false},
      {"https://chat.example", "https://chat.example.evil.example/", false},
      {"https://chat.example", "https://evil.example/https://chat.example", false},
      {"https://chat.example", "https://xchat.example/", false},
      {"HTTPS://CHAT.example", "https://chat.example/", true},
      {"https://chat.example/*", "https://chat.example/", true},
      {"https://chat.example/*", "https://chat.example/x/y?z", true},
      {"https://chat.example/app/*", "https://chat.example/app/1", true},
      {"https://chat.example/app/*", "https://chat.example/other", false},
      {"https://chat.example/app", "https://chat.example/app/1", false},
      // Ports: explicit ones must match; the default one is written as none.
      {"https://chat.example:8443", "https://chat.example:8443/x", true},
      {"https://chat.example:8443", "https://chat.example/x", false},
      {"https://chat.example:8443", "https://chat.example:8444/x", false},
      {"https://chat.example:443/*", "https://chat.example/x", true},
      {"http://chat.example:80", "http://chat.example:8080/", false},
      {"https://127.0.0.1:47443", "https://127.0.0.1:47443/", true},
      {"https://127.0.0.1:47443/*", "https://127.0.0.1:47444/", false},
      {"https://[::1]:8443/*", "https://[::1]:8443/x", true},
      {"https://[::1]:8443/*", "https://[::2]:8443/x", false},
      // Host wildcards, query and fragment components.
      {"https://*.example/*", "https://a.b.example/x", true},
      {"https://*.example/*", "https://example/x", false},
      {"https://h.example/a?x=*", "https://h.example/a?x=1", true},
      {"https://h.example/a?x=*", "https://h.example/a?y=1", false},
      {"https://h.example/a#top", "https://h.example/a#top", true},
      {"https://h.example/a#top", "https://h.example/a#end", false},
      // The opener's scope.
      {"mailto:*", "mailto:someone@example.com", true},
      {"mailto:*", "https://example.com/", false},
      {"tel:*", "tel:+4930123456", true},
      {"http://*", "http://a.example/c?d", true},
      {"http://*", "https://a.example/", false},
      {"https://*", "https://a.example:9/c", true},
      {"https://*", "https://a.example/c", true},
      {"http://*", "http://a.example:8080/", true},
      {"https://*", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto pattern = UrlPattern::compile(c.pattern, &error);
    ASSERT_TRUE(pattern) << c.pattern << ": " << error;
    EXPECT_EQ(pattern->matches(url(c.url)), c.match) << c.pattern << " ~ " << c.url;
    EXPECT_EQ(pattern->source(), c.pattern);
  }
}

TEST(UrlPattern, RefusesWhatItCannotMatchFaithfully) {
  for (const char* bad : {"", "chat.example", "/*", ":*", "ht tp://x", "https://h/:id", "https://h/(a|b)",
                          "https://h/{a,b}", "https://h/a\\*", "https://user@h", "https://h:abc", "https://h:99999",
                          "https://[::1", "https://[::1]x"}) {
    std::string error;
    EXPECT_FALSE(UrlPattern::compile(bad, &error)) << '"' << bad << '"';
    EXPECT_FALSE(error.empty()) << '"' << bad << '"';
  }
}

// ---- the access check with the compiled-in grants

struct AccessCase {
  const char* window;
  const char* page;  // "{chat}" is the chat host
  bool local;        // what the page counts as
  const char* command;
  bool allowed;
};

const AccessCase kAccessCases[] = {
    // The chat page in the main window is local.
    {"main", "https://{chat}/", true, "plugin:window|is_maximized", true},
    {"main", "https://{chat}/", true, "plugin:window|minimize", false},
    {"main", "https://{chat}/", true, "plugin:window|close", false},
    {"main", "https://{chat}/", true, "plugin:webview|create_webview", false},
    {"main", "https://{chat}/channels/42?x=1#m", true, "plugin:event|listen", true},
    {"main", "https://{chat}/", true, "plugin:opener|open_url", true},
    {"main", "https://{chat}/", true, "plugin:opener|open_path", false},
    {"main", "https://{chat}/", true, "plugin:shell|open", true},
    {"main", "https://{chat}/", true, "plugin:shell|execute", false},
    {"main", "https://{chat}/", true, "plugin:app|trellis_version", true},
    {"main", "https://{chat}/", true, "plugin:nothing|here", false},
    {"main", "https://{chat}/", true, "plugin:window|is_maximized ", false},
    {"main", "trellis://localhost/", true, "plugin:store|get", true},
    // Other windows: no pattern matches.
    {"settings", "https://{chat}/", true, "plugin:window|is_maximized", false},
    {"Main", "https://{chat}/", true, "plugin:window|is_maximized", false},
    {"", "https://{chat}/", true, "plugin:window|is_maximized", false},
    // Plain http on the chat host is neither local nor under the https patterns.
    {"main", "http://{chat}/", false, "plugin:window|is_maximized", false},
    {"main", "http://{chat}/", false, "plugin:event|listen", false},
    {"main", "http://{chat}/", false, "get_desktop_config", false},
    // Other origins.
    {"main", "https://other.example/", false, "plugin:event|listen", false},
    {"main", "https://evil.example/https://{chat}/", false, "plugin:opener|open_url", false},
    {"main", "about:blank", false, "plugin:event|listen", false},
    {"main", "data:text/html,x", false, "plugin:event|listen", false},
};

void run_access_cases(const GrantTable& grants) {
  for (const auto& c : kAccessCases) {
    const std::string page = fill(c.page);
    CallOrigin origin{c.window, c.window, false, url(page)};
    origin.local = trellis::is_local_page(manifest().frontend, origin.url);
    EXPECT_EQ(origin.local, c.local) << page;
    const auto refused = trellis::check_command(grants, c.command, origin);
    EXPECT_EQ(!refused, c.allowed) << c.window << " " << page << " " << c.command;
    if (refused) {
      EXPECT_EQ(*refused, "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(AccessCheck, DecidesByWindowLabelLocalityAndCommand) { run_access_cases(manifest().grants); }

TEST(AccessCheck, RemotePagesAreServedOnlyUnderTheChatOrigin) {
  // A document the engine reports as not local, at an address under the chat origin,
  // reaches the grants through the two remote patterns only.
  const std::string origin = zephyn::chat_origin();
  const Url chat = url(origin);
  const std::string port = ":" + std::to_string(chat.effective_port());
  const struct {
    std::string page;
    bool allowed;
  } cases[] = {
      {origin + "/", true},
      {origin + "/deep/path?q#f", true},
      {"https://" + chat.host + port + "/x", true},
      // The chat host on any other port is another server.
      {"https://" + chat.host + ":" + std::to_string(chat.effective_port() + 1) + "/", false},
      {"https://" + chat.host + ":8443/x", false},
      {"https://" + chat.host + ":1/", false},
      {"http://" + std::string(zephyn::kChatHost) + "/", false},
      {"https://other.example/", false},
      {"https://other.example/" + origin, false},
  };
  for (const auto& c : cases) {
    const CallOrigin remote{"main", "main", false, url(c.page)};
    EXPECT_EQ(!trellis::check_command(manifest().grants, "plugin:window|is_maximized", remote), c.allowed) << c.page;
    EXPECT_TRUE(trellis::check_command(manifest().grants, "plugin:window|minimize", remote)) << c.page;
    const CallOrigin elsewhere{"other", "other", false, url(c.page)};
    EXPECT_TRUE(trellis::check_command(manifest().grants, "plugin:window|is_maximized", elsewhere)) << c.page;
  }
}

TEST(AccessCheck, TheRepeatedTripleChangesNoDecision) {
  GrantTable single = manifest().grants;
  for (auto& [key, list] : single.allowed) list.resize(3);
  run_access_cases(single);
  for (const auto& [key, list] : manifest().grants.allowed) {
    for (const std::string& page : {zephyn::chat_origin() + "/x", std::string("https://other.example/")}) {
      for (bool local : {true, false}) {
        const CallOrigin origin{"main", "main", local, url(page)};
        EXPECT_EQ(trellis::check_command(manifest().grants, key, origin), trellis::check_command(single, key, origin))
            << key << " " << page << " local=" << local;
      }
    }
  }
}

trellis::CommandGrant entry(std::vector<const char*> windows, const char* remote_pattern = nullptr,
                            std::vector<const char*> webviews = {}) {
  trellis::CommandGrant g;
  for (const char* w : windows) g.windows.push_back(*GlobPattern::compile(w));
  for (const char* w : webviews) g.webviews.push_back(*GlobPattern::compile(w));
  if (remote_pattern) {
    g.context.remote = true;
    g.context.url_source = remote_pattern;
    g.context.url = std::make_shared<const UrlPattern>(*UrlPattern::compile(remote_pattern));
  }
  return g;
}

TEST(AccessCheck, LocalEntriesFitLocalPagesAndRemoteEntriesTheOthers) {
  const std::string cmd = "plugin:x|y";
  const Url page = url("https://web.example/p");
  const struct {
    const char* what;
    trellis::CommandGrant grant;
    bool local_allowed;
    bool remote_allowed;
  } cases[] = {
      {"local entry", entry({"main"}), true, false},
      {"remote entry matching the page", entry({"main"}, "https://web.example/*"), false, true},
      {"remote entry for another site", entry({"main"}, "https://else.example/*"), false, false},
      {"entry by webview label", entry({}, nullptr, {"main"}), true, false},
      {"entry without labels", entry({}), false, false},
  };
  for (const auto& c : cases) {
    GrantTable table;
    table.allowed[cmd] = {c.grant};
    EXPECT_EQ(!trellis::check_command(table, cmd, {"main", "main", true, page}), c.local_allowed) << c.what;
    EXPECT_EQ(!trellis::check_command(table, cmd, {"main", "main", false, page}), c.remote_allowed) << c.what;
  }
}

TEST(AccessCheck, DenyEntriesThatFitRefuseFirst) {
  const std::string cmd = "plugin:x|y";
  const CallOrigin local{"main", "main", true, url("https://app.example/")};
  const CallOrigin remote{"main", "main", false, url("https://web.example/p")};
  const struct {
    const char* what;
    std::vector<trellis::CommandGrant> denied;
    bool local_allowed;
    bool remote_allowed;
  } cases[] = {
      {"no deny entry", {}, true, true},
      {"local deny for main", {entry({"main"})}, false, true},
      {"deny for all windows", {entry({"*"})}, false, true},
      {"deny for another window", {entry({"other"})}, true, true},
      {"remote deny for the page's site", {entry({"main"}, "https://web.example/*")}, true, false},
      {"remote deny for another site", {entry({"main"}, "https://else.example/*")}, true, true},
      {"deny by webview label", {entry({}, nullptr, {"ma*"})}, false, true},
  };
  for (const auto& c : cases) {
    GrantTable table;
    table.allowed[cmd] = {entry({"main"}), entry({"main"}, "https://web.example/*")};
    table.denied[cmd] = c.denied;
    EXPECT_EQ(!trellis::check_command(table, cmd, local), c.local_allowed) << c.what;
    EXPECT_EQ(!trellis::check_command(table, cmd, remote), c.remote_allowed) << c.what;
  }
}

// ---- the opener's global scope

TEST(OpenerScope, AdmitsMailTelAndWebAddressesOnly) {
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"mailto:someone@example.com", true},
      {"MAILTO:someone@example.com", true},
      {"tel:+4930123456", true},
      {"http://example.com/", true},
      {"https://example.com/a?b#c", true},
      {"https://{chat}/download", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/x", false},
      {"data:text/html,x", false},
      {"smb://host/share", false},
      {"trellis://localhost/ipc", false},
  };
  for (const auto& c : cases) {
    const std::string address = fill(c.address);
    EXPECT_EQ(trellis::scope_allows_url(manifest().grants, "opener", url(address)), c.allowed) << address;
  }
  EXPECT_FALSE(trellis::scope_allows_url(manifest().grants, "shell", url("https://example.com/")));
}

TEST(OpenerScope, DeniedValuesWin) {
  GrantTable table;
  table.global_scopes["opener"] = {{Json{{"url", "https://*"}}, Json{{"other", "x"}}},
                                   {Json{{"url", "https://bad.example/*"}}, Json("not an object")}};
  EXPECT_TRUE(trellis::scope_allows_url(table, "opener", url("https://good.example/")));
  EXPECT_FALSE(trellis::scope_allows_url(table, "opener", url("https://bad.example/x")));
  EXPECT_FALSE(trellis::scope_allows_url(table, "opener", url("http://good.example/")));
}

}  // namespace
