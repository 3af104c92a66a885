#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "trellis/manifest.h"

// The compiled-in application manifest: identity, chat origin, updater settings, icon
// and command grants. Nothing in it comes from a file, the environment or the command
// line.
namespace zephyn {

inline constexpr std::string_view kProductName = "Zephyn Chat";
inline constexpr std::string_view kAppVersion = "1.6.0-zephyn.4";
inline constexpr std::string_view kIdentifier = "app.zephyn.desktop";
inline constexpr std::string_view kAuthors = "Zephyn Hosting <desktop@zephyn.app>";
inline constexpr std::string_view kProgramName = "zephyn-chat-shell";
inline constexpr int kIconSize = 32;
// The label of the one window the application opens.
inline constexpr std::string_view kMainWindowLabel = "main";

// The launcher's desktop entry: the badge names it and the packages install it.
inline std::string desktop_entry_name() { return std::string(kProductName) + ".desktop"; }

// "https://" + the chat host: no path, no trailing slash.
std::string chat_origin();

// The default window icon: 32 x 32 RGBA, rows top to bottom, referenced in place.
std::span<const std::uint8_t> default_icon_rgba();

// The permission manifests of the platform and its plugins.
trellis::PermissionCatalogue permission_catalogue();

// The command grants derived from the catalogue's default sets: every command they
// allow, for the window "main", from local pages and from remote pages under `origin`.
// A pattern that does not compile ends the process.
trellis::GrantTable derive_grants(const trellis::PermissionCatalogue& catalogue, std::string_view origin);

// Builds the whole manifest; a value that does not parse ends the process.
trellis::AppManifest build_app_context(std::map<std::string, std::string_view> assets);
// The body of the context-creation thread.
trellis::AppManifest app_context_thread_entry(std::map<std::string, std::string_view> assets);

}  // namespace zephyn
