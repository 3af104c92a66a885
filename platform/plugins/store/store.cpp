/*
 * Keeps JSON objects in memory, each backed by a file that is read once when the store is opened.
 * A change goes into memory, is announced through the emit function and starts a delayed write;
 * `save` and `save_all` write at once. The plugin shares one store per normalized path, so openers
 * of the same file see the same data. Delayed writes run from the timer and hold only a weak
 * reference to the store's state.
 */
#include "trellis/store.h"

#include <glib.h>

#include <atomic>
#include <system_error>
#include <utility>
#include <vector>

#include "core/internal.h"

namespace trellis {

namespace fs = std::filesystem;

namespace {

// A file that is absent, unreadable, not JSON or not an object gives an empty object, so lookups
// and inserts by key can rely on having an object.
Json read_store_file(const fs::path& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return Json::object();
  std::optional<Json> parsed = read_json(std::string_view(contents, length));
  g_free(contents);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::string dump_text(const Json& value, int indent) {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw. An indent of
  // -1 gives a single line.
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace

std::string store_file_text(const Json& entries) { return dump_text(entries, 2); }

// `write` takes `write_mutex` before `data_mutex`; keep that order. `timer_mutex` is released
// before a write starts.
struct Store::Impl {
  fs::path path;
  std::uint64_t resource_id;
  std::chrono::milliseconds autosave;
  EmitFn emit;
  StoreTimer timer;

  mutable std::mutex data_mutex;
  Json data;

  // Orders whole-file writes, so the last snapshot taken is also the last one renamed
  // into place. get() and set() never wait on it.
  std::mutex write_mutex;

  mutable std::mutex timer_mutex;
  std::uint64_t arm_sequence = 0;
  std::optional<std::uint64_t> pending_token;
  std::uint64_t pending_id = 0;

  std::atomic<std::uint64_t> writes{0};

  // Restarts the delay on each change: with 100 ms, changes at 0 and 60 ms lead to one write at
  // 160 ms. `timer.arm` must not run the task inline, as the task locks the `timer_mutex` held
  // here.
  void arm(const std::shared_ptr<Impl>& self) {
    if (!timer.arm) return;
    std::weak_ptr<Impl> weak = self;
    std::lock_guard lock(timer_mutex);
    if (pending_token && timer.cancel) timer.cancel(pending_id);
    std::uint64_t token = ++arm_sequence;
    pending_token = token;
    pending_id = timer.arm(autosave, [weak, token] {
      auto impl = weak.lock();
      if (!impl) return;
      {
        // A save() or a newer put since arming makes this run moot.
        std::lock_guard lock(impl->timer_mutex);
        // Cancelling can come too late for a task that has already started. If token 1 was
        // replaced by token 2, the first task stops here and leaves the write to the second.
        if (impl->pending_token != token) return;
        impl->pending_token.reset();
      }
      impl->write();
    });
  }

  void disarm() {
    std::lock_guard lock(timer_mutex);
    if (!pending_token) return;
    // Cleared before cancelling, so a task that can no longer be cancelled finds no matching token
    // and does nothing.
    pending_token.reset();
    if (timer.cancel) timer.cancel(pending_id);
  }

  std::optional<std::string> write() {
    std::lock_guard write_lock(write_mutex);
    std::string text;
    {
      std::lock_guard lock(data_mutex);
      // Only the snapshot is taken under the data lock; the slow disk work below does not hold up
      // readers or setters.
      text = store_file_text(data);
    }
    fs::path folder = path.parent_path();
    if (!folder.empty()) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return "failed to create folder " + folder.string() + ": " + ec.message();
    }
    // Temporary file in the same folder, flushed, renamed over the old one, then the folder
    // flushed: a crash or a full disk leaves either the old file or the new one, never a
    // torn one.
    GError* error = nullptr;
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                     G_FILE_SET_CONTENTS_DURABLE),
                                  0666, &error)) {
      std::string message = error ? error->message : "failed to write " + path.string();
      if (error) g_error_free(error);
      return message;
    }
    // Reached only after a successful replacement, so failed attempts are not counted.
    writes.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
};

Store::Store(fs::path path, std::uint64_t resource_id, std::chrono::milliseconds autosave, EmitFn emit,
             StoreTimer timer)
    : impl_(std::make_shared<Impl>()) {
  impl_->path = std::move(path);
  impl_->resource_id = resource_id;
  impl_->autosave = autosave;
  impl_->emit = std::move(emit);
  impl_->timer = std::move(timer);
  // The file is written by replacement through a temporary beside it (name.XXXXXX); one
  // that a killed write left stays unless removed here, before this store writes.
  remove_stale_temporaries(impl_->path.parent_path(), impl_->path.filename().string() + ".");
  impl_->data = read_store_file(impl_->path);
}

// Drops a waiting autosave without writing it; changes that must last need a `save` before the
// last reference goes.
Store::~Store() { impl_->disarm(); }

const fs::path& Store::path() const { return impl_->path; }
std::uint64_t Store::resource_id() const { return impl_->resource_id; }

std::optional<Json> Store::get(std::string_view key) const {
  std::lock_guard lock(impl_->data_mutex);
  auto it = impl_->data.find(key);
  if (it == impl_->data.end()) return std::nullopt;
  return *it;
}

Json Store::entries() const {
  std::lock_guard lock(impl_->data_mutex);
  return impl_->data;
}

void Store::set(const std::string& key, Json value) {
  std::string payload;
  if (impl_->emit) {
    Json change = {{"path", impl_->path.string()},
                   {"resourceId", impl_->resource_id},
                   {"key", key},
                   {"value", value},
                   {"exists", true}};
    // Built before `value` is moved into the data below.
    payload = dump_text(change, -1);
  }
  {
    std::lock_guard lock(impl_->data_mutex);
    impl_->data[key] = std::move(value);
  }
  // Called with no lock held, so a listener may call back into this store. Setting an equal value
  // still emits and restarts the delay.
  if (impl_->emit) impl_->emit(std::string(kStoreChangeEvent), payload);
  impl_->arm(impl_);
}

std::optional<std::string> Store::save() {
  // Spares a second write of the same data; a `set` that comes after this arms a new one.
  impl_->disarm();
  return impl_->write();
}

std::uint64_t Store::write_count() const { return impl_->writes.load(std::memory_order_relaxed); }

bool Store::autosave_pending() const {
  std::lock_guard lock(impl_->timer_mutex);
  return impl_->pending_token.has_value();
}

std::string_view StorePlugin::name() const { return "store"; }

std::shared_ptr<Store> StorePlugin::open(const fs::path& resolved, std::chrono::milliseconds autosave,
                                         Store::EmitFn emit, StoreTimer timer, std::string* error) {
  if (!resolved.is_absolute()) {
    if (error) *error = "store path is not absolute: " + resolved.string();
    return nullptr;
  }
  // "/a/b/../s.json" and "/a/s.json" share one store. The step is purely textual and does not
  // resolve symbolic links.
  fs::path key = resolved.lexically_normal();
  std::lock_guard lock(mutex_);
  auto it = stores_.find(key);
  // An already open store keeps its first delay, emit function and timer; the ones passed now are
  // ignored.
  if (it != stores_.end()) return it->second;
  auto store = std::make_shared<Store>(key, next_resource_id_++, autosave, std::move(emit), std::move(timer));
  stores_.emplace(key, store);
  return store;
}

void StorePlugin::on_exit(App& app) {
  (void)app;
  save_all();
}

void StorePlugin::save_all() {
  std::vector<std::shared_ptr<Store>> open_stores;
  {
    std::lock_guard lock(mutex_);
    // Copying the references lets the writes run without blocking `open`, and keeps the stores
    // alive meanwhile.
    for (auto& [path, store] : stores_) open_stores.push_back(store);
  }
  for (auto& store : open_stores) (void)store->save();
}

}  // namespace trellis
