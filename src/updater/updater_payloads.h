#pragma once
#include <optional>
#include <string>

#include "updater/updater_state.h"

namespace zephyn {

// UpdateAvailable as compact JSON: {"version":"..."}, or null without a version.
std::string update_available_json(const std::optional<std::string>& version);

// DesktopUpdateProgress as compact JSON, members status, percent, version; the version
// member is left out when the record has none. Null without a record.
std::string update_progress_json(const DesktopUpdateProgress& progress);
std::string update_progress_json(const std::optional<DesktopUpdateProgress>& progress);

}  // namespace zephyn
