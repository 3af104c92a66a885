#include "lib/command_args.h"

#include <limits>

namespace zephyn {

namespace {

const trellis::Json* member(const trellis::Invoke& call, const char* key) {
  const auto& args = call.args();
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

void reject_args(const trellis::Invoke& call, const char* key, const std::string& description) {
  call.reject("invalid args `" + std::string(key) + "` for command `" + call.name() + "`: " + description);
}

void reject_missing(const trellis::Invoke& call, const char* key) {
  reject_args(call, key, "command " + call.name() + " missing required key " + key);
}

void reject_type(const trellis::Invoke& call, const char* key, const trellis::Json& found, const char* wanted) {
  reject_args(call, key, "invalid type: " + trellis::describe_value(found) + ", expected " + wanted);
}

}  // namespace

std::string state_error(const std::string& field, const std::string& command) {
  return "state not managed for field `" + field + "` on command `" + command +
         "`. You must call `.manage()` before using this command";
}

std::optional<bool> read_bool(const trellis::Invoke& call, const char* key) {
  const trellis::Json* value = member(call, key);
  if (!value) return reject_missing(call, key), std::nullopt;
  if (!value->is_boolean()) return reject_type(call, key, *value, "a boolean"), std::nullopt;
  return value->get<bool>();
}

std::optional<std::int32_t> read_i32(const trellis::Invoke& call, const char* key) {
  const trellis::Json* value = member(call, key);
  if (!value) return reject_missing(call, key), std::nullopt;
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(v);
  } else if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(v);
  }
  reject_type(call, key, *value, "i32");
  return std::nullopt;
}

std::optional<trellis::Json> read_any(const trellis::Invoke& call, const char* key) {
  const trellis::Json* value = member(call, key);
  if (!value) return reject_missing(call, key), std::nullopt;
  return *value;
}

}  // namespace zephyn
