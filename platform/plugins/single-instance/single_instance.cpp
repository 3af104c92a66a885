#include "trellis/single_instance.h"

#include "core/internal.h"

#include <gio/gio.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

namespace trellis {

namespace {

constexpr const char* kInterface = "org.trellis.SingleInstance";
constexpr const char* kIntrospection =
    "<node><interface name='org.trellis.SingleInstance'>"
    "<method name='ExecuteCallback'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// DBus names allow letters, digits, '_' and '-' per element; keep it to those.
std::string clean_element(const std::string& s, bool path) {
  std::string out;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              (!path && c == '-');
    out.push_back(ok ? c : '_');
  }
  return out;
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(params, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string dir = cwd ? cwd : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  static_cast<SingleInstancePlugin*>(data)->deliver(std::move(args), std::move(dir));
}

const GDBusInterfaceVTable kVTable = {on_method, nullptr, nullptr, {nullptr}};

}  // namespace

std::string SingleInstancePlugin::bus_name(const std::string& identifier) {
  std::string out;
  std::string element;
  auto flush = [&] {
    if (element.empty()) return;
    if (!out.empty()) out.push_back('.');
    std::string e = clean_element(element, false);
    if (e[0] >= '0' && e[0] <= '9') e.insert(0, "_");
    out += e;
    element.clear();
  };
  for (char c : identifier) {
    if (c == '.') flush();
    else element.push_back(c);
  }
  flush();
  return out + ".SingleInstance";
}

std::string SingleInstancePlugin::object_path(const std::string& identifier) {
  std::string out;
  std::string element;
  auto flush = [&] {
    if (!element.empty()) out += "/" + clean_element(element, true);
    element.clear();
  };
  for (char c : identifier) {
    if (c == '.') flush();
    else element.push_back(c);
  }
  flush();
  return out + "/SingleInstance";
}

// A build that fails after this plugin was initialised destroys it without on_exit: the
// guard's thread must not outlive it (a joinable thread's destruction aborts).
SingleInstancePlugin::~SingleInstancePlugin() { stop_thread(); }

void SingleInstancePlugin::stop_thread() {
  if (!thread_.joinable()) return;
  // Queued on the guard's own context, so it ends the loop even before the loop runs.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
}

void SingleInstancePlugin::deliver(std::vector<std::string> args, std::string cwd) {
  if (callback_ && app_) callback_(*app_, std::move(args), std::move(cwd));
}

std::optional<std::string> SingleInstancePlugin::initialize(App& app, const Json&) {
  app_ = &app;
  GError* error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection_) {
    // No session bus: nothing to guard with; this start runs on its own.
    g_clear_error(&error);
    return std::nullopt;
  }
  name_ = bus_name(app.manifest().identifier);
  std::string path = object_path(app.manifest().identifier);

  // The object lives on the guard's own thread, so the callback runs there.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<unsigned> registered;
  auto ready = registered.get_future();
  thread_ = std::thread([this, path, &registered] {
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    unsigned id = g_dbus_connection_register_object(connection_, path.c_str(), info->interfaces[0], &kVTable, this,
                                                    nullptr, nullptr);
    g_dbus_node_info_unref(info);
    registered.set_value(id);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  registration_ = ready.get();

  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "RequestName failed";
    g_clear_error(&error);
    return "failed to register the single-instance bus name: " + text;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == 1 || result == 4) {  // primary owner, or already ours
    owner_ = true;
    return std::nullopt;
  }

  // Another start owns the name: hand over and end with status 0.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  // Bus texts must be UTF-8; arguments and folders need not be. The first instance only
  // shows itself, so a lossy copy will do.
  auto text = [](const char* bytes) {
    gchar* valid = g_utf8_make_valid(bytes, -1);
    std::string out(valid);
    g_free(valid);
    return out;
  };
  for (auto& a : internal_command_line()) g_variant_builder_add(&builder, "s", text(a.c_str()).c_str());
  gchar* cwd = g_get_current_dir();
  const std::string folder = text(cwd);
  g_free(cwd);
  GVariant* done = g_dbus_connection_call_sync(connection_, name_.c_str(), path.c_str(), kInterface, "ExecuteCallback",
                                               g_variant_new("(ass)", &builder, folder.c_str()), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (done) g_variant_unref(done);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  app.cleanup_before_exit();
  _exit(0);
}

void SingleInstancePlugin::on_exit(App&) {
  if (!connection_) return;
  if (owner_) {
    GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name_.c_str()),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    guint32 released = 0;
    if (r) {
      g_variant_get(r, "(u)", &released);
      g_variant_unref(r);
    }
    owner_ = false;
    // A start that follows (a restart) must not find the name still ours: without a
    // confirmed release, closing the connection gives it back.
    if (released != 1) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  }
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  registration_ = 0;
  stop_thread();
}

}  // namespace trellis
