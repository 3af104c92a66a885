#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trellis {
// Objects keep their members ordered by key (byte order), each key once.
using Json = nlohmann::json;
}  // namespace trellis

namespace trellis {
// Short description of a value in argument errors: null; boolean `true`; integer `5`;
// floating point `1.5`; string "text"; sequence; map.
std::string describe_value(const Json& value);

// The deepest nesting of arrays and objects that text from outside may have: copying,
// writing and comparing values recurse, so deeper values would use up the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Reads JSON text that comes from outside the program (a page's message, a file). The
// whole text must be one JSON value: a NUL byte or anything after the value is refused,
// and so is nesting deeper than kMaxJsonDepth. With lone_surrogates, a UTF-16 surrogate
// escape without its partner (JSON.stringify writes them) reads as U+FFFD; otherwise
// it is refused. None, with *error set, when refused.
std::optional<Json> read_json(std::string_view text, std::string* error = nullptr, bool lone_surrogates = false);
}  // namespace trellis
