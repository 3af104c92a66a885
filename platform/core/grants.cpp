/*
 * Turns the permission references of a capability into a table of allowed and denied commands.
 * permission_catalogue builds the manifests, Resolver follows each reference through them to
 * command keys, and resolve_grants makes the grants for each key from the capability's windows and
 * addresses. A malformed or unknown reference ends the process, so a partly resolved table is
 * never returned.
 */
#include <set>
#include <utility>
#include <vector>

#include "core/permission_data.h"
#include "trellis/fatal.h"
#include "trellis/permissions.h"

namespace trellis {
namespace {

// Used for permission identifiers only: get_all gives "allow-get-all", while the command itself
// keeps its underscores.
std::string kebab(std::string command) {
  for (char& c : command)
    if (c == '_') c = '-';
  return command;
}

// Never returns, which lets callers use an iterator or optional right after the check that leads
// here.
[[noreturn]] void unwrap_failed(const std::string& error) {
  fatal("called `Result::unwrap()` on an `Err` value: " + error);
}

// "core:window" becomes "window", the name App::dispatch reads from "plugin:window|is_visible".
// Plain "core" has no colon and stays as it is.
std::string short_plugin_name(std::string_view manifest) {
  constexpr std::string_view core = "core:";
  if (manifest.substr(0, core.size()) == core) manifest.remove_prefix(core.size());
  return std::string(manifest);
}

// Resolves one permission reference into the command keys it allows and denies and the
// scopes it carries.
class Resolver {
 public:
  explicit Resolver(const PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

  // Sets, so one reference adds a key at most once, however many paths lead to it.
  struct Reached {
    std::set<std::string> allow, deny;
  };

  // Splits at the last colon, because manifest names may hold one: "core:window:default" is the
  // identifier "default" in "core:window".
  Reached resolve(std::string_view reference) {
    Reached out;
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) unwrap_failed("invalid permission reference " + std::string(reference));
    std::set<std::string> visiting;
    walk(std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1)), out, visiting);
    return out;
  }

  // Gathered over all resolve calls and keyed by the short plugin name; resolve_grants moves it
  // out at the end.
  std::map<std::string, ScopeValues> global_scopes;

