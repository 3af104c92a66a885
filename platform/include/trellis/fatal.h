#pragma once
#include <string_view>

namespace trellis {

// Prints the message on standard error and ends the whole process at once, from any
// thread, without unwinding or clean-up.
[[noreturn]] void fatal(std::string_view message);

}  // namespace trellis
