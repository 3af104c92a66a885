/*
 * Checks from fixed values how the shell recognises a Wayland session and which tooltip it shows
 * for an unread count; the variables are passed in as arguments, so the real environment plays no
 * part.
 */
#include <gtest/gtest.h>

#include "shell/shell_commands.h"

namespace zephyn {
namespace {

// A null pointer stands for an unset variable. The session type must be "wayland" in any ASCII
// case; failing that, a display value that is set and valid UTF-8 decides.
TEST(IsWayland, DecidesFromTheTwoVariables) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool expected;
  };
  const Case cases[] = {
      {"wayland", nullptr, true},
      {"Wayland", nullptr, true},
      {"WAYLAND", nullptr, true},
      {"x11", "", true},  // set, even empty
      {"x11", "wayland-0", true},
      {"x11", nullptr, false},
      {nullptr, nullptr, false},
      {"wayland ", nullptr, false},
      {"waylan", nullptr, false},
      {"w\xc3\xa0yland", nullptr, false},  // not seven bytes
      {"wayl\xff\xfe", nullptr, false},    // not UTF-8
      {"x11", "\xff", false},              // not UTF-8
      {"\xff", "wayland-0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_wayland_session(c.session_type, c.wayland_display), c.expected)
        << (c.session_type ? c.session_type : "(unset)") << " / " << (c.wayland_display ? c.wayland_display : "(unset)");
  }
}

TEST(BadgeTooltip, FollowsTheCount) {
  EXPECT_EQ(badge_tooltip(0), "Zephyn Chat");
  EXPECT_EQ(badge_tooltip(-1), "Zephyn Chat \u2014 unread");
  // Written as a subtraction because 2147483648 does not fit an int. A negative count means unread
  // without a number.
  EXPECT_EQ(badge_tooltip(-2147483647 - 1), "Zephyn Chat \u2014 unread");
  EXPECT_EQ(badge_tooltip(3), "Zephyn Chat \u2014 3 notifications");
  EXPECT_EQ(badge_tooltip(2147483647), "Zephyn Chat \u2014 2147483647 notifications");
}

}  // namespace
}  // namespace zephyn
