"""Helpers for the native bridge's end-to-end tests: the bridge's own text as the test
build embeds it, a recorder of the page's command messages, reports from page callbacks
to the stand-in, real mouse clicks, and a stand-in for the desktop's launcher service
that records the launcher-badge signals of the session bus."""

import json
import os
import re
import subprocess
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BRIDGE_SOURCE = os.path.join(REPO, "bridge", "native-bridge.js")
ORIGIN_LINE = '  var CHAT_ORIGIN = "https://chat.zephyn.app";'

MIGRATE_ID = "zephyn-electron-migrate-fallback"
DONE_KEY = "zephyn-trellis-electron-migrate-done"
SNOOZE_KEY = "zephyn-trellis-electron-migrate-snooze"
SNOOZE_MS = 259200000
PROMPT_DELAY_MS = 8000

DEFAULT_CONFIG_TEXT = ('{"firstLaunch":true,"customFrame":true,"minimiseToTray":true,"startMinimisedToTray":false,'
                       '"spellchecker":true,"hardwareAcceleration":true,"gamingMode":true,'
                       '"lastLaunchedDesktopVersion":"","windowState":{"x":0,"y":0,"width":0,"height":0,'
                       '"isMaximised":false}}')


def js(value):
    return json.dumps(value, ensure_ascii=False)


def bridge_text(origin=harness.CHAT_ORIGIN):
    """The bridge's source with the chat origin of the test build, which is what the
    test build embeds (its build rewrites that one line and nothing else)."""
    with open(BRIDGE_SOURCE, encoding="utf-8") as f:
        text = f.read()
    if text.count(ORIGIN_LINE) != 1:
        raise AssertionError("the bridge's chat-origin line is not there exactly once")
    return text.replace(ORIGIN_LINE, '  var CHAT_ORIGIN = %s;' % js(origin))


def program_embeds(program, text):
    """True when the program file holds text byte for byte (the embedded page script)."""
    with open(program, "rb") as f:
        return text.encode("utf-8") in f.read()


# ---------------------------------------------------------------------------------------
# The page side

# window.__bt in the test web client:
#   ipc     every command message the page sent through core.invoke (which posts to the
#           channel with the global fetch): {cmd, hasArgs, args, status, text}; status and
#           text fill in when the shell answers
#   mark()  the current length of ipc; since(m) the records after a mark
#   report(name, value)  posts value to the stand-in as event name (Page.events/wait_event)
PAGE_TOOLS = r"""
if (!window.__bt) {
  const bt = window.__bt = { ipc: [] };
  const inner = window.fetch;
  window.fetch = function (resource, init) {
    const p = inner.apply(this, arguments);
    if (resource === "trellis://localhost/ipc" && init && typeof init.body === "string") {
      let msg = null;
      try { msg = JSON.parse(init.body); } catch (e) {}
      if (msg && typeof msg.cmd === "string") {
        const rec = { cmd: msg.cmd, hasArgs: "args" in msg, args: msg.args, status: null, text: null };
        bt.ipc.push(rec);
        // Attached before the page API's own handler, so the body is still unread.
        p.then(function (r) {
          return r.clone().text().then(function (t) { rec.status = r.status; rec.text = t; });
        }, function () { rec.status = "failed"; });
      }
    }
    return p;
  };
  bt.mark = function () { return bt.ipc.length; };
  bt.since = function (m) { return bt.ipc.slice(m); };
  bt.report = function (name, value) {
    return inner.call(window, "/__event?conn=" + encodeURIComponent(window.__h4.conn), {
      method: "POST",
      body: JSON.stringify({ name: name, sub: 0, payload: JSON.stringify(value === undefined ? null : value) }),
      headers: { "Content-Type": "application/json" },
      cache: "no-store"
    }).catch(function () {});
  };
  bt.sleepTick = function () { return new Promise(function (r) { setTimeout(r, 0); }); };
}
"""


def install_page_tools(page):
    page.eval(PAGE_TOOLS + "return true")


