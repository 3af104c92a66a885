#pragma once
// Platform-internal hooks shared between the platform's own units.
#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "trellis/runtime.h"

namespace trellis {
class App;
class Window;

// The system's text for an errno value.
inline std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void internal_set_main_thread();

// How long a thread waits for the loop to answer a request it posted there.
inline constexpr auto kMainWaitLimit = std::chrono::seconds(5);
enum class MainWait { Done, Refused, Dropped, TimedOut };
// Runs fn on the main loop (at once when called there) and waits for its value at most
// kMainWaitLimit. Refused: the loop takes no more requests; Dropped: the loop ended with
// the request unrun; TimedOut: no answer in time.
template <class F, class T = std::invoke_result_t<F&>>
MainWait wait_on_main(F fn, std::optional<T>& out) {
  if (on_main_thread()) {
    out.emplace(fn());
    return MainWait::Done;
  }
  // The posted task holds the only promise: dropped unrun, it breaks it.
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  if (!post_to_main([promise, fn] { promise->set_value(fn()); })) return MainWait::Refused;
  promise.reset();
  if (answer.wait_for(kMainWaitLimit) != std::future_status::ready) return MainWait::TimedOut;
  try {
    out.emplace(answer.get());
  } catch (const std::future_error&) {
    return MainWait::Dropped;
  }
  return MainWait::Done;
}

// The process's own argument list, from /proc.
std::vector<std::string> internal_command_line();
// Starts the program anew (restart_command), detached in a session of its own.
void spawn_self();
void internal_set_loop_accepts(bool accepts);

// A name that mkstemp made from prefix + "XXXXXX": the prefix, then six letters or digits.
bool is_temporary_name(std::string_view name, std::string_view prefix);
// Removes from the folder the plain files (not links or folders) of this user named
// prefix + six letters or digits: the temporaries that a write killed before its rename
// leaves behind. For the start, before anything of this process writes there.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix);

// Sets out to the symbol of a library loaded by name, typed as the caller declares it;
// false when the library lacks it.
template <class F>
bool bind_symbol(void* library, const char* symbol, F* out) {
  void* found = dlsym(library, symbol);
  if (found == nullptr) return false;
  *out = reinterpret_cast<F>(found);
  return true;
}

// Registers the internal scheme on the default web context (once).
void ipc_install(App& app);
// Takes over the default web context's downloads (once).
void downloads_install(App& app);
}  // namespace trellis
