/*
 * Makes mangled type names readable and keeps at most one shared value per type in a map guarded
 * by a mutex.
 */
#include "trellis/state.h"

#include <cxxabi.h>

#include <cstdlib>

#include "trellis/fatal.h"

namespace trellis {

std::string demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return mangled;
  std::string name(out);
  // The demangler allocates with malloc, so its buffer is released with free, after the copy into
  // name.
  std::free(out);
  return name;
}

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry untouched: false means the first value stays.
  return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

void StateRegistry::fatal_duplicate(const std::string& name) {
  fatal("state for type '" + name + "' is already being managed");
}

}  // namespace trellis
