#pragma once

#include <string>
#include <vector>

namespace trellis {

// Runs the program found on PATH with the arguments (never through a shell) and waits
// for it. Its exit status; -1 when it could not be started or did not exit by itself.
int run_program(const std::vector<std::string>& args, bool quiet);

}  // namespace trellis
