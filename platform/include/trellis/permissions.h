#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "trellis/acl.h"
#include "trellis/manifest.h"

namespace trellis {

// Every permission manifest of the platform: "core" (whose default set names the nine
// core groups' default sets), the core groups "core:app" ... "core:window", and one per
// plugin that has page commands.
PermissionCatalogue permission_catalogue();

// What an application grants: the permissions (references "<manifest>:<permission>",
// "<manifest>:default" for a default set) for windows whose label matches one of
// `windows`, from local pages and from remote pages that match one of `remote_urls`.
struct Capability {
  std::vector<std::string> windows;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// The grant table of a capability: every command a permission reaches, with one entry
// per context (local first, then the remote patterns in order) for each reference that
// reaches it; scopes without commands become the plugin's global scope. A reference or
// pattern that does not resolve ends the process.
GrantTable resolve_grants(const PermissionCatalogue& catalogue, const Capability& capability);

}  // namespace trellis
