/*
 * Expands a built-in table of command names into a catalogue of permissions, then works out which
 * commands the window "main" may call and from which pages. derive_grants resolves a fixed list of
 * references one at a time, counts how many of them reach each command key, and builds that many
 * groups of grant entries for the key. One Resolver serves the whole list and gathers scopes as it
 * goes, so they are taken from it after the last reference. A reference that names nothing in the
 * catalogue ends the process, so the table, the reference list and the core set must agree in
 * spelling.
 */
#include <set>
#include <utility>
#include <vector>

#include "manifest/manifest.h"
#include "trellis/app.h"
#include "trellis/fatal.h"

namespace zephyn {
namespace {

using trellis::Json;

// One permission manifest of the platform or a plugin: the commands its default set
// allows, in the set's order, then its other commands.
struct ManifestData {
  // Becomes the catalogue key. It may hold a colon itself, as in "core:app", which is why
  // references are split at their last colon.
  std::string name;
  std::vector<std::string> granted;
  // These still get allow and deny permissions in the catalogue, but no default set names them, so
  // they stay ungranted.
  std::vector<std::string> others;
};

// Row order has no effect, because the rows end up in a map; a repeated name would replace the
// earlier row. main_capability reaches the default set of each row, so moving a command from the
// second list to the first grants it to the main window, for remote pages of the origin too.
std::vector<ManifestData> manifest_data() {
  return {
      {"autostart", {"disable", "enable", "is_enabled"}, {}},
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        std::string(trellis::kNameLower) + "_version", "version"},
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_activation_policy", "set_app_theme", "set_dock_visibility"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      // Only queries (and the title-bar maximise toggle) are in the default set: nothing
      // that changes, moves, closes or creates a window.
      {"core:window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {"center",
        "close",
        "create",
        "destroy",
        "hide",
        "maximize",
        "minimize",
        "request_user_attention",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_pager",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "toggle_maximize",
        "unmaximize",
        "unminimize"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
       {}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, {"hostname"}},
      {"process", {"exit", "restart"}, {}},
      {"shell", {"open"}, {"execute", "kill", "spawn", "stdin_write"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
        "save", "set", "values"},
       {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
  };
}

// The addresses the desktop opener may open.
std::vector<Json> default_url_scope() {
  std::vector<Json> out;
  // Each value is an object with a single "url" member, the form scope_allows_url matches against.
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) out.push_back(Json{{"url", pattern}});
  return out;
}

// Works on its own copy, so the caller keeps the underscore form. Permission ids use the hyphens
// ("allow-is-enabled") while command keys keep the original spelling ("is_enabled").
std::string kebab(std::string command) {
  for (char& c : command)
    if (c == '_') c = '-';
  return command;
}

// What the main window is granted, as permission references "<manifest>:<permission>".
// The five core groups named again after "core:default" are granted a second time
// through their own default sets; each path adds its own entries, which changes no
// decision.
struct Capability {
  std::vector<std::string> windows;
  // When true, make_entries adds one entry for local pages ahead of the remote ones.
  bool local = false;
  // URL pattern sources; each one yields its own grant entry.
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

Capability main_capability(std::string_view origin) {
  return {{"main"},
          true,
          {std::string(origin), std::string(origin) + "/*"},
          {"core:default", "core:app:default", "core:event:default", "core:tray:default", "core:webview:default",
           "core:window:default", "autostart:default", "notification:default", "opener:default", "os:default",
           "process:default", "shell:default", "store:default", "updater:default"}};
}

// Callers rely on this not returning: they dereference the iterator or optional right after the
// check, with no else branch.
[[noreturn]] void unwrap_failed(const std::string& error) {
  trellis::fatal("called `Result::unwrap()` on an `Err` value: " + error);
}

// Gives the name used in command keys and global scopes: "core:window" becomes "window", "opener"
// stays as it is. Two manifests that shorten to the same name would share keys and scope.
std::string short_plugin_name(std::string_view manifest) {
  constexpr std::string_view core = "core:";
  if (manifest.substr(0, core.size()) == core) manifest.remove_prefix(core.size());
  return std::string(manifest);
}

// Resolves one permission reference into the command keys it allows and denies and the
// scopes it carries.
class Resolver {
 public:
  // Keeps a reference, not a copy, so the catalogue must outlive the resolver.
  explicit Resolver(const trellis::PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

  // Sets, so a command reached along several paths within one reference still counts once for that
  // reference.
  struct Reached {
    std::set<std::string> allow, deny;
  };

  Reached resolve(std::string_view reference) {
    Reached out;
    // The last colon separates manifest from permission: "core:window:default" gives "core:window"
    // and "default".
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) unwrap_failed("invalid permission reference " + std::string(reference));
    // Starts empty for each reference, so a default set already expanded for an earlier reference
    // is expanded again and its commands are counted again.
    std::set<std::string> visiting;
    walk(std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1)), out, visiting);
    return out;
  }

