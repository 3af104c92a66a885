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
// elsewhere go to the opener and stay out of the window.
bool navigation_policy(const trellis::Url& url, const DesktopOpener& open = open_with_desktop);
// The same for an address as the web view reports it; one that does not parse is refused.
bool navigation_policy(std::string_view address, const DesktopOpener& open = open_with_desktop);

// Decides a permission request of the web view by its current top-level address.
trellis::PermissionDecision permission_policy(trellis::Window& window, trellis::PermissionKind kind);
trellis::PermissionDecision permission_policy(const PageAddressQuery& page_address, trellis::PermissionKind kind);

}  // namespace zephyn
