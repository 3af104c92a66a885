// The permission manifest of the store plugin.
#include "core/permission_data.h"

namespace trellis {

PermissionData store_permissions() {
  return {"store",
          {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
           "set", "values"},
          {}};
}

}  // namespace trellis
