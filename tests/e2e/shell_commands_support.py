"""Helpers for the shell commands' end-to-end tests: a peer on the session's private bus
that plays the desktop's parts (the launcher service that listens for badge updates and
the status-notifier watcher that the tray's indicator registers with), a recording
stand-in for xdg-open that keeps every argument apart, the desktop-entry reading that
tells what a login-autostart entry would start, and a window's size on the X server."""

import os
import re
import stat
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import harness  # noqa: E402

UNITY_NAME = "com.canonical.Unity"
LAUNCHER_ENTRY_IFACE = "com.canonical.Unity.LauncherEntry"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"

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

# RequestName: do not queue; replies 1 (primary owner) or 4 (already the owner).
DBUS_NAME_FLAG_DO_NOT_QUEUE = 4


class DesktopPeer:
    """One connection to the session's bus, on a thread of its own with its own GLib
    main context, that plays the desktop around the program:

    - owns "com.canonical.Unity", as a dock does, so that libunity in the program sends
      its launcher entries' com.canonical.Unity.LauncherEntry Update signals; records
      every one and keeps the merged properties per application URI;
    - with watcher=True also owns org.kde.StatusNotifierWatcher and serves a minimal
      watcher, so that the tray's indicator registers its item (and a host counts as
      present, so the indicator does not fall back to an X11 status icon).

    Start it before the program so both names are there when the program looks."""

    def __init__(self, bus_address, watcher=False, timeout=10):
        self.address = bus_address
        self.want_watcher = watcher
        self.cond = threading.Condition()
        self.updates = []      # (app uri, {property: value}) in arrival order
        self.state = {}        # app uri -> merged properties
        self.items = []        # (sender, service argument) of each item registration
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
                                    GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
        code = reply.unpack()[0]
        if code not in (1, 4):
            raise RuntimeError("could not own %s (RequestName answered %d)" % (name, code))

    def _run(self):
        self.ctx.push_thread_default()
        try:
            flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
            self.conn = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
            self.conn.signal_subscribe(None, LAUNCHER_ENTRY_IFACE, "Update", None, None, Gio.DBusSignalFlags.NONE,
                                       self._on_update)
            self._own(UNITY_NAME)
            if self.want_watcher:
                info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
                self.conn.register_object(WATCHER_PATH, info, self._on_watcher_call, self._on_watcher_property,
                                          None)
                self._own(WATCHER_NAME)
            with self.cond:
                self._ready = True
                self.cond.notify_all()
            self.loop.run()
        except (GLib.Error, RuntimeError) as e:
            with self.cond:
                self._error = "session bus: %s" % getattr(e, "message", e)
                self.cond.notify_all()
        finally:
            if self.conn is not None:
                try:
                    self.conn.close_sync(None)
                except GLib.Error:
                    pass
            self.ctx.pop_thread_default()

    def _on_update(self, conn, sender, path, iface, signal, params):
        uri, props = params.unpack()
        with self.cond:
            self.updates.append((uri, dict(props)))
            self.state.setdefault(uri, {}).update(props)
            self.cond.notify_all()

    def _on_watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            with self.cond:
                self.items.append((sender, service))
                self.cond.notify_all()
            invocation.return_value(None)
            conn.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (self._item_key(sender, service),)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _on_watcher_property(self, conn, sender, path, iface, name):
        with self.cond:
            items = [self._item_key(s, svc) for s, svc in self.items]
        return {
            "ProtocolVersion": GLib.Variant("i", 0),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
        }.get(name)

    @staticmethod
    def _item_key(sender, service):
        return sender + service if service.startswith("/") else service

    # ---- the test's side

    def wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise harness.WaitTimeout("timed out after %.1fs waiting for %s" % (timeout, what))
                self.cond.wait(left)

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

    def wait_item(self, timeout=15):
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
                                    Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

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


# ---------------------------------------------------------------------------------------
# A launcher that records its arguments

# Each call writes its arguments NUL-terminated into a file of its own (written aside and
# renamed, so a reader never sees half a record): nothing can merge two arguments or split
# one, whatever characters they hold.
RECORDER_SCRIPT = """#!/bin/sh
out="%(dir)s/call-$$"
printf '%%s\\0' "$@" > "$out.part" && mv "$out.part" "$out"
exit 0
"""


class RecordingLauncher:
    """An executable named name in folder (put the folder first on the program's PATH)
    that records each call's argument vector."""

    def __init__(self, folder, name="xdg-open"):
        self.folder = folder
        self.calls_dir = os.path.join(folder, name + ".calls")
        os.makedirs(self.calls_dir, exist_ok=True)
        self.path = os.path.join(folder, name)
        with open(self.path, "w") as f:
            f.write(RECORDER_SCRIPT % {"dir": self.calls_dir})
        os.chmod(self.path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)

    def calls(self):
        """The argument vectors (without the program name) of the finished calls."""
        out = []
        for name in sorted(os.listdir(self.calls_dir)):
            if name.endswith(".part"):
                continue
            with open(os.path.join(self.calls_dir, name), "rb") as f:
                data = f.read()
            out.append([a.decode("utf-8", "surrogateescape") for a in data.split(b"\0")[:-1]])
        return out

    def wait_calls(self, count=1, timeout=10):
        return harness.wait_for(lambda: self.calls() if len(self.calls()) >= count else None, timeout,
                                "%d call(s) of %s" % (count, self.path))


# ---------------------------------------------------------------------------------------
# Desktop entries

def entry_command(path):
    """What a desktop-entry reader makes of the file's Exec key: the key file's string
    value (its escapes taken off), split into an argument vector as a shell would split
    it. GLib's own readers, which desktops use, do the same."""
    keyfile = GLib.KeyFile()
    keyfile.load_from_file(path, GLib.KeyFileFlags.NONE)
    value = keyfile.get_string("Desktop Entry", "Exec")
    ok, argv = GLib.shell_parse_argv(value)
    return argv if ok else None


# ---------------------------------------------------------------------------------------
# Windows

def window_size(x11, wid):
    """(width, height) of the window as the X server has it, or None when it is gone."""
    done = x11._run(["xwininfo", "-id", str(wid)], check=False)
    if done.returncode != 0:
        return None
    width = re.search(r"^\s*Width:\s*(\d+)", done.stdout, re.M)
    height = re.search(r"^\s*Height:\s*(\d+)", done.stdout, re.M)
    return (int(width.group(1)), int(height.group(1))) if width and height else None
