/*
 * Unset, not valid UTF-8, or any other text such as "true" or "01" leaves updates on.
 */
#include "updater/updates_disabled.h"

#include <glib.h>

#include <cstdlib>
#include <string>

namespace zephyn {

bool updates_disabled() {
  const char* value = std::getenv(std::string(kDisableUpdatesVariable).c_str());
  if (!value) return false;
  if (!g_utf8_validate(value, -1, nullptr)) return false;
  return std::string_view(value) == "1";
}

}  // namespace zephyn
