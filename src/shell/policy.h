#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "trellis/url.h"
#include "trellis/window.h"

namespace zephyn {

// Hands an address to the desktop's default handler; its outcome is not looked at.
using DesktopOpener = std::function<void(const std::string& address)>;
// The requesting web view's current address.
using PageAddressQuery = std::function<trellis::Query<std::string>()>;

// The desktop opener of the platform.
void open_with_desktop(const std::string& address);

// Whether the address is one of the application's own pages: exactly the chat origin,
// or an address without a host whose scheme is "about" or the internal one.
bool is_app_url(const trellis::Url& url);

// true: the main web view may follow the navigation. http, https and mailto addresses
// elsewhere stay out of the window; they go to the opener only when the user started the
// navigation (a mailto: address that asks to attach files never does).
bool navigation_policy(const trellis::Url& url, bool user_gesture, const DesktopOpener& open = open_with_desktop);
// A request for a new window opens none and never replaces the main window's page: an
// http, https or mailto address, the application's own included, goes to the opener when
// the user started it (the user's browser shows the chat service); nothing else opens.
void new_window_policy(const trellis::Url& url, bool user_gesture, const DesktopOpener& open = open_with_desktop);
// The main web view's hook: either of the two for an address as the web view reports it;
// one that does not parse is refused.
bool navigation_policy(const trellis::NavigationRequest& request, const DesktopOpener& open = open_with_desktop);

// Decides a permission request of the web view by its current top-level address.
trellis::PermissionDecision permission_policy(trellis::Window& window, trellis::PermissionKind kind);
trellis::PermissionDecision permission_policy(const PageAddressQuery& page_address, trellis::PermissionKind kind);

}  // namespace zephyn
