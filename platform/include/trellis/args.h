#pragma once
// Argument reading for page commands: each reader gives the error text of the call
// ("invalid args `key` for command `name`: ...") or none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trellis/invoke.h"
#include "trellis/json.h"

namespace trellis::args {

inline std::string invalid(const Invoke& call, std::string_view key, const std::string& why) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name() + "`: " + why;
}

inline std::string missing(const Invoke& call, std::string_view key) {
  return invalid(call, key, "command " + call.name() + " missing required key " + std::string(key));
}

inline std::string wrong_type(const Invoke& call, std::string_view key, const Json& found,
                              std::string_view wanted) {
  return invalid(call, key, "invalid type: " + describe_value(found) + ", expected " + std::string(wanted));
}

// The member, or null when absent (or the arguments are no object).
inline const Json* member(const Invoke& call, std::string_view key) {
  const Json& args = call.args();
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Reads a required text argument; the error text when it is missing or not a text.
inline std::optional<std::string> read_string(const Invoke& call, std::string_view key, std::string* out) {
  const Json* value = member(call, key);
  if (value == nullptr) return missing(call, key);
  if (!value->is_string()) return wrong_type(call, key, *value, "a string");
  *out = value->get<std::string>();
  return std::nullopt;
}

// Reads a required boolean argument.
inline std::optional<std::string> read_bool(const Invoke& call, std::string_view key, bool* out) {
  const Json* value = member(call, key);
  if (value == nullptr) return missing(call, key);
  if (!value->is_boolean()) return wrong_type(call, key, *value, "a boolean");
  *out = value->get<bool>();
  return std::nullopt;
}

// Reads a required signed 32-bit integer argument: a JSON integer within the range.
inline std::optional<std::string> read_i32(const Invoke& call, std::string_view key, int* out) {
  const Json* value = member(call, key);
  if (value == nullptr) return missing(call, key);
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      auto v = value->get<std::uint64_t>();
      if (v <= 2147483647u) {
        *out = static_cast<int>(v);
        return std::nullopt;
      }
    } else {
      auto v = value->get<std::int64_t>();
      if (v >= -2147483648LL && v <= 2147483647LL) {
        *out = static_cast<int>(v);
        return std::nullopt;
      }
    }
  }
  return wrong_type(call, key, *value, "i32");
}

}  // namespace trellis::args
