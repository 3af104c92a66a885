#include "trellis/badge.h"

#include <dlfcn.h>
#include <glib.h>

#include <map>

#include "internal.h"
#include "trellis/runtime.h"

namespace trellis {
namespace {

// libunity's launcher-entry API, declared here since it is loaded by name at run time.
using LauncherEntry = void;
struct Unity {
  LauncherEntry* (*get_for_desktop_id)(const char* desktop_id) = nullptr;
  void (*set_count)(LauncherEntry*, gint64) = nullptr;
  void (*set_count_visible)(LauncherEntry*, gboolean) = nullptr;
};

// Loaded once, never unloaded: the library registers GObject types.
const Unity* unity() {
  static const Unity* loaded = [] () -> const Unity* {
    for (const char* name : {"libunity.so.9", "libunity.so"}) {
      void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) continue;
      auto* api = new Unity;
      if (bind_symbol(lib, "unity_launcher_entry_get_for_desktop_id", &api->get_for_desktop_id) &&
          bind_symbol(lib, "unity_launcher_entry_set_count", &api->set_count) &&
          bind_symbol(lib, "unity_launcher_entry_set_count_visible", &api->set_count_visible))
        return api;
      delete api;
      dlclose(lib);
    }
    return nullptr;
  }();
  return loaded;
}

}  // namespace

std::optional<std::string> set_launcher_badge(const std::string& desktop_id, std::optional<long long> count) {
  const Unity* api = unity();
  if (api == nullptr) return std::nullopt;
  if (!on_main_thread()) return "the launcher badge can only be set on the main thread";
  // The entry holds the state that libunity announces on the session bus, so it is
  // kept for the whole run. Only the main thread gets here.
  static std::map<std::string, LauncherEntry*> entries;
  auto it = entries.find(desktop_id);
  if (it == entries.end()) {
    LauncherEntry* entry = api->get_for_desktop_id(desktop_id.c_str());
    if (entry == nullptr) return "no launcher entry for " + desktop_id;
    it = entries.emplace(desktop_id, entry).first;
  }
  if (count) {
    api->set_count(it->second, static_cast<gint64>(*count));
    api->set_count_visible(it->second, TRUE);
  } else {
    api->set_count_visible(it->second, FALSE);
  }
  return std::nullopt;
}

}  // namespace trellis
