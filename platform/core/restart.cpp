#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal.h"
#include "trellis/app.h"
#include "trellis/program.h"

extern char** environ;

namespace trellis {

std::vector<std::string> internal_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

std::vector<std::string> restart_command() {
  const auto& program = running_program();
  if (!program) return {};
  // The path found at start: the file there now may be a newer one (a package manager
  // renames it over the old, whose /proc/self/exe then ends in " (deleted)").
  std::vector<std::string> args = internal_command_line();
  if (args.empty()) args.emplace_back();
  args[0] = program->path;
  return args;
}

void spawn_self() {
  auto args = restart_command();
  if (args.empty()) {
    std::fprintf(stderr, "failed to restart: the running program is unknown\n");
    return;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) std::fprintf(stderr, "failed to restart %s: %s\n", args[0].c_str(), os_error_text(rc).c_str());
}

void App::restart() {
  // Events sent just before (an update that is ready) should reach the pages first.
  if (loop_running_) wait_for_page_scripts(std::chrono::seconds(2));
  if (!on_main_thread()) {
    bool run_restarts = false;
    {
      std::lock_guard lock(end_mutex_);
      restart_requested_ = true;
      run_restarts = !ended_;
    }
    if (run_restarts) {
      // run() ends and starts the program anew, whether this request reaches the loop
      // or the loop is ending already; this worker waits for the process end.
      exit(kRestartExitCode);
      while (true) pause();
    }
  } else {
    // On the loop thread: end here the way the loop's end would.
    std::lock_guard lock(end_mutex_);
    restart_requested_ = true;
    finish_locked();
  }
  spawn_self();
  std::fflush(nullptr);
  _exit(kRestartExitCode & 0xff);
}

}  // namespace trellis