def ipc_settled(page, mark, count, timeout=10):
    """Waits until at least count command messages after mark were answered; returns the
    records after mark."""
    def done():
        recs = page.eval("return window.__bt.since(%d)" % mark)
        answered = [r for r in recs if r["status"] is not None]
        return recs if len(answered) >= count else None
    return harness.wait_for(done, timeout, "%d answered command message(s) in the page" % count, interval=0.1)


# ---------------------------------------------------------------------------------------
# The desktop side

def x_tool(session, argv):
    """Runs one of Debian's X11 tools against the session's display; returns its output."""
    done = subprocess.run(argv, env=session.x.env, capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), done.returncode, done.stderr.strip()))
    return done.stdout


def click(session, wid, x, y):
    """A real left click at (x, y) in the window's client area (the web view fills it)."""
    x_tool(session, ["xdotool", "mousemove", "--window", str(wid), str(int(x)), str(int(y)), "click", "1"])


def window_picture(session, wid, path):
    """Saves what the X server shows of one window."""
    x_tool(session, ["import", "-window", str(wid), str(path)])
    return path


def pixel(session, path, x, y):
    """The colour at (x, y) of a picture, as (r, g, b)."""
    out = x_tool(session, ["convert", str(path), "-format", "%%[pixel:p{%d,%d}]" % (int(x), int(y)), "info:"])
    m = re.match(r"^\s*(s?rgba?|gray)\(([\d,]+)\)", out)
    if not m:
        raise AssertionError("pixel text %r" % out)
    values = [int(v) for v in m.group(2).split(",")]
    return tuple(values[:3]) if m.group(1) != "gray" else (values[0],) * 3


class LauncherEntryWatch:
    """Owns "com.canonical.Unity" on the session bus, as a desktop dock does, so that
    libunity in the program announces its launcher entries; records every
    com.canonical.Unity.LauncherEntry Update signal and keeps the merged properties per
    application URI."""

    NAME = "com.canonical.Unity"

    def __init__(self, bus_address, timeout=10):
        self.address = bus_address
        self.cond = threading.Condition()
        self.updates = []      # (app uri, {property: value}) in arrival order
        self.state = {}        # app uri -> merged properties
        self._error = None
        self._owned = False
        self.ctx = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.ctx, False)
        self.thread = threading.Thread(target=self._run, name="launcher-entry-watch", daemon=True)
        self.thread.start()
        self.wait(lambda: self._owned or self._error, timeout, "ownership of %s" % self.NAME)
        if self._error:
            raise RuntimeError(self._error)

    def _run(self):
        self.ctx.push_thread_default()
        try:
            flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
            self.conn = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
            self.conn.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                                       Gio.DBusSignalFlags.NONE, self._on_update)
            reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", GLib.Variant("(su)", (self.NAME, 4)),
                                        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
            with self.cond:
                if reply.unpack()[0] not in (1, 4):
                    self._error = "could not own %s (reply %d)" % (self.NAME, reply.unpack()[0])
                else:
                    self._owned = True
                self.cond.notify_all()
            self.loop.run()
            self.conn.close_sync(None)
        except GLib.Error as e:
            with self.cond:
                self._error = "session bus: %s" % e.message
                self.cond.notify_all()
        finally:
            self.ctx.pop_thread_default()

    def _on_update(self, conn, sender, path, iface, signal, params):
        uri, props = params.unpack()
        with self.cond:
            self.updates.append((uri, dict(props)))
            self.state.setdefault(uri, {}).update(props)
            self.cond.notify_all()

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

    def wait_state(self, uri, expected, timeout=10):
        """Waits until the merged properties of uri hold every member of expected."""
        def matches():
            got = self.state.get(uri, {})
            return all(k in got and got[k] == v for k, v in expected.items())
        try:
            return self.wait(matches, timeout, "launcher entry %s to show %s" % (uri, expected))
        except harness.WaitTimeout as e:
            raise harness.WaitTimeout("%s; updates so far: %s" % (e, self.updates)) from None

    def close(self):
        def stop(*_):
            self.loop.quit()
            return False
        source = GLib.idle_source_new()
        source.set_callback(stop)
        source.attach(self.ctx)
        self.thread.join(timeout=5)
