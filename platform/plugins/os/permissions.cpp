// The permission manifest of the os plugin.
#include "core/permission_data.h"

namespace trellis {

PermissionData os_permissions() {
  return {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, {"hostname"}};
}

}  // namespace trellis
