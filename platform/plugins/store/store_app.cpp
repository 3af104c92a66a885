// The parts of the store plugin that need the application and its runtime; kept apart so
// the store itself builds and runs without either.
#include "trellis/store.h"

namespace trellis {

StoreTimer runtime_timer(Runtime& runtime) {
  StoreTimer timer;
  timer.arm = [&runtime](std::chrono::milliseconds delay, std::function<void()> task) {
    return runtime.spawn_at(std::chrono::steady_clock::now() + delay, std::move(task));
  };
  timer.cancel = [&runtime](std::uint64_t id) { runtime.cancel(id); };
  return timer;
}

std::shared_ptr<Store> StorePlugin::open(App& app, const std::filesystem::path& path,
                                         std::chrono::milliseconds autosave, std::string* error) {
  std::filesystem::path resolved = path;
  if (path.is_relative()) {
    std::string reason;
    auto folder = app.app_data_dir(&reason);
    if (!folder) {
      if (error) *error = "failed to resolve the application data folder: " + reason;
      return nullptr;
    }
    resolved = *folder / path;
  }
  App* owner = &app;
  Store::EmitFn emit = [owner](const std::string& event, const std::string& payload) {
    (void)owner->emit(event, payload);
  };
  return open(resolved, autosave, std::move(emit), runtime_timer(app.runtime()), error);
}

}  // namespace trellis
