#include "shell/policy.h"

#include <optional>

#include "trellis/app.h"
#include "trellis/opener.h"
#include "zephyn/manifest.h"

namespace zephyn {

namespace {

// Parsed once; a chat origin that does not parse makes no address the application's own
// (setup fails on it before any page loads).
const std::optional<trellis::Url>& chat_origin_url() {
  static const std::optional<trellis::Url> url = trellis::Url::parse(std::string(chat_origin()));
  return url;
}

// Only what the user started leaves for the desktop: a page must not start programs on
// its own, and one input starts at most one (the window sees to that).
void hand_to_desktop(const trellis::Url& url, bool user_gesture, const DesktopOpener& open) {
  if (!user_gesture || !open) return;
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "mailto") return;
  if (trellis::opener::asks_to_attach_files(url)) return;
  open(url.text);
}

}  // namespace

void open_with_desktop(const std::string& address) { (void)trellis::opener::open(address); }

bool is_app_url(const trellis::Url& url) {
  if (url.has_host) {
    const auto& chat = chat_origin_url();
    return chat && url.scheme == chat->scheme && url.host == chat->host &&
           url.effective_port() == chat->effective_port();
  }
  return url.scheme == "about" || url.scheme == trellis::kInternalScheme;
}

bool navigation_policy(const trellis::Url& url, bool user_gesture, const DesktopOpener& open) {
  if (url.scheme == trellis::kInternalScheme || url.scheme == "data" || url.scheme == "about") return true;
  if (is_app_url(url)) return true;
  hand_to_desktop(url, user_gesture, open);
  return false;
}

void new_window_policy(const trellis::Url& url, bool user_gesture, const DesktopOpener& open) {
  hand_to_desktop(url, user_gesture, open);
}

bool navigation_policy(const trellis::NavigationRequest& request, const DesktopOpener& open) {
  const auto url = trellis::Url::parse(request.url);
  if (!url) return false;
  if (request.new_window) {
    new_window_policy(*url, request.user_gesture, open);
    return false;
  }
  return navigation_policy(*url, request.user_gesture, open);
}

trellis::PermissionDecision permission_policy(trellis::Window& window, trellis::PermissionKind kind) {
  return permission_policy([&window] { return window.url(); }, kind);
}

trellis::PermissionDecision permission_policy(const PageAddressQuery& page_address, trellis::PermissionKind kind) {
  using trellis::PermissionDecision;
  using trellis::PermissionKind;
  if (!page_address) return PermissionDecision::Deny;
  const auto address = page_address();
  if (!address.ok()) return PermissionDecision::Deny;
  const auto url = trellis::Url::parse(*address.value);
  if (!url || !is_app_url(*url)) return PermissionDecision::Deny;
  switch (kind) {
    case PermissionKind::Microphone:
    case PermissionKind::Camera:
    case PermissionKind::Notification:
    case PermissionKind::MediaOther:
      return PermissionDecision::Allow;
    case PermissionKind::Geolocation:
    case PermissionKind::PointerLock:
    case PermissionKind::Other:
      return PermissionDecision::Default;
  }
  return PermissionDecision::Default;
}

}  // namespace zephyn
