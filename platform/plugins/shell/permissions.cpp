// The permission manifest of the shell plugin.
#include "core/permission_data.h"

namespace trellis {

PermissionData shell_permissions() { return {"shell", {"open"}, {"execute", "kill", "spawn", "stdin_write"}}; }

}  // namespace trellis
