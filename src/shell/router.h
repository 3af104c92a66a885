#pragma once
#include <functional>
#include <string_view>
#include <vector>

#include "trellis/app.h"

namespace zephyn {

enum class Runs { Sync, Async };

// One own command: its name, the name of its state parameter (empty: none), where its
// body runs, and the body (which reads its own parameters in order).
struct Command {
  std::string_view name;
  std::string_view state;
  Runs runs;
  std::function<void(const trellis::Invoke&)> body;
};

// The own commands, in the order of the command table.
const std::vector<Command>& command_table();

// Dispatches an own command; false when the name is none of them.
bool command_router(const trellis::Invoke& call);

}  // namespace zephyn
