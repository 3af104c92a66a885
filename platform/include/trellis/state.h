#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace trellis {

// Readable name of a type, as shown in platform error texts.
std::string demangle(const char* mangled);
template <class T>
std::string type_name() { return demangle(typeid(T).name()); }

// Holds one value per type, safe to use from any thread. Values live until the
// registry goes (the end of the process).
class StateRegistry {
 public:
  // Registers a value; a second value of the same type is fatal:
  // "state for type '<name>' is already being managed".
  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!insert(typeid(T), std::move(value)))
      fatal_duplicate(type_name<T>());
  }
  // Registers the value only if none of its type is there; true when inserted
  // (otherwise the new value is discarded).
  template <class T>
  bool manage_if_absent(std::shared_ptr<T> value) {
    return insert(typeid(T), std::move(value));
  }
  // The registered value of the type, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

 private:
  bool insert(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;
  [[noreturn]] static void fatal_duplicate(const std::string& name);

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace trellis
