#pragma once
#include <optional>
#include <string>

#include "trellis/app.h"

namespace zephyn {

inline constexpr std::string_view kTrayId = "main";

// Builds the tray "main" with its four-item menu; an error text when it cannot be built.
std::optional<std::string> build_tray(trellis::App& app);

void handle_tray_menu_item(trellis::App& app, const std::string& id);

}  // namespace zephyn