  // Keyed by short plugin name and filled across all resolve calls; complete only after the last
  // one.
  std::map<std::string, trellis::ScopeValues> global_scopes;

 private:
  // Expands a default set by recursion until it reaches single permissions, whose commands are
  // added to out.
  void walk(const std::string& manifest_name, const std::string& id, Reached& out, std::set<std::string>& visiting) {
    const auto m = catalogue_.find(manifest_name);
    if (m == catalogue_.end()) unwrap_failed("unknown permission manifest " + manifest_name);
    const trellis::PluginManifest& manifest = m->second;
    const std::string full = manifest_name + ":" + id;
    // Names are not removed on the way back, so this stops cycles and also skips anything already
    // expanded for the same reference.
    if (!visiting.insert(full).second) return;

    // Tested before the permission map, so a permission with the same id as the default set would
    // never be reached.
    if (id == manifest.default_set.identifier) {
      for (const std::string& member : manifest.default_set.permissions) {
        // A member without a colon, such as "allow-emit", belongs to this manifest; one with a
        // colon, such as "core:event:default", leads into another. The "core" manifest works
        // entirely through the second form.
        const auto colon = member.rfind(':');
        if (colon == std::string::npos)
          walk(manifest_name, member, out, visiting);
        else
          walk(member.substr(0, colon), member.substr(colon + 1), out, visiting);
      }
      return;
    }
    const auto p = manifest.permissions.find(id);
    if (p == manifest.permissions.end()) unwrap_failed("unknown permission " + full);
    const trellis::Permission& perm = p->second;
    const std::string plugin = short_plugin_name(manifest_name);
    // The key must equal the command name a page sends: "allow-is-focused" in "core:window" yields
    // "plugin:window|is_focused".
    for (const auto& cmd : perm.allow_commands) out.allow.insert("plugin:" + plugin + "|" + cmd);
    for (const auto& cmd : perm.deny_commands) out.deny.insert("plugin:" + plugin + "|" + cmd);
    if (!perm.allow_scope.empty() || !perm.deny_scope.empty()) {
      // Scopes tied to commands are not used by any manifest here; refuse them rather
      // than widening them into the plugin's global scope.
      if (!perm.allow_commands.empty() || !perm.deny_commands.empty())
        unwrap_failed("command scope in permission " + full + " is not supported");
      // Unlike visiting, scoped_ lasts as long as the resolver, so a permission reached by several
      // references adds its scope values once.
      if (scoped_.insert(full).second) {
        auto& scope = global_scopes[plugin];
        scope.allow.insert(scope.allow.end(), perm.allow_scope.begin(), perm.allow_scope.end());
        scope.deny.insert(scope.deny.end(), perm.deny_scope.begin(), perm.deny_scope.end());
      }
    }
  }

