#pragma once
#include <mutex>
#include <optional>
#include <string>

namespace zephyn {

// The progress record of an update.
struct DesktopUpdateProgress {
  std::string status;
  double percent = 0;
  std::optional<std::string> version;
};

// The updater's shared state: three slots, each under a lock of its own.
struct UpdaterState {
  std::mutex progressLock;
  std::optional<DesktopUpdateProgress> progress;
  std::mutex readyVersionLock;
  std::optional<std::string> readyVersion;
  std::mutex availableVersionLock;
  std::optional<std::string> availableVersion;
};

}  // namespace zephyn
