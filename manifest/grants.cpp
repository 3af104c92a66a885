// What the application grants its pages: the platform's default sets, for the window
// "main", from local pages and from pages under the chat origin.
#include "zephyn/manifest.h"

#include "trellis/permissions.h"

namespace zephyn {
namespace {

// The five core groups named again after "core:default" are granted a second time
// through their own default sets; each path adds its own entries, which changes no
// decision.
trellis::Capability main_capability(std::string_view origin) {
  return {{std::string(kMainWindowLabel)},
          true,
          {std::string(origin), std::string(origin) + "/*"},
          {"core:default", "core:app:default", "core:event:default", "core:tray:default", "core:webview:default",
           "core:window:default", "autostart:default", "notification:default", "opener:default", "os:default",
           "process:default", "shell:default", "store:default", "updater:default"}};
}

}  // namespace

trellis::PermissionCatalogue permission_catalogue() { return trellis::permission_catalogue(); }

trellis::GrantTable derive_grants(const trellis::PermissionCatalogue& catalogue, std::string_view origin) {
  return trellis::resolve_grants(catalogue, main_capability(origin));
}

}  // namespace zephyn
