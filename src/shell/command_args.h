#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "trellis/app.h"

namespace zephyn {

// Parameter readers of the own commands. Each answers the call with the error text and
// returns none when the parameter cannot be read; the body then does not run.

std::string state_error(const std::string& field, const std::string& command);

template <class T>
std::shared_ptr<T> read_state(const trellis::Invoke& call, const char* field) {
  auto state = call.app().try_state<T>();
  if (!state) call.reject(state_error(field, call.name()));
  return state;
}

std::optional<bool> read_bool(const trellis::Invoke& call, const char* key);
std::optional<std::int32_t> read_i32(const trellis::Invoke& call, const char* key);
std::optional<trellis::Json> read_any(const trellis::Invoke& call, const char* key);

}  // namespace zephyn
