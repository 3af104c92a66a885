#pragma once
#include <string_view>
#include <vector>

namespace trellis {

// The platform's page-side scripts in the order they run: core first (it defines
// window.__TRELLIS__), then one per plugin. Referenced in place.
std::vector<std::string_view> page_api_scripts();

}  // namespace trellis
