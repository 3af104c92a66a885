#pragma once
// Platform-internal hooks shared between the platform's own units.
#include <string>
#include <vector>

namespace trellis {
class App;
class Window;

void internal_set_main_thread();
// The process's own argument list, from /proc.
std::vector<std::string> internal_command_line();
void internal_set_loop_accepts(bool accepts);

// Registers the internal scheme on the default web context (once).
void ipc_install(App& app);
}  // namespace trellis
