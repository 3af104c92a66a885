/*
 * Passes the exit and restart commands on to the app; exit reads its code first, and an unreadable
 * one rejects the call before the app is asked.
 */
#include "trellis/process.h"

#include "trellis/args.h"

namespace trellis {

bool ProcessPlugin::handle(App& app, std::string_view command, const Invoke& call) {
  if (command == "exit") {
    int code = 0;
    if (auto failed = args::read_i32(call, "code", &code)) {
      call.reject(*failed);
      return true;
    }
    if (app.exit(code))
      call.resolve("null");
    else
      call.reject("runtime error: the event loop no longer takes requests");
    return true;
  }
  if (command == "restart") {
    app.restart();
  }
  return false;
}

}  // namespace trellis
