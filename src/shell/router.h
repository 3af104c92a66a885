#pragma once
#include <functional>
#include <string_view>
#include <vector>

#include "trellis/app.h"

namespace zephyn {

// One own command: its name and its body (which reads its own parameters in order, its
// state among them, and hands work for a worker to the runtime itself).
struct Command {
  std::string_view name;
  std::function<void(const trellis::Invoke&)> body;
};

// The own commands, in the order of the command table.
const std::vector<Command>& command_table();

// Dispatches an own command; false when the name is none of them.
bool command_router(const trellis::Invoke& call);

}  // namespace zephyn
