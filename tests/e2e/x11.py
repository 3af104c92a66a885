"""Probes of the desktop side through X11: what the window manager and the X server see,
never what the program says about itself. Each call runs one of Debian's X11 tools
(xprop, xwininfo, xdotool, import) against the session's private display."""

import re
import subprocess

TOOL_TIMEOUT = 10

# _NET_WM_STATE atoms, as xprop prints them.
HIDDEN = "_NET_WM_STATE_HIDDEN"
MAXIMIZED_VERT = "_NET_WM_STATE_MAXIMIZED_VERT"
MAXIMIZED_HORZ = "_NET_WM_STATE_MAXIMIZED_HORZ"
FULLSCREEN = "_NET_WM_STATE_FULLSCREEN"

MWM_HINTS_DECORATIONS = 2


class X11:
    def __init__(self, display):
        self.display = display
        self.env = {"DISPLAY": display, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}

    def _run(self, argv, check=True):
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=TOOL_TIMEOUT)
        if check and done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), done.returncode, done.stderr.strip()))
        return done

    # ---- finding windows

    def client_windows(self):
        """Top-level client windows the window manager manages (_NET_CLIENT_LIST)."""
        out = self._run(["xprop", "-root", "-notype", "_NET_CLIENT_LIST"], check=False).stdout
        return [int(w, 16) for w in re.findall(r"0x[0-9a-fA-F]+", out)]

    def windows_of_pid(self, pid):
        """Every X window (mapped or not) whose _NET_WM_PID is pid."""
        done = self._run(["xdotool", "search", "--all", "--pid", str(pid)], check=False)
        return [int(w) for w in done.stdout.split()]

    def windows_of_class(self, wm_class):
        done = self._run(["xdotool", "search", "--all", "--class", "^%s$" % re.escape(wm_class)], check=False)
        return [int(w) for w in done.stdout.split()]

    def titled_windows(self, pid, title):
        """The windows of pid with that title (GTK may keep more than one, some never
        mapped; a window GTK never showed may not exist on the server at all)."""
        return [w for w in self.windows_of_pid(pid) if self.title(w) == title]

    def managed_window(self, pid, title):
        """The window of pid with that title that the window manager manages, or None."""
        managed = set(self.client_windows())
        return next((w for w in self.titled_windows(pid, title) if w in managed), None)

    # ---- properties

    def prop(self, wid, name):
        """The raw value text of one property, or None when the window lacks it."""
        done = self._run(["xprop", "-id", str(wid), "-notype", name], check=False)
        if done.returncode != 0:
            return None
        line = done.stdout.strip()
        if not line.startswith(name):
            return None
        rest = line[len(name):]
        if "not found" in rest or "no such atom" in rest:
            return None
        # "NAME = value" for most types, "NAME: window id # 0x..." for windows.
        return rest.lstrip().lstrip("=:").strip()

    def title(self, wid):
        value = self.prop(wid, "_NET_WM_NAME") or self.prop(wid, "WM_NAME")
        if value is None:
            return None
        m = re.match(r'^"(.*)"$', value)
        return m.group(1) if m else value

    def pid_of(self, wid):
        value = self.prop(wid, "_NET_WM_PID")
        return int(value) if value and value.isdigit() else None

    def wm_state(self, wid):
        """The atoms of _NET_WM_STATE (an empty set when none is set)."""
        value = self.prop(wid, "_NET_WM_STATE")
        if not value:
            return set()
        return {a.strip() for a in value.split(",") if a.strip()}

    def is_maximized(self, wid):
        state = self.wm_state(wid)
        return MAXIMIZED_VERT in state and MAXIMIZED_HORZ in state

    def is_hidden(self, wid):
        return HIDDEN in self.wm_state(wid)

    def motif_hints(self, wid):
        """_MOTIF_WM_HINTS as five integers (flags, functions, decorations, input mode,
        status), or None when the window does not set it."""
        value = self.prop(wid, "_MOTIF_WM_HINTS")
        if not value:
            return None
        numbers = [int(n, 0) for n in re.findall(r"0x[0-9a-fA-F]+|\d+", value)]
        return numbers if len(numbers) >= 3 else None

    def asks_for_no_decorations(self, wid):
        """True when the window's Motif hints ask the window manager to draw no frame."""
        hints = self.motif_hints(wid)
        return hints is not None and bool(hints[0] & MWM_HINTS_DECORATIONS) and hints[2] == 0

    def frame_extents(self, wid):
        """_NET_FRAME_EXTENTS (left, right, top, bottom) set by the window manager, or None."""
        value = self.prop(wid, "_NET_FRAME_EXTENTS")
        if not value:
            return None
        numbers = [int(n) for n in re.findall(r"\d+", value)]
        return tuple(numbers) if len(numbers) == 4 else None

    def map_state(self, wid):
        """"IsViewable", "IsUnMapped" or "IsUnviewable" from xwininfo; None when the
        window is gone."""
        done = self._run(["xwininfo", "-id", str(wid)], check=False)
        if done.returncode != 0:
            return None
        m = re.search(r"Map State:\s*(\S+)", done.stdout)
        return m.group(1) if m else None

    def is_viewable(self, wid):
        return self.map_state(wid) == "IsViewable"

    def viewable_windows_of_pid(self, pid):
        return [w for w in self.windows_of_pid(pid) if self.is_viewable(w)]

    def active_window(self):
        """The window manager's _NET_ACTIVE_WINDOW, or None."""
        value = self._run(["xprop", "-root", "-notype", "_NET_ACTIVE_WINDOW"], check=False).stdout
        m = re.search(r"0x[0-9a-fA-F]+", value)
        if not m:
            return None
        wid = int(m.group(0), 16)
        return wid or None

    def focused_window(self):
        """The X input focus (xdotool getwindowfocus), or None."""
        done = self._run(["xdotool", "getwindowfocus", "-f"], check=False)
        text = done.stdout.strip()
        return int(text) if text.isdigit() else None

    def wm_running(self):
        """True once a window manager announces itself on the root window."""
        out = self._run(["xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"], check=False).stdout
        return re.search(r"window id # 0x[0-9a-fA-F]+", out) is not None

    # ---- input

    def key(self, combo):
        """Types a key combination (xdotool syntax, e.g. "alt+F4") to the focused window."""
        self._run(["xdotool", "key", "--clearmodifiers", combo])

    # ---- pictures

    def screenshot(self, path):
        self._run(["import", "-window", "root", str(path)])
        return path
