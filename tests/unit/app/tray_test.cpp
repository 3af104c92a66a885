// The tray's "Quit App" when the event loop no longer takes requests.
#include <gtest/gtest.h>

#include <cstdio>

#include "tray/tray.h"
#include "zephyn/manifest.h"

namespace {

// Its destructor runs only if the process ends through the static destructors.
struct Witness {
  ~Witness() { std::fputs("static destructors ran\n", stderr); }
} witness;

TEST(TrayQuitDeathTest, WithoutALoopEndsAtOnceWithStatusZeroAndNoStaticDestructors) {
  auto app = trellis::App::headless(zephyn::build_app_context({}));
  // Buffered output still goes out: the end flushes the streams first.
  EXPECT_EXIT(
      {
        std::fputs("buffered\n", stdout);
        std::setvbuf(stderr, nullptr, _IOFBF, 256);
        std::fputs("flushed\n", stderr);
        zephyn::handle_tray_menu_item(*app, "quit");
      },
      ::testing::ExitedWithCode(0), "^flushed\n$");
}

}  // namespace
