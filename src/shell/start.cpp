/*
 * Assembles the application and runs it until the process ends. Plugins, the updater state, the
 * command router and the setup routine are registered on a builder first; the manifest is then
 * built on a separate thread with a larger stack, and both go into the app. A failure on this path
 * ends the process with a message, since there is no caller to return to.
 */
#include "shell/start.h"

#include <pthread.h>

#include <cstring>
#include <optional>

#include "shell/main_window_events.h"
#include "shell/router.h"
#include "shell/setup.h"
#include "trellis/app.h"
#include "trellis/autostart.h"
#include "trellis/fatal.h"
#include "trellis/notification.h"
#include "trellis/opener.h"
#include "trellis/os.h"
#include "trellis/process.h"
#include "trellis/shell.h"
#include "trellis/single_instance.h"
#include "trellis/store.h"
#include "trellis/updater.h"
#include "updater/updater_commands.h"
#include "updater/updater_state.h"
#include "zephyn/manifest.h"

namespace zephyn {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Writes into an optional on the waiting thread's stack. No lock is needed, because that thread
// reads it only after the join.
void* context_thread(void* out) {
  auto* slot = static_cast<std::optional<trellis::AppManifest>*>(out);
  slot->emplace(app_context_thread_entry({}));
  return nullptr;
}

// Builds the manifest on a thread with an 8 MiB stack and waits for it.
trellis::AppManifest build_context_on_thread() {
  std::optional<trellis::AppManifest> result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &result);
  // The attributes are needed just for the creation call, so they can go while the thread still
  // runs.
  pthread_attr_destroy(&attr);
  // pthread functions return the error number instead of setting errno, hence strerror on `rc`.
  if (rc != 0) trellis::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // Cut to 15 characters below, this leaves "generated " and at most five more; a longer name
  // would be refused, not shortened.
  std::string name = "generated " + std::string(trellis::kNameLower) + " context creation";
  // The kernel keeps 15 characters of a thread's name.
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  rc = pthread_join(thread, nullptr);
  if (rc != 0) trellis::fatal(std::string("failed to join thread: ") + std::strerror(rc));
  return std::move(*result);
}

}  // namespace

void start_application() {
  trellis::Builder builder;
  builder.plugin(std::make_unique<trellis::SingleInstancePlugin>(on_second_instance))
      .plugin(std::make_unique<trellis::OpenerPlugin>())
      .plugin(std::make_unique<trellis::StorePlugin>())
      .plugin(std::make_unique<trellis::ShellPlugin>())
      .plugin(std::make_unique<trellis::OsPlugin>())
      .plugin(std::make_unique<trellis::NotificationPlugin>())
      .plugin(std::make_unique<trellis::ProcessPlugin>())
      .plugin(std::make_unique<trellis::UpdaterPlugin>())
      .plugin(std::make_unique<trellis::AutostartPlugin>(std::string(kProductName), std::vector<std::string>{}));
  // Registered before the app is built, unlike the log, settings and gaming states, which setup
  // adds.
  builder.manage(std::make_shared<UpdaterState>());
  builder.invoke_handler(command_router).setup(setup);

  // Done before the loop runs, so the focus check has its starter by the time window events
  // arrive.
  install_updater_hooks();

  trellis::AppManifest manifest = build_context_on_thread();

  std::string error;
  auto app = builder.build(std::move(manifest), &error);
  if (!app) trellis::fatal("error while running Zephyn Chat (" + std::string(trellis::kName) + "): " + error);
  // This function is declared noreturn, so end_process must not come back.
  trellis::end_process(app->run());
}

void program_entry() { start_application(); }

}  // namespace zephyn
