#pragma once
#include <string_view>

namespace zephyn {

inline constexpr std::string_view kDisableUpdatesVariable = "ZEPHYN_CHAT_DISABLE_UPDATES";

// true exactly when ZEPHYN_CHAT_DISABLE_UPDATES is set, valid UTF-8 and "1". Read anew at
// every call, so a changed environment counts at once.
bool updates_disabled();

}  // namespace zephyn
