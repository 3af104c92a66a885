#include "trellis/system_plugins.h"

#include <gio/gio.h>
#include <sys/utsname.h>

#include <cstdlib>

#include "trellis/args.h"

namespace trellis {
namespace {

std::string json_text(const Json& value) { return value.dump(); }


}  // namespace

const char* compiled_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return nullptr;
#endif
}

std::optional<std::string> OsPlugin::language_tag(std::string_view posix_locale) {
  std::string_view name = posix_locale;
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::optional<std::string> OsPlugin::current_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && *value != '\0') return language_tag(value);
  }
  return std::nullopt;
}

bool OsPlugin::handle(App& app, std::string_view command, const Invoke& call) {
  (void)app;
  if (command == "arch") {
    const char* arch = compiled_arch();
    struct utsname u;
    if (arch == nullptr && uname(&u) == 0) arch = u.machine;
    call.resolve(json_text(arch ? arch : "unknown"));
  } else if (command == "platform" || command == "os_type") {
    call.resolve(json_text("linux"));
  } else if (command == "family") {
    call.resolve(json_text("unix"));
  } else if (command == "exe_extension") {
    call.resolve(json_text(""));
  } else if (command == "version") {
    struct utsname u;
    if (uname(&u) == 0) call.resolve(json_text(u.release));
    else call.resolve(json_text("unknown"));
  } else if (command == "locale") {
    auto tag = current_locale();
    call.resolve(tag ? json_text(*tag) : "null");
  } else {
    return false;
  }
  return true;
}

bool NotificationPlugin::handle(App& app, std::string_view command, const Invoke& call) {
  if (command == "is_permission_granted") {
    call.resolve("true");
  } else if (command == "request_permission") {
    call.resolve(json_text("granted"));
  } else if (command == "notify") {
    // The page API passes {options: {...}}; plain {title, body} is taken as well.
    const Json* options = args::member(call, "options");
    const Json& source = options != nullptr && options->is_object() ? *options : call.args();
    if (!source.is_object() || !source.contains("title")) {
      call.reject(args::missing(call, "title"));
      return true;
    }
    const Json& title = source["title"];
    if (!title.is_string()) {
      call.reject(args::wrong_type(call, "title", title, "a string"));
      return true;
    }
    std::string body;
    if (auto it = source.find("body"); it != source.end() && it->is_string()) body = it->get<std::string>();
    // Straight to the desktop's notification server; nothing waits for it.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "Notify",
                             g_variant_new("(susssasa{sv}i)", app.manifest().product_name.c_str(), 0u, "",
                                           title.get<std::string>().c_str(), body.c_str(), nullptr, nullptr, -1),
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_object_unref(bus);
    }
    call.resolve("null");
  } else {
    return false;
  }
  return true;
}

bool ProcessPlugin::handle(App& app, std::string_view command, const Invoke& call) {
  if (command == "exit") {
    int code = 0;
    if (auto failed = args::read_i32(call, "code", &code)) {
      call.reject(*failed);
      return true;
    }
    if (app.exit(code)) call.resolve("null");
    else call.reject("runtime error: the event loop no longer takes requests");
    return true;
  }
  if (command == "restart") {
    app.restart();
  }
  return false;
}

}  // namespace trellis
