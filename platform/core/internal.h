#pragma once
// Platform-internal hooks shared between the platform's own units.
#include <string>
#include <system_error>
#include <vector>

namespace trellis {
class App;
class Window;

// The system's text for an errno value.
inline std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void internal_set_main_thread();
// The process's own argument list, from /proc.
std::vector<std::string> internal_command_line();
void internal_set_loop_accepts(bool accepts);

// Registers the internal scheme on the default web context (once).
void ipc_install(App& app);
// Takes over the default web context's downloads (once).
void downloads_install(App& app);
}  // namespace trellis
