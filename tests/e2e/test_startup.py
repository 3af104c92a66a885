"""Start-up of the real program: the startup log, the settings file and the main window
as the loaded settings make it (seen through X11, not through the program's own report)."""

import datetime
import json
import os
import re
import unittest

import harness
from harness import Session

VERSION = "1.6.0-zephyn.4"
LINE = re.compile(r"^\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d+))?\+00:00\] \[INFO\] (.*)$")
FILE_NAME = re.compile(r"^startup-(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2})\.(\d{3})Z\.log$")


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def parse_line(test, line):
    """Checks one log line's form; returns (UTC time, message)."""
    m = LINE.match(line)
    test.assertIsNotNone(m, "log line not in the [<RFC 3339>+00:00] [INFO] <msg> form: %r" % line)
    stamp, fraction, message = m.groups()
    nanos = 0
    if fraction is not None:
        # A fraction only when not zero: three digits for whole milliseconds, six for
        # whole microseconds, else nine.
        test.assertIn(len(fraction), (3, 6, 9), "fraction of %r" % line)
        test.assertNotEqual(int(fraction), 0, "a zero fraction is left out: %r" % line)
        if len(fraction) == 6:
            test.assertNotEqual(fraction[3:], "000", "whole milliseconds take three digits: %r" % line)
        if len(fraction) == 9:
            test.assertNotEqual(fraction[6:], "000", "whole microseconds take six digits: %r" % line)
        nanos = int(fraction.ljust(9, "0"))
    when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return when + datetime.timedelta(microseconds=nanos // 1000), message


class StartupTest(unittest.TestCase):
    def test_first_start_writes_log_and_settings_and_shows_a_frameless_window(self):
        before = utc_now().replace(microsecond=0)
        with Session(test=self) as s:
            self.assertFalse(os.path.exists(s.config_path), "a first start has no settings file")
            names = harness.wait_for(s.log_files, 20, "the startup log")
            log = s.wait_log_line(names[0], "setup: complete")
            s.page.wait_ready()
            after = utc_now()

            # One log per start, named after the UTC start time to the millisecond.
            self.assertEqual(len(s.log_files()), 1, s.log_files())
            name = names[0]
            m = FILE_NAME.match(name)
            self.assertIsNotNone(m, "log file name %r" % name)
            started = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H-%M-%S").replace(
                tzinfo=datetime.timezone.utc) + datetime.timedelta(milliseconds=int(m.group(2)))
            self.assertTrue(before <= started <= after, "file time %s outside %s..%s" % (started, before, after))

            lines = log.splitlines()
            self.assertTrue(log.endswith("\n"), "every line ends with a newline")
            parsed = [parse_line(self, line) for line in lines]
            messages = [msg for _, msg in parsed]
            log_path = os.path.join(s.logs_dir, name)
            self.assertEqual(messages[:7], [
                "=== Zephyn Chat Desktop (Trellis) startup ===",
                "appVersion=" + VERSION,
                "platform=linux",
                "arch=x86_64",
                "logsDir=" + s.logs_dir,
                "logFile=" + log_path,
                "setup: begin",
            ])
            self.assertEqual(messages[-1], "setup: complete")
            # Only a tray failure may stand between begin and complete.
            for msg in messages[7:-1]:
                self.assertTrue(msg.startswith("tray init failed: "), "unexpected log line %r" % msg)
            times = [t for t, _ in parsed]
            self.assertEqual(times, sorted(times), "line times go forward")
            self.assertTrue(before <= times[0] and times[-1] <= after, (times[0], times[-1]))

            # The settings file holds the defaults, stored back with firstLaunch false.
            self.assertTrue(os.path.exists(s.config_path), "desktop-config.json after the first start")
            with open(s.config_path, encoding="utf-8") as f:
                stored = json.load(f)
            expected = json.loads(json.dumps(harness.DEFAULT_CONFIG))
            expected["firstLaunch"] = False
            self.assertEqual(stored, {"config": expected})

            # customFrame defaults to true: a window without system decorations, shown.
            wid = s.main_window()
            self.assertTrue(s.x.is_viewable(wid), s.x.map_state(wid))
            self.assertTrue(s.x.asks_for_no_decorations(wid), "_MOTIF_WM_HINTS %s" % s.x.motif_hints(wid))
            extents = harness.wait_for(lambda: s.x.frame_extents(wid), 10, "_NET_FRAME_EXTENTS")
            self.assertEqual(extents[2], 0, "no title bar drawn by the window manager: %s" % (extents,))
            s.screenshot("first-start")

    # Each row is one start with a settings file written beforehand.
    WINDOW_CASES = [
        ("framed", {"customFrame": False, "startMinimisedToTray": False}, True, True),
        ("hidden", {"customFrame": True, "startMinimisedToTray": True}, False, None),
        ("framed-hidden", {"customFrame": False, "startMinimisedToTray": True}, False, None),
    ]

    def test_window_follows_loaded_settings(self):
        for label, settings, mapped, decorated in self.WINDOW_CASES:
            with self.subTest(label), Session(test=self, name="%s-%s" % (self.id().split(".")[-1], label),
                                              settings=settings) as s:
                names = harness.wait_for(s.log_files, 20, "the startup log")
                s.wait_log_line(names[0], "setup: complete")
                s.page.wait_ready()
                stored = s.read_settings()["config"]
                for key, value in settings.items():
                    self.assertEqual(stored[key], value, "the start keeps the stored %s" % key)
                if mapped:
                    wid = s.main_window()
                    self.assertTrue(s.x.is_viewable(wid), s.x.map_state(wid))
                    if decorated:
                        self.assertFalse(s.x.asks_for_no_decorations(wid), "_MOTIF_WM_HINTS %s" % s.x.motif_hints(wid))
                        extents = harness.wait_for(lambda: s.x.frame_extents(wid), 10, "_NET_FRAME_EXTENTS")
                        self.assertGreater(extents[2], 0, "a title bar drawn by the window manager: %s" % (extents,))
                else:
                    # The page has loaded, so the window and its web view exist; the X
                    # server must still show nothing of it.
                    self.assertEqual(s.viewable_windows(), [], "no viewable main window")
                    self.assertIsNone(s.x.managed_window(s.proc.pid, harness.WINDOW_TITLE),
                                      "the window manager manages no main window")
                s.screenshot(label)


if __name__ == "__main__":
    harness.main()
