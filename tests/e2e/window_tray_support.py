"""Helpers for the window, navigation and tray tests: a window-manager close request and
real pointer clicks through X11, a window that takes the focus away, payload waits on the
page's events, and a launcher that runs the program with the indicator libraries covered.
The tray's side of the session bus is desktop_bus."""

import ctypes
import ctypes.util
import json
import os
import shlex
import signal
import subprocess
import time

import harness

# ---------------------------------------------------------------------------------------
# X11


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_CLIENT_MESSAGE = 33
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
_SUBSTRUCTURE_REDIRECT_MASK = 1 << 20


def _libx11():
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XSendEvent.restype = ctypes.c_int
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib


def request_close(display, wid):
    """Asks the window manager to close the window, as a taskbar or the title bar's close
    button does (_NET_CLOSE_WINDOW); the window manager sends the client WM_DELETE_WINDOW,
    which GTK turns into a close request. The window is not destroyed by this."""
    x = _libx11()
    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display %s" % display)
    try:
        root = x.XDefaultRootWindow(dpy)
        ev = _XEvent()
        ev.xclient.type = _CLIENT_MESSAGE
        ev.xclient.send_event = 1
        ev.xclient.window = wid
        ev.xclient.message_type = x.XInternAtom(dpy, b"_NET_CLOSE_WINDOW", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = 0  # timestamp: now
        ev.xclient.data[1] = 2  # source: a pager, i.e. the user's direct action
        if not x.XSendEvent(dpy, root, 0, _SUBSTRUCTURE_REDIRECT_MASK | _SUBSTRUCTURE_NOTIFY_MASK, ctypes.byref(ev)):
            raise RuntimeError("XSendEvent failed")
        x.XSync(dpy, 0)
    finally:
        x.XCloseDisplay(dpy)


def supports_delete_protocol(x, wid):
    """Whether the window takes WM_DELETE_WINDOW (else a window manager kills its client
    on a close request)."""
    return "WM_DELETE_WINDOW" in (x.prop(wid, "WM_PROTOCOLS") or "")


def click(x, wid, px, py):
    """A real left click (press and release through the X server) at window coordinates."""
    x._run(["xdotool", "mousemove", "--window", str(wid), str(px), str(py), "click", "1"])


def activate(x, wid):
    """Asks the window manager to activate (raise and focus) a window."""
    x._run(["xdotool", "windowactivate", "--sync", str(wid)], check=False)


def focused_toplevel(x):
    """The top-level window that holds the X input focus (GTK puts the focus on a child of
    its top-level window), or None."""
    text = x._run(["xdotool", "getwindowfocus"], check=False).stdout.strip()
    return int(text) if text.isdigit() else None


def wait_focused(s, wid, timeout=10):
    """Waits until wid is the window manager's active window and holds the input focus."""
    return harness.wait_for(lambda: s.x.active_window() == wid and focused_toplevel(s.x) == wid, timeout,
                            "window %d to be active and focused" % wid)


class OtherWindow:
    """A small window of another client (xmessage) that takes the focus when mapped; used
    to move the focus away from the main window. Stopped by its PID."""

    TITLE = "zephyn-e2e-other"

    def __init__(self, s):
        self.s = s
        self.proc = None

    def __enter__(self):
        env = {"DISPLAY": self.s.display, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.proc = subprocess.Popen(["xmessage", "-geometry", "240x80+1200+800", "-title", self.TITLE,
                                      "-name", self.TITLE, "another window"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.wid = harness.wait_for(self._managed, 10, "the other window to be managed")
        return self

    def _managed(self):
        managed = set(self.s.x.client_windows())
        return next((w for w in self.s.x.windows_of_class("Xmessage") if w in managed
                     and self.s.x.title(w) == self.TITLE), None)

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        return False


# ---------------------------------------------------------------------------------------
# The page

# The migration prompt covers the page after eight seconds and would take the clicks.
NO_PROMPT = "window.__ZEPHYN_ELECTRON_MIGRATION_UI__ = true;"


def place_link(page, href, target=None, onclick=None):
    """Puts one big link at the top left of the page (replacing an earlier one); a click at
    (LINK_X, LINK_Y) of the window hits it. With onclick (a script body) the link has no
    address and runs that script instead."""
    page.eval(NO_PROMPT + """
        let a = document.getElementById('test-link');
        if (a) a.remove();
        a = document.createElement('a');
        a.id = 'test-link';
        a.textContent = 'link';
        a.style.cssText = 'position:fixed;left:0;top:0;width:320px;height:120px;display:block;' +
                          'z-index:2147483647;background:#ddd';
        const href = %s, target = %s, onclick = %s;
        if (href !== null) a.href = href;
        if (target !== null) a.target = target;
        if (onclick !== null) a.addEventListener('click', (e) => { e.preventDefault(); (new Function(onclick))(); });
        document.body.appendChild(a);
        return true""" % (json.dumps(href), json.dumps(target), json.dumps(onclick)))


LINK_X, LINK_Y = 60, 60


def mark_document(page):
    """Leaves a token in the current document; document_state() reads it back, so a later
    check can tell the very same document from a new one."""
    token = "doc-%f" % time.monotonic()
    page.eval("window.__testDocumentToken = %s; return true" % json.dumps(token))
    return token


def document_state(page):
    """[address, token] of the document that answers now."""
    return page.eval("return [location.href, window.__testDocumentToken || null]")


def wait_payload(page, name, sub, since, predicate, timeout=15, what=None):
    """Waits for a payload (JSON text) of event name, subscription sub, at index >= since of
    that subscription's payloads, for which predicate(text) holds; returns (index, text)."""
    def find():
        texts = page.events(name, sub, raw=True)  # the stand-in's lock is reentrant
        for i in range(since, len(texts)):
            if predicate(texts[i]):
                return (i, texts[i])
        return None
    return page.standin.wait(find, timeout, what or "a '%s' payload in the page" % name)


def payload_count(page, name, sub):
    return len(page.events(name, sub, raw=True))


def wait_launched(s, count, timeout=10):
    """Waits until the recording launchers have logged count calls; returns them."""
    return harness.wait_for(lambda: (lambda got: got if len(got) >= count else None)(s.launched()), timeout,
                            "%d launcher call(s)" % count)


# ---------------------------------------------------------------------------------------
# The program without indicator libraries

INDICATOR_LIBRARIES = ("libayatana-appindicator3.so.1", "libappindicator3.so.1",
                       "libayatana-appindicator3.so", "libappindicator3.so")
LIBRARY_DIRS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib")


def indicator_library_files():
    """The real files that the dynamic loader would open for any of the indicator library
    names (through its cache or its default folders)."""
    found = set()
    cache = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=False).stdout
    for line in cache.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ", 1)[0] in INDICATOR_LIBRARIES and path:
            found.add(os.path.realpath(path))
    for folder in LIBRARY_DIRS:
        for name in INDICATOR_LIBRARIES:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                found.add(os.path.realpath(path))
    return sorted(found)


LAUNCHER = """#!/bin/sh
# Starts the program in a private mount namespace in which every indicator library file is
# covered by /dev/null, so that the loader finds none of them. The same process goes on
# as the program (exec), so its pid is the program's.
if [ "$1" != "--covered" ]; then
  if [ "$(id -u)" = 0 ]; then exec unshare --mount -- /bin/sh "$0" --covered "$@"; fi
  exec unshare --mount --map-current-user -- /bin/sh "$0" --covered "$@"
fi
shift
%(mounts)s
exec %(program)s "$@"
"""


def write_uncovered_launcher(program, folder):
    """Writes the launcher into folder; returns its path, to be given to Session(program=)."""
    files = indicator_library_files()
    if not files:
        raise RuntimeError("no indicator library is installed, so there is nothing to hide")
    mounts = "\n".join("mount --bind /dev/null %s || exit 97" % shlex.quote(f) for f in files)
    path = os.path.join(folder, "zephyn-without-indicator")
    with open(path, "w") as f:
        f.write(LAUNCHER % {"mounts": mounts, "program": shlex.quote(os.path.realpath(program))})
    os.chmod(path, 0o755)
    return path
