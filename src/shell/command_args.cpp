#include "shell/command_args.h"

#include "trellis/args.h"

namespace zephyn {

namespace {

template <class T>
std::optional<T> answered(const trellis::Invoke& call, const std::optional<std::string>& error, T value) {
  if (error) {
    call.reject(*error);
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string state_error(const std::string& field, const std::string& command) {
  return "state not managed for field `" + field + "` on command `" + command +
         "`. You must call `.manage()` before using this command";
}

std::optional<bool> read_bool(const trellis::Invoke& call, const char* key) {
  bool value = false;
  auto error = trellis::args::read_bool(call, key, &value);
  return answered(call, error, value);
}

std::optional<std::int32_t> read_i32(const trellis::Invoke& call, const char* key) {
  int value = 0;
  auto error = trellis::args::read_i32(call, key, &value);
  return answered<std::int32_t>(call, error, value);
}

std::optional<trellis::Json> read_any(const trellis::Invoke& call, const char* key) {
  const trellis::Json* value = trellis::args::member(call, key);
  if (!value) {
    call.reject(trellis::args::missing(call, key));
    return std::nullopt;
  }
  return *value;
}

}  // namespace zephyn
