#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trellis/app.h"
#include "trellis/url.h"

namespace trellis {

namespace opener {

// Hands a URL or path to the desktop's default handler. Tries the launchers in order
// (under the Windows Subsystem for Linux "wslview" first, then "xdg-open", "gio open",
// "gnome-open", "kde-open --"), each started detached in a session of its own with its
// standard streams on /dev/null; the first that starts counts and is not waited for.
// nullopt on success, else the last launcher's error text.
std::optional<std::string> open(const std::string& target);

// Like open(), after checking that the path exists.
std::optional<std::string> open_path(const std::filesystem::path& path);

// True when this process runs under the Windows Subsystem for Linux.
bool running_under_wsl();

// The launcher argument vectors open() tries for the target, in order.
std::vector<std::vector<std::string>> launchers_for(const std::string& target, bool wsl);

// Whether a mailto: address asks the mail client to attach files: a parameter named
// "attach" or "attachment" (in any case, escapes decoded). Some clients attach local
// files from them, so such an address is never handed to the desktop.
bool asks_to_attach_files(const Url& url);

}  // namespace opener

// "plugin:opener|open_url" {url} (checked against the "opener" URL scope of the grants;
// the launcher gets the address as parsed and written out again, never the page's text)
// and "plugin:opener|reveal_item_in_dir" {paths} or {path}.
class OpenerPlugin : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool handle(App& app, std::string_view command, const Invoke& call) override;
};

}  // namespace trellis
