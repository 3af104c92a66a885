#pragma once
// The permission data that the core command groups and each plugin publish; the
// catalogue (core/grants.cpp) is assembled from it.
#include <string>
#include <vector>

#include "trellis/json.h"

namespace trellis {

// One permission manifest: each command has an "allow-" and a "deny-" permission. The
// default set allows the `granted` commands, in this order, then names the scope
// permissions.
struct PermissionData {
  struct Scope {
    std::string identifier;
    std::vector<Json> allow;
  };
  std::string manifest;
  std::vector<std::string> granted;
  std::vector<std::string> others;
  std::vector<Scope> scopes;
};

// core/permissions.cpp: the nine core groups, and the members of the "core" default set.
std::vector<PermissionData> core_permissions();
std::vector<std::string> core_default_set();

// plugins/<name>/permissions.cpp
PermissionData autostart_permissions();
PermissionData notification_permissions();
PermissionData opener_permissions();
PermissionData os_permissions();
PermissionData process_permissions();
PermissionData shell_permissions();
PermissionData store_permissions();
PermissionData updater_permissions();

}  // namespace trellis
