#pragma once

namespace zephyn {

// Configures the platform, builds the manifest on a thread of its own, runs the event
// loop and ends the process with its exit code. Never returns.
[[noreturn]] void start_application();

[[noreturn]] void program_entry();

}  // namespace zephyn