 private:
  void walk(const std::string& manifest_name, const std::string& id, Reached& out, std::set<std::string>& visiting) {
    const auto m = catalogue_.find(manifest_name);
    if (m == catalogue_.end()) unwrap_failed("unknown permission manifest " + manifest_name);
    const PluginManifest& manifest = m->second;
    const std::string full = manifest_name + ":" + id;
    // Names stay in the set for the whole walk, so sets that include each other come to an end and
    // a permission reached twice is read once.
    if (!visiting.insert(full).second) return;

    if (id == manifest.default_set.identifier) {
      // A member without a colon belongs to this manifest; one with a colon names its own and is
      // split like a reference.
      for (const std::string& member : manifest.default_set.permissions) {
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
    const Permission& perm = p->second;
    const std::string plugin = short_plugin_name(manifest_name);
    for (const auto& cmd : perm.allow_commands) out.allow.insert("plugin:" + plugin + "|" + cmd);
    for (const auto& cmd : perm.deny_commands) out.deny.insert("plugin:" + plugin + "|" + cmd);
    if (!perm.allow_scope.empty() || !perm.deny_scope.empty()) {
      // Scopes tied to commands are not used by any manifest here; refuse them rather
      // than widening them into the plugin's global scope.
      if (!perm.allow_commands.empty() || !perm.deny_commands.empty())
        unwrap_failed("command scope in permission " + full + " is not supported");
      // scoped_ outlives a single resolve call, so a permission reached by several references adds
      // its scope values once. Command keys, in contrast, are counted per reference.
      if (scoped_.insert(full).second) {
        auto& scope = global_scopes[plugin];
        scope.allow.insert(scope.allow.end(), perm.allow_scope.begin(), perm.allow_scope.end());
        scope.deny.insert(scope.deny.end(), perm.deny_scope.begin(), perm.deny_scope.end());
      }
    }
  }

  // Held by reference: the catalogue must outlive the resolver.
  const PermissionCatalogue& catalogue_;
  std::set<std::string> scoped_;
};

// One entry for local pages if the capability has them, plus one per remote address, each with all
// window patterns. Local and two addresses give three entries; neither gives none. A pattern that
// does not compile ends the process.
std::vector<CommandGrant> make_entries(const Capability& cap) {
  std::vector<GlobPattern> windows;
  for (const auto& w : cap.windows) {
    std::string error;
    auto glob = GlobPattern::compile(w, &error);
    if (!glob) unwrap_failed(error);
    windows.push_back(std::move(*glob));
  }
  std::vector<CommandGrant> entries;
  if (cap.local) entries.push_back({std::nullopt, windows, {}, {}});
  for (const auto& source : cap.remote_urls) {
    std::string error;
    auto pattern = UrlPattern::compile(source, &error);
    if (!pattern) unwrap_failed(error);
    entries.push_back(
        {std::nullopt, windows, {}, {true, source, std::make_shared<const UrlPattern>(std::move(*pattern))}});
  }
  return entries;
}

}  // namespace

PermissionCatalogue permission_catalogue() {
  std::vector<PermissionData> all = core_permissions();
  for (auto* plugin : {autostart_permissions, notification_permissions, opener_permissions, os_permissions,
                       process_permissions, shell_permissions, store_permissions, updater_permissions})
    all.push_back(plugin());
  PermissionCatalogue catalogue;
  for (const PermissionData& data : all) {
    PluginManifest manifest;
    manifest.default_set.identifier = "default";
    // Commands of both lists get an allow and a deny permission, but only the granted ones join
    // the default set below.
    for (const auto* list : {&data.granted, &data.others})
      for (const std::string& cmd : *list) {
        const std::string id = kebab(cmd);
        manifest.permissions["allow-" + id] = {"allow-" + id, {cmd}, {}, {}, {}};
        manifest.permissions["deny-" + id] = {"deny-" + id, {}, {cmd}, {}, {}};
      }
    for (const std::string& cmd : data.granted) manifest.default_set.permissions.push_back("allow-" + kebab(cmd));
    // Scope permissions carry no commands, as Resolver::walk requires of a permission with a
    // scope.
    for (const PermissionData::Scope& scope : data.scopes) {
      manifest.permissions[scope.identifier] = {scope.identifier, {}, {}, scope.allow, {}};
      manifest.default_set.permissions.push_back(scope.identifier);
    }
    catalogue[data.manifest] = std::move(manifest);
  }
  // "core" has a default set but no permissions of its own, so a permission listed there has to
  // name its manifest; without a colon it would be looked up here and end the process.
  PluginManifest core;
  core.default_set.identifier = "default";
  core.default_set.permissions = core_default_set();
  catalogue["core"] = std::move(core);
  return catalogue;
}

// Allowed and denied keys are kept apart, and a key may be in both; nothing is cancelled out here.
GrantTable resolve_grants(const PermissionCatalogue& catalogue, const Capability& cap) {
  Resolver resolver(catalogue);
  std::map<std::string, int> allowed_paths, denied_paths;  // key -> how many references reach it
  for (const std::string& reference : cap.permissions) {
    const auto reached = resolver.resolve(reference);
    for (const auto& key : reached.allow) ++allowed_paths[key];
    for (const auto& key : reached.deny) ++denied_paths[key];
  }

  GrantTable table;
  auto fill = [&](const std::map<std::string, int>& paths, std::map<std::string, std::vector<CommandGrant>>& out) {
    for (const auto& [key, count] : paths) {
      std::vector<CommandGrant> list;
      // The entries are repeated per reference: a key reached by two references, with local pages
      // and one remote address, gets four.
      for (int i = 0; i < count; ++i) {
        auto entries = make_entries(cap);  // each entry compiles its own patterns
        list.insert(list.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      }
      out[key] = std::move(list);
    }
  };
  fill(allowed_paths, table.allowed);
  fill(denied_paths, table.denied);
  // Moved only after the last resolve call, since each one may still add scopes.
  table.global_scopes = std::move(resolver.global_scopes);
  return table;
}

}  // namespace trellis
