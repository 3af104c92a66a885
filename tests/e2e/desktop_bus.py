"""The desktop's side of the session's private bus, played by the test: a peer that owns
the names a desktop's dock, panel and notification server own, records what the program
sends them, and reads and drives the tray indicator's item and exported menu as a panel
does.

    with Session(test=self, start=False) as s, DesktopPeer(s.bus_address, watcher=True) as desktop:
        s.proc = s.start_program()
        item = desktop.wait_item()
        desktop.menu(item).click("Hide App")

Start the peer before the program, so that its names are there when the program looks."""

import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import harness  # noqa: E402

UNITY_NAME = "com.canonical.Unity"
LAUNCHER_ENTRY_IFACE = "com.canonical.Unity.LauncherEntry"

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <property name="ProtocolVersion" type="i" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>
"""
# What the test's notification server says it can do (WebKit asks before it notifies).
NOTIFICATION_CAPABILITIES = ["body", "actions"]

# RequestName: do not queue; replies 1 (primary owner) or 4 (already the owner).
DBUS_NAME_FLAG_DO_NOT_QUEUE = 4
CALL_TIMEOUT_MS = 5000


def bus_connection(address):
    """A new connection to the message bus at address."""
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


class DesktopPeer:
    """One connection to the session's bus, on a thread of its own with its own GLib
    main context, that plays the desktop around the program:

    - with launcher=True (the default) owns "com.canonical.Unity", as a dock does, so
      that libunity in the program sends its launcher entries' LauncherEntry Update
      signals; records every one (updates) and keeps the merged properties per
      application URI (state);
    - with watcher=True owns org.kde.StatusNotifierWatcher and serves a minimal watcher
      that records each item registration (items) and reports a host, so that the tray's
      indicator registers its item and does not fall back to an X11 status icon;
    - with notifications=True owns org.freedesktop.Notifications, answers its queries
      (capabilities, server information) and records every Notify call's arguments
      (notes).

    The records are read under lock; wait() checks a predicate under it."""

    def __init__(self, bus_address, launcher=True, watcher=False, notifications=False, timeout=10):
        self.address = bus_address
        self.want_launcher = launcher
        self.want_watcher = watcher
        self.want_notifications = notifications
        self.lock = threading.RLock()
        self.updates = []      # (app uri, {property: value}) in arrival order
        self.state = {}        # app uri -> merged properties
        self.items = []        # (sender, service argument) of each item registration
        self.notes = []        # the arguments of each Notify call
        self._ready = False
        self._error = None
        self.conn = None
        self.ctx = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.ctx, False)
        self.thread = threading.Thread(target=self._run, name="desktop-peer", daemon=True)
        self.thread.start()
        try:
            self.wait(lambda: self._ready or self._error, timeout, "the desktop peer on the session bus")
        except BaseException:
            self.close()
            raise
        if self._error:
            self.close()
            raise RuntimeError(self._error)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # ---- the peer's thread

    def _own(self, name):
        reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", GLib.Variant("(su)", (name, DBUS_NAME_FLAG_DO_NOT_QUEUE)),
                                    GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        code = reply.unpack()[0]
        if code not in (1, 4):
            raise RuntimeError("could not own %s (RequestName answered %d)" % (name, code))

    def _serve(self, path, xml, on_call, on_property, name):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        self.conn.register_object(path, info, on_call, on_property, None)
        self._own(name)

    def _run(self):
        self.ctx.push_thread_default()
        try:
            self.conn = bus_connection(self.address)
            if self.want_launcher:
                self.conn.signal_subscribe(None, LAUNCHER_ENTRY_IFACE, "Update", None, None,
                                           Gio.DBusSignalFlags.NONE, self._on_update)
                self._own(UNITY_NAME)
            if self.want_watcher:
                self._serve(WATCHER_PATH, WATCHER_XML, self._on_watcher_call, self._on_watcher_property,
                            WATCHER_NAME)
            if self.want_notifications:
                self._serve(NOTIFICATIONS_PATH, NOTIFICATIONS_XML, self._on_notify, None, NOTIFICATIONS_NAME)
            with self.lock:
                self._ready = True
            self.loop.run()
        except (GLib.Error, RuntimeError) as e:
            with self.lock:
                self._error = "session bus: %s" % getattr(e, "message", e)
        finally:
            if self.conn is not None:
                try:
                    self.conn.close_sync(None)
                except GLib.Error:
                    pass
            self.ctx.pop_thread_default()

    def _on_update(self, conn, sender, path, iface, signal, params):
        uri, props = params.unpack()
        with self.lock:
            self.updates.append((uri, dict(props)))
            self.state.setdefault(uri, {}).update(props)

    def _on_watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            with self.lock:
                self.items.append((sender, service))
            invocation.return_value(None)
            conn.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (self._item_key(sender, service),)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _on_watcher_property(self, conn, sender, path, iface, name):
        with self.lock:
            items = [self._item_key(s, svc) for s, svc in self.items]
        return {
            "ProtocolVersion": GLib.Variant("i", 0),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
        }.get(name)

    def _on_notify(self, conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (NOTIFICATION_CAPABILITIES,)))
            return
        if method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("zephyn-e2e", "tests", "1.0", "1.2")))
            return
        if method == "CloseNotification":
            invocation.return_value(None)
            return
        with self.lock:
            self.notes.append(tuple(params.unpack()))
            number = len(self.notes)
        invocation.return_value(GLib.Variant("(u)", (number,)))

    @staticmethod
    def _item_key(sender, service):
        # An item registers with its object path (its bus name is the caller's) or a bus name.
        return sender + service if service.startswith("/") else service

    # ---- the test's side

    def wait(self, predicate, timeout, what):
        """Waits until predicate(), checked under the records' lock, is truthy; returns it."""
        def check():
            with self.lock:
                return predicate()
        return harness.wait_for(check, timeout, what)

    def wait_entry(self, uri, expected, timeout=10):
        """Waits until the merged properties of uri hold every member of expected;
        returns them."""
        def matches():
            got = self.state.get(uri, {})
            return dict(got) if all(k in got and got[k] == v for k, v in expected.items()) else None
        try:
            return self.wait(matches, timeout, "launcher entry %s to show %s" % (uri, expected))
        except harness.WaitTimeout as e:
            raise harness.WaitTimeout("%s; updates so far: %s" % (e, self.updates)) from None

    def wait_item(self, timeout=20):
        """Waits for the first item registration; returns (bus name, object path)."""
        sender, service = self.wait(lambda: self.items[0] if self.items else None, timeout,
                                    "a status-notifier item to register with the watcher")
        if service.startswith("/"):
            return sender, service
        return service, "/StatusNotifierItem"

    def item_property(self, item, name):
        """One property of the registered item, read over the bus from its owner."""
        bus_name, path = item
        reply = self.conn.call_sync(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                                    GLib.Variant("(ss)", (ITEM_IFACE, name)), GLib.VariantType("(v)"),
                                    Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return reply.unpack()[0]

    def menu(self, item):
        """The menu the registered item exports."""
        return IndicatorMenu(self.conn, item[0], self.item_property(item, "Menu"))

    def close(self):
        if not self.thread.is_alive():
            return

        def stop(*_):
            self.loop.quit()
            return False
        source = GLib.idle_source_new()
        source.set_callback(stop)
        source.attach(self.ctx)
        self.thread.join(timeout=5)


class IndicatorMenu:
    """The menu an indicator exports over com.canonical.dbusmenu at path, read and
    driven as a panel does."""

    def __init__(self, conn, bus_name, path):
        self.conn = conn
        self.bus_name = bus_name
        self.path = path

    def layout(self):
        """The top-level items in order: dicts of id and properties (absent properties keep
        their dbusmenu defaults: enabled and visible true, type "standard")."""
        reply = self.conn.call_sync(self.bus_name, self.path, MENU_IFACE, "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                                    Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        _, (root_id, root_props, children) = reply.unpack()
        items = []
        for child in children:
            item_id, props, grandchildren = child
            entry = {"id": item_id, "label": props.get("label"), "enabled": props.get("enabled", True),
                     "visible": props.get("visible", True), "type": props.get("type", "standard"),
                     "children": len(grandchildren)}
            for extra in ("shortcut", "icon-name", "icon-data", "toggle-type", "children-display"):
                if extra in props:
                    entry[extra] = props[extra]
            items.append(entry)
        return items

    def item_id(self, label):
        ids = [i["id"] for i in self.layout() if i["label"] == label]
        if len(ids) != 1:
            raise AssertionError("menu item %r found %d times" % (label, len(ids)))
        return ids[0]

    def click(self, label):
        """Sends the "clicked" event to the item with that label, as a panel does when the
        user picks it."""
        item = self.item_id(label)
        self.conn.call_sync(self.bus_name, self.path, MENU_IFACE, "Event",
                            GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("i", 0), 0)),
                            None, Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
