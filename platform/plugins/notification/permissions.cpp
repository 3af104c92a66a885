// The permission manifest of the notification plugin.
#include "core/permission_data.h"

namespace trellis {

// NotificationPlugin::handle answers three of these names, is_permission_granted, notify and
// request_permission; for the others it returns false, so being listed does not mean being handled
// there.
PermissionData notification_permissions() {
  return {"notification",
          {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
           "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
           "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
          {}};
}

}  // namespace trellis
