#pragma once
// Platform-internal hooks shared between the platform's own units.
#include <string>

namespace trellis {
class App;
class Window;

void internal_set_main_thread();
void internal_set_loop_accepts(bool accepts);

// Registers the internal scheme on the default web context (once).
void ipc_install(App& app);
}  // namespace trellis
