// The permission manifest of the process plugin.
#include "core/permission_data.h"

namespace trellis {

PermissionData process_permissions() { return {"process", {"exit", "restart"}, {}}; }

}  // namespace trellis
