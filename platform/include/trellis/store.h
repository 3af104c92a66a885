#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "trellis/app.h"
#include "trellis/json.h"

namespace trellis {

// Runs the debounced auto-save. arm() must not run the task inside the call; cancel()
// of an id that already fired is harmless.
struct StoreTimer {
  std::function<std::uint64_t(std::chrono::milliseconds delay, std::function<void()> task)> arm;
  std::function<void(std::uint64_t id)> cancel;
};

// Timers on the async runtime: the task runs on a worker once the delay has passed.
StoreTimer runtime_timer(Runtime& runtime);

inline constexpr std::string_view kStoreChangeEvent = "store://change";

// A key-value store persisted as one JSON object in a file. The file is read once, here;
// afterwards the memory is the truth and every write replaces the whole file.
class Store {
 public:
  using EmitFn = std::function<void(const std::string& event, const std::string& payload_json)>;

  // Reads the file at `path` (absolute, already resolved). A missing or unreadable file,
  // or one that is not wholly a JSON object, gives an empty store. Temporaries that
  // killed writes of this file left beside it are removed first.
  Store(std::filesystem::path path, std::uint64_t resource_id, std::chrono::milliseconds autosave,
        EmitFn emit, StoreTimer timer);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const;
  std::uint64_t resource_id() const;

  // A copy of the key's value, or none.
  std::optional<Json> get(std::string_view key) const;
  // Every key with its value.
  Json entries() const;
  // Replaces the key's value, announces "store://change" and (re)arms the auto-save.
  void set(const std::string& key, Json value);
  // Cancels a pending auto-save and writes every key now; an error text on failure, in
  // which case the file on disk is left as it was.
  std::optional<std::string> save();

  // Files completely written and renamed into place, by save() or the auto-save.
  std::uint64_t write_count() const;
  // True while an auto-save is armed.
  bool autosave_pending() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The file text of a store's content: two spaces per level, no newline at the end.
std::string store_file_text(const Json& entries);

// The "store" plugin: one Store per resolved path for the life of the process; every open
// store is written once more when the application ends.
class StorePlugin : public Plugin {
 public:
  std::string_view name() const override;

  // Opens or reuses the store for `path`; a relative path is resolved against the
  // application's data folder. Null with *error filled when the store cannot be built.
  std::shared_ptr<Store> open(App& app, const std::filesystem::path& path,
                              std::chrono::milliseconds autosave, std::string* error);
  // The same with everything the store needs given; `resolved` must be absolute.
  std::shared_ptr<Store> open(const std::filesystem::path& resolved, std::chrono::milliseconds autosave,
                              Store::EmitFn emit, StoreTimer timer, std::string* error);

  void on_exit(App& app) override;
  // Writes every open store; errors are dropped.
  void save_all();

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
  std::uint64_t next_resource_id_ = 1;
};

}  // namespace trellis
