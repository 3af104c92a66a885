/*
 * Answers a page's notification commands: both permission commands get a fixed yes, and notify
 * turns a title and body into one D-Bus call to the desktop. The page hears of bad arguments, but
 * not of a notification that could not be delivered.
 */
#include "trellis/notification.h"

#include <gio/gio.h>

#include "trellis/args.h"

namespace trellis {
namespace {

std::string json_text(const Json& value) { return value.dump(); }

}  // namespace

bool NotificationPlugin::handle(App& app, std::string_view command, const Invoke& call) {
  if (command == "is_permission_granted") {
    call.resolve("true");
  } else if (command == "request_permission") {
    // The answer is JSON text, so the word must carry its own quotes, which dump() adds.
    call.resolve(json_text("granted"));
  } else if (command == "notify") {
    // The page API passes {options: {...}}; plain {title, body} is taken as well.
    const Json* options = args::member(call, "options");
    const Json& source = options != nullptr && options->is_object() ? *options : call.args();
    // Must stay ahead of the title lookup below, which on a const Json requires the key to exist.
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
      // The two null pointers in the tuple stand for empty action and hint arrays; its -1 leaves
      // the display time to the server.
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

}  // namespace trellis