  const trellis::PermissionCatalogue& catalogue_;
  std::set<std::string> scoped_;
};

// Gives one entry for local pages, if wanted, plus one per remote URL: three for the main
// capability. No webview patterns are set, so an entry can fit by window label only.
std::vector<trellis::CommandGrant> make_entries(const Capability& cap) {
  std::vector<trellis::GlobPattern> windows;
  for (const auto& w : cap.windows) {
    std::string error;
    auto glob = trellis::GlobPattern::compile(w, &error);
    if (!glob) unwrap_failed(error);
    windows.push_back(std::move(*glob));
  }
  std::vector<trellis::CommandGrant> entries;
  // The empty context keeps remote at false, which limits the entry to local pages. The window
  // patterns are copied because the remote entries below need them too.
  if (cap.local) entries.push_back({std::nullopt, windows, {}, {}});
  for (const auto& source : cap.remote_urls) {
    std::string error;
    auto pattern = trellis::UrlPattern::compile(source, &error);
    if (!pattern) unwrap_failed(error);
    entries.push_back(
        {std::nullopt, windows, {}, {true, source, std::make_shared<const trellis::UrlPattern>(std::move(*pattern))}});
  }
  return entries;
}

}  // namespace

trellis::PermissionCatalogue permission_catalogue() {
  trellis::PermissionCatalogue catalogue;
  for (const ManifestData& data : manifest_data()) {
    trellis::PluginManifest manifest;
    manifest.default_set.identifier = "default";
    for (const auto* list : {&data.granted, &data.others})
      for (const std::string& cmd : *list) {
        const std::string id = kebab(cmd);
        // For "is_enabled" this stores "allow-is-enabled", which allows "is_enabled". The map key
        // repeats the identifier because walk looks permissions up by key.
        manifest.permissions["allow-" + id] = {"allow-" + id, {cmd}, {}, {}, {}};
        // No default set built here names a deny permission, so with this catalogue the denied
        // table comes out empty.
        manifest.permissions["deny-" + id] = {"deny-" + id, {}, {cmd}, {}, {}};
      }
    for (const std::string& cmd : data.granted) manifest.default_set.permissions.push_back("allow-" + kebab(cmd));
    if (data.name == "opener") {
      // Carries a scope and no commands, because walk refuses a permission that has both.
      manifest.permissions["allow-default-urls"] = {"allow-default-urls", {}, {}, default_url_scope(), {}};
      manifest.default_set.permissions.push_back("allow-default-urls");
    }
    catalogue[data.name] = std::move(manifest);
  }
  // Has no permissions of its own, just references to other default sets. Each must name a
  // manifest from the table, or resolving "core:default" ends the process.
  trellis::PluginManifest core;
  core.default_set.identifier = "default";
  core.default_set.permissions = {"core:path:default",    "core:event:default", "core:window:default",
                                  "core:webview:default", "core:app:default",   "core:image:default",
                                  "core:resources:default", "core:menu:default", "core:tray:default"};
  catalogue["core"] = std::move(core);
  return catalogue;
}

trellis::GrantTable derive_grants(const trellis::PermissionCatalogue& catalogue, std::string_view origin) {
  const Capability cap = main_capability(origin);
  Resolver resolver(catalogue);
  // "plugin:window|title" is reached through "core:default" and "core:window:default", so it
  // counts 2 and gets 2 x 3 = 6 entries; "plugin:menu|popup" counts 1 and gets 3.
  std::map<std::string, int> allowed_paths, denied_paths;  // key -> how many references reach it
  for (const std::string& reference : cap.permissions) {
    const auto reached = resolver.resolve(reference);
    for (const auto& key : reached.allow) ++allowed_paths[key];
    for (const auto& key : reached.deny) ++denied_paths[key];
  }

  trellis::GrantTable table;
  auto fill = [&](const std::map<std::string, int>& paths, std::map<std::string, std::vector<trellis::CommandGrant>>& out) {
    for (const auto& [key, count] : paths) {
      std::vector<trellis::CommandGrant> list;
      for (int i = 0; i < count; ++i) {
        auto entries = make_entries(cap);  // each entry compiles its own patterns
        list.insert(list.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      }
      out[key] = std::move(list);
    }
  };
  fill(allowed_paths, table.allowed);
  fill(denied_paths, table.denied);
  // Moving empties the resolver's map for practical purposes, so this has to follow the loop over
  // the references.
  table.global_scopes = std::move(resolver.global_scopes);
  return table;
}

}  // namespace zephyn
