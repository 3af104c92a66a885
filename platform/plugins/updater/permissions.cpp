// The permission manifest of the updater plugin.
#include "core/permission_data.h"

namespace trellis {

PermissionData updater_permissions() {
  return {"updater", {"check", "download", "download_and_install", "install"}, {}};
}

}  // namespace trellis
