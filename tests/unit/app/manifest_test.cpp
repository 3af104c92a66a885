/*
 * Checks the application manifest the program builds for itself: identity, frontend address,
 * updater settings, icon, page scripts, permission catalogue and the command grants derived from
 * it. Most tests read one shared manifest and compare it with tables written out by hand, so a
 * deliberate change to the manifest needs the matching table changed too. Where data should be
 * referenced in place, the tests compare addresses and not just contents. The catalogue tests
 * check the permissions as declared, and the grant tests check what they come to for the main
 * window.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <zephyn/constants.h>

#include "trellis/acl.h"
#include "trellis/app.h"
#include "trellis/page_api.h"
#include "trellis/semver.h"
#include "zephyn/manifest.h"

namespace {

using trellis::Json;

const trellis::AppManifest& manifest() {
  // Built once, on first use, with an empty asset table, and shared by the tests; it is const so
  // that no test can affect another.
  static const trellis::AppManifest m = zephyn::build_app_context({});
  return m;
}

trellis::Url url(const std::string& text) {
  std::string error;
  auto parsed = trellis::Url::parse(text, &error);
  // A fatal assertion cannot be used in a function that returns a value, so a parse failure is
  // recorded here and the test goes on with an empty Url.
  EXPECT_TRUE(parsed) << text << ": " << error;
  return parsed.value_or(trellis::Url{});
}

TEST(ManifestIdentity, CarriesTheProductValues) {
  const auto& m = manifest();
  EXPECT_EQ(m.product_name, "Zephyn Chat");
  EXPECT_EQ(m.version, "1.6.0-zephyn.4");
  EXPECT_EQ(m.identifier, "app.zephyn.desktop");
  // The launcher badge's desktop entry is named after the package name, space and all.
  EXPECT_EQ(m.package.name, "Zephyn Chat");
  EXPECT_EQ(m.package.version.to_string(), "1.6.0-zephyn.4");
  // The two pre-release identifiers are "zephyn" and "4"; the dot separates them.
  EXPECT_EQ(m.package.version.pre.size(), 2u);
  EXPECT_TRUE(m.package.version.build.empty());
  EXPECT_EQ(m.package.description, "Zephyn Chat desktop client (Trellis v2) — hosted by Zephyn Hosting");
  EXPECT_EQ(m.package.program_name, "zephyn-chat-shell");
  EXPECT_FALSE(m.package.authors.empty());
  EXPECT_EQ(m.icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                    "icons/icon.icns", "icons/icon.ico"}));
}

TEST(ManifestIdentity, SwitchesAndAssets) {
  const auto& m = manifest();
  EXPECT_TRUE(m.page_api);
  EXPECT_TRUE(m.assets.empty());
  // The caller's table is kept as handed in.
  static const char page[] = "<p>x</p>";
  const auto with_asset = zephyn::app_context_thread_entry({{"index.html", page}});
  ASSERT_EQ(with_asset.assets.size(), 1u);
  // Equal addresses show that the table refers to the caller's bytes without copying them, which
  // is why page is static: the bytes have to outlive the manifest.
  EXPECT_EQ(with_asset.assets.at("index.html").data(), page);
}

trellis::SemVer v(const char* text) {
  std::string error;
  auto parsed = trellis::SemVer::parse(text, &error);
  EXPECT_TRUE(parsed) << text << ": " << error;
  return parsed.value_or(trellis::SemVer{});
}

TEST(SemVerPrecedence, AReleaseManifestOfTheReleaseIsNewerThanTheRunningVersion) {
  const trellis::SemVer running = v(std::string(zephyn::kAppVersion).c_str());
  // A pre-release ranks below its own release, so 1.6.0-zephyn.4 is older than 1.6.0. Between
  // pre-releases the last number decides: 5 is newer, while 4 is equal and 3 older, so neither
  // counts as an update.
  EXPECT_TRUE(running < v("1.6.0"));
  EXPECT_TRUE(running < v("1.6.0-zephyn.5"));
  EXPECT_FALSE(running < v("1.6.0-zephyn.4"));
  EXPECT_FALSE(running < v("1.6.0-zephyn.3"));
  EXPECT_FALSE(running < v("1.5.99"));
}

TEST(ManifestFrontend, TheAddressIsTheChatOriginRoot) {
  const std::string origin = zephyn::chat_origin();
  EXPECT_EQ(origin, "https://" + std::string(zephyn::kChatHost));
  EXPECT_NE(origin.back(), '/');
  EXPECT_EQ(manifest().frontend.text, origin + "/");
  EXPECT_EQ(manifest().frontend.origin(), origin);
}

TEST(ManifestFrontend, LocalPagesShareSchemeHostAndPort) {
  const trellis::Url& front = manifest().frontend;
  const std::string origin = zephyn::chat_origin();
  // Takes the port next to the effective one, so that the port alone differs; with the https
  // default of 443 this is 444.
  const std::string other_port = "https://" + front.host + ":" + std::to_string(front.effective_port() + 1);
  const struct {
    std::string page;
    bool local;
  } cases[] = {
      {origin + "/", true},
      {origin, true},
      {origin + "/channels/general/42", true},
      {origin + "/a/b?c=d#e", true},
      {"trellis://localhost/", true},
      {"trellis://localhost/ipc", true},
      {"http://" + std::string(zephyn::kChatHost) + "/", false},
      {other_port + "/", false},
      {"https://other.example/", false},
      {"https://" + front.host + ".evil.example/", false},
      {"trellis://elsewhere/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
  };
  // Path, query and fragment play no part, but scheme, host and port must all match. The host is
  // compared whole, so a longer name that merely begins with it is refused. The trellis scheme
  // counts as local for the host localhost alone.
  for (const auto& c : cases) EXPECT_EQ(trellis::is_local_page(front, url(c.page)), c.local) << c.page;
}

TEST(ManifestUpdater, PluginSettingsHoldTheUpdaterAlone) {
  const auto& settings = manifest().plugin_settings;
  ASSERT_EQ(settings.size(), 1u);
  const Json& updater = settings.at("updater");
  const std::string base = "https://" + std::string(zephyn::kChatHost) + "/desktop/updates-trellis";
  // The templated endpoint first; "latest.json" is asked only after it failed.
  EXPECT_EQ(updater.at("endpoints"),
            Json::array({base + "/{{target}}/{{arch}}/{{current_version}}", base + "/latest.json"}));
  EXPECT_EQ(updater.at("pubkey"), std::string(zephyn::kUpdaterPubkey));
  EXPECT_EQ(updater.at("windows"), (Json{{"installMode", "passive"}}));
  // These 14 characters pin "endpoints" as the first key and the output as compact, with no space
  // after the colon.
  EXPECT_EQ(updater.dump().substr(0, 14), "{\"endpoints\":[");
  EXPECT_EQ(updater.size(), 3u);
}

std::string committed_pubkey() {
  // Opened as binary so that the bytes, line ends included, are encoded exactly as they stand in
  // the file.
  std::ifstream in(std::string(ZEPHYN_SOURCE_DIR) + "/manifest/updater.pub", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string raw = text.str();
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
  // GLib allocates the encoded text and the caller has to free it, so it is copied into a string
  // first.
  std::string out(encoded);
  g_free(encoded);
  return out;
}

std::string base64_decode(const std::string& text) {
  gsize len = 0;
  guchar* raw = g_base64_decode(text.c_str(), &len);
  // Built from pointer and length because decoded key bytes may contain zeros, at which a plain C
  // string would end.
  std::string out(reinterpret_cast<const char*>(raw), len);
  g_free(raw);
  return out;
}

TEST(ManifestUpdater, PubkeyIsABase64MinisignKeyFile) {
  // Base64 is used twice: the constant encodes the whole key file, and the file's second line is
  // itself the base64 of the key.
  const std::string file = base64_decode(std::string(zephyn::kUpdaterPubkey));
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(file.substr(0, 19), "untrusted comment: ");
  std::string key_line = file.substr(newline + 1);
  // Drops one closing line end, so that any newline still found means a third line.
  if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  EXPECT_EQ(key_line.find('\n'), std::string::npos) << "two lines only";
  const std::string key = base64_decode(key_line);
  // Two bytes of algorithm, eight of key id and 32 of key make 42.
  ASSERT_EQ(key.size(), 42u) << "algorithm, key id, Ed25519 key";
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(ManifestUpdater, ProductionPubkeyIsTheCommittedKey) {
  // A build may carry a different key, for which the length below need not hold, so the test is
  // skipped rather than failed.
  if (zephyn::kUpdaterPubkey != committed_pubkey()) GTEST_SKIP() << "built with another updater key";
  // Base64 writes four characters for every three bytes, so 152 characters are 38 groups, or a
  // file of 112 to 114 bytes.
  EXPECT_EQ(zephyn::kUpdaterPubkey.size(), 152u);
}

TEST(ManifestIcon, IsA32By32OpaqueImageReferencedInPlace) {
  const trellis::Icon& icon = manifest().default_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 by 32 pixels at four bytes each make 4096. The assertion is fatal because the loop below
  // reads whole pixels.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba.data(), zephyn::default_icon_rgba().data());
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    // Packs red, green and blue into one number, so that the set counts distinct colours; 255, 0,
    // 0 becomes 0xFF0000.
    colours.insert((icon.rgba[i] << 16) | (icon.rgba[i + 1] << 8) | icon.rgba[i + 2]);
  }
  EXPECT_GT(colours.size(), 2u) << "a picture, not a blank square";
}

// The store and the updater answer no page command, so they have no script.
TEST(ManifestPageApi, SevenScriptsCoreFirstReferencedInPlace) {
  const auto& scripts = manifest().page_api_scripts;
  const auto embedded = trellis::page_api_scripts();
  ASSERT_EQ(scripts.size(), 7u);
  // Script 0 is the core and has no entry here, so script i belongs to plugins[i - 1].
  const char* plugins[] = {"autostart", "notification", "opener", "os", "process", "shell"};
  EXPECT_NE(scripts[0].find("__TRELLIS__"), std::string_view::npos);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(scripts[i].data(), embedded[i].data()) << i;
    if (i == 0) continue;
    // The closing bar ends the plugin name, so that a short name such as "os" cannot match the
    // start of a longer one.
    EXPECT_NE(scripts[i].find("plugin:" + std::string(plugins[i - 1]) + "|"), std::string_view::npos)
        << "script " << i << " belongs to " << plugins[i - 1];
    EXPECT_NE(scripts[i].find("window.__TRELLIS__"), std::string_view::npos) << plugins[i - 1];
  }
}

// ---- permission catalogue

TEST(ManifestCatalogue, ManifestsPermissionsAndDefaultSets) {
  // Rows stand in the catalogue's own key order, since the loop walks both in step; a new plugin
  // has to go in its sorted place. Commands come as allow and deny pairs, so the permission counts
  // are even, except for opener: three pairs and allow-default-urls make 7.
  const struct {
    const char* name;
    std::size_t permissions;
    std::size_t defaults;
  } expected[] = {
      {"autostart", 6, 3},      {"core", 0, 9},       {"core:app", 32, 8},       {"core:event", 8, 4},
      {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},     {"core:resources", 2, 1},
      {"core:tray", 24, 12},    {"core:webview", 36, 4}, {"core:window", 158, 28}, {"notification", 34, 17},
      {"opener", 7, 3},         {"os", 16, 7},        {"process", 4, 2},          {"shell", 10, 1},
      {"store", 28, 14},        {"updater", 8, 4},
  };
  const auto& catalogue = manifest().catalogue;
  // Fatal, because with fewer catalogue entries than rows the iterator would run past the end.
  ASSERT_EQ(catalogue.size(), std::size(expected));
  auto it = catalogue.begin();
  for (const auto& e : expected) {
    ASSERT_EQ(it->first, e.name);
    const trellis::PluginManifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), e.permissions) << e.name;
    EXPECT_EQ(m.default_set.identifier, "default") << e.name;
    EXPECT_EQ(m.default_set.description, "") << e.name;
    EXPECT_EQ(m.default_set.permissions.size(), e.defaults) << e.name;
    ++it;
  }
}

TEST(ManifestCatalogue, EachCommandHasAnAllowAndADenyPermission) {
  for (const auto& [name, m] : manifest().catalogue) {
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // This permission carries a URL scope and no command, so the pairing rules below do not
      // apply to it.
      if (id == "allow-default-urls") continue;
      const bool allow = id.rfind("allow-", 0) == 0;
      ASSERT_TRUE(allow || id.rfind("deny-", 0) == 0) << name << " " << id;
      const auto& named = allow ? p.allow_commands : p.deny_commands;
      ASSERT_EQ(named.size(), 1u) << name << " " << id;
      EXPECT_TRUE((allow ? p.deny_commands : p.allow_commands).empty()) << name << " " << id;
      // Identifiers use dashes where commands use underscores: open_url must be listed as
      // allow-open-url and deny-open-url.
      std::string kebab = named[0];
      for (char& c : kebab)
        if (c == '_') c = '-';
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + kebab);
      // Looks up the opposite permission, so neither half of a pair can be missing.
      EXPECT_EQ(m.permissions.count((allow ? "deny-" : "allow-") + kebab), 1u) << name << " " << id;
      EXPECT_TRUE(p.allow_scope.empty() && p.deny_scope.empty()) << name << " " << id;
    }
    // The default set of core names other plugins' default sets, such as core:path:default, and
    // not permissions of its own.
    if (name == "core") continue;
    for (const auto& member : m.default_set.permissions) {
      EXPECT_EQ(member.rfind("allow-", 0), 0u) << name << " " << member;
      EXPECT_EQ(m.permissions.count(member), 1u) << name << " " << member;
    }
  }
}

TEST(ManifestCatalogue, CoreAndOpenerDefaultSets) {
  const auto& catalogue = manifest().catalogue;
  EXPECT_EQ(catalogue.at("core").default_set.permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  const auto& opener = catalogue.at("opener");
  EXPECT_EQ(opener.default_set.permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  const auto& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow_commands.empty());
  EXPECT_TRUE(urls.deny_commands.empty());
  // The same four patterns must come out again as the opener's global scope in the grants.
  EXPECT_EQ(urls.allow_scope, (std::vector<Json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                                 {{"url", "https://*"}}}));
  EXPECT_TRUE(urls.deny_scope.empty());
}

// ---- command grants

// Every granted command; the first five groups hold the triple of contexts twice.
struct GrantedGroup {
  const char* plugin;
  // Number of grants under each command of the group: 3 for one triple of contexts, 6 for two.
  std::size_t entries;
  std::vector<const char*> commands;
};

// Plugin names appear as they do in command keys, without the "core:" prefix of the catalogue:
// core:app there is app here. Order is free, because the test sorts the keys through a map.
const std::vector<GrantedGroup>& expected_grants() {
  static const std::vector<GrantedGroup> groups = {
      {"app", 6,
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "trellis_version", "version"}},
      {"event", 6, {"emit", "emit_to", "listen", "unlisten"}},
      {"tray", 6,
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", 6, {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", 6,
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"autostart", 3, {"disable", "enable", "is_enabled"}},
      {"image", 3, {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", 3,
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification", 3,
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"}},
      {"opener", 3, {"open_url", "reveal_item_in_dir"}},
      {"os", 3, {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
      {"path", 3,
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", 3, {"exit", "restart"}},
      {"resources", 3, {"close"}},
      {"shell", 3, {"open"}},
      {"store", 3,
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"updater", 3, {"check", "download", "download_and_install", "install"}},
  };
  return groups;
}

TEST(ManifestGrants, AllowedMapIsTheListedTableKeyForKey) {
  std::map<std::string, std::size_t> expected;
  std::size_t doubled = 0;
  for (const auto& g : expected_grants())
    for (const char* cmd : g.commands) {
      // Builds keys such as plugin:app|version. A command listed twice would overwrite its own
      // entry, which the total of 142 below would reveal.
      expected[std::string("plugin:") + g.plugin + "|" + cmd] = g.entries;
      doubled += g.entries == 6;
    }
  ASSERT_EQ(expected.size(), 142u);
  // The five doubled groups hold 8 app, 4 event, 12 tray, 4 webview and 28 window commands, 56
  // together; the other groups add 86.
  EXPECT_EQ(doubled, 56u);

  const auto& allowed = manifest().grants.allowed;
  std::vector<std::string> got_keys, want_keys;
  for (const auto& [key, list] : allowed) got_keys.push_back(key);
  for (const auto& [key, n] : expected) want_keys.push_back(key);
  // Fatal, so that each lookup in expected below is sure to find its key. Comparing whole key
  // lists also shows which command is missing or extra, where a count would not.
  ASSERT_EQ(got_keys, want_keys);  // byte order, both sides
  for (const auto& [key, list] : allowed) EXPECT_EQ(list.size(), expected.at(key)) << key;
}

TEST(ManifestGrants, EveryEntryIsTheTripleForTheMainWindow) {
  const std::string origin = zephyn::chat_origin();
  for (const auto& [key, list] : manifest().grants.allowed) {
    // Whole triples only, since the position modulo 3 selects what is expected of each entry.
    ASSERT_TRUE(list.size() == 3 || list.size() == 6) << key;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const trellis::CommandGrant& g = list[i];
      // No grant carries a scope of its own; the URL limits of the opener are held in
      // global_scopes.
      EXPECT_FALSE(g.scope) << key;
      ASSERT_EQ(g.windows.size(), 1u) << key;
      EXPECT_EQ(g.windows[0].source(), "main") << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      switch (i % 3) {
        case 0:
          EXPECT_FALSE(g.context.remote) << key;
          break;
        case 1:
        case 2: {
          const std::string want = i % 3 == 1 ? origin : origin + "/*";
          EXPECT_TRUE(g.context.remote) << key;
          EXPECT_EQ(g.context.url_source, want) << key;
          // Checked before the compiled pattern is dereferenced; its source must equal the text it
          // was made from.
          ASSERT_TRUE(g.context.url) << key;
          EXPECT_EQ(g.context.url->source(), want) << key;
          break;
        }
      }
    }
  }
}

TEST(ManifestGrants, NothingDeniedAndOnlyTheOpenerScope) {
  const auto& grants = manifest().grants;
  EXPECT_TRUE(grants.denied.empty());
  EXPECT_TRUE(grants.command_scopes.empty());
  ASSERT_EQ(grants.global_scopes.size(), 1u);
  const auto& opener = grants.global_scopes.at("opener");
  // The permission allow-default-urls names no command, and its patterns appear here under the
  // plugin's name while command_scopes stays empty.
  EXPECT_EQ(opener.allow, (std::vector<Json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                             {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
}

// GoogleTest runs suites whose names end in DeathTest before the others, so that the process is
// split before other tests can have started threads.
TEST(ManifestGrantsDeathTest, APatternThatDoesNotCompileEndsTheProcess) {
  // Built outside EXPECT_DEATH, so that the statement expected to die is the derivation alone.
  const auto catalogue = zephyn::permission_catalogue();
  // The bracket of the IPv6 host is never closed, so no URL pattern can be made from this origin.
  // The expected text is a regular expression matched against the error output, hence the escaped
  // parentheses.
  EXPECT_DEATH(zephyn::derive_grants(catalogue, "https://[::1"),
               "called `Result::unwrap\\(\\)` on an `Err` value: .*ipv6");
}

}  // namespace
