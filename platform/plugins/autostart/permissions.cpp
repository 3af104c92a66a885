// The permission manifest of the autostart plugin.
#include "core/permission_data.h"

namespace trellis {

PermissionData autostart_permissions() { return {"autostart", {"disable", "enable", "is_enabled"}, {}}; }

}  // namespace trellis
