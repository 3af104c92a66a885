"""Helpers for the shell commands' end-to-end tests: a recording stand-in for xdg-open
that keeps every argument apart, the desktop-entry reading that tells what a
login-autostart entry would start, and a window's size on the X server. The desktop's
side of the session bus is desktop_bus."""

import os
import re
import stat

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

import harness  # noqa: E402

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
