#pragma once
#include <nlohmann/json.hpp>

namespace trellis {
// Objects keep their members ordered by key (byte order), each key once.
using Json = nlohmann::json;
}  // namespace trellis

namespace trellis {
// Short description of a value in argument errors: null; boolean `true`; integer `5`;
// floating point `1.5`; string "text"; sequence; map.
std::string describe_value(const Json& value);
}  // namespace trellis
