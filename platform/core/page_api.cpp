#include "trellis/page_api.h"

// Embedded from core/ and plugins/<name>/ at build time. The store and the updater offer
// no page commands, so they have no script.
extern const std::string_view trellis_js_core, trellis_js_autostart, trellis_js_notification, trellis_js_opener,
    trellis_js_os, trellis_js_process, trellis_js_shell;

namespace trellis {

std::vector<std::string_view> page_api_scripts() {
  return {trellis_js_core, trellis_js_autostart, trellis_js_notification, trellis_js_opener,
          trellis_js_os,   trellis_js_process,   trellis_js_shell};
}

}  // namespace trellis
