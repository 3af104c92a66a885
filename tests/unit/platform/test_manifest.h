#pragma once
// A small application manifest for the platform's own tests: its own identity and
// front-end address, the platform's whole catalogue, and every default set granted to
// the window "main" from local pages and from pages under the front-end origin.
#include <string>

#include "trellis/manifest.h"

namespace trellis_test {

inline constexpr const char* kOrigin = "https://app.trellis.test";

trellis::AppManifest manifest();

}  // namespace trellis_test
