"""A second start of the real program under the same session bus and display: it hands
over to the first and ends with status 0 before its own setup, and the first instance
shows, unminimises and focuses its main window."""

import os
import unittest

import harness
from harness import Session


def snapshot(path):
    with open(path, "rb") as f:
        data = f.read()
    st = os.stat(path)
    return data, st.st_mtime_ns, st.st_ino


class SingleInstanceTest(unittest.TestCase):
    # How the first instance's window is when the second start comes.
    CASES = [
        ("hidden", {"startMinimisedToTray": True}),
        ("minimised", {"startMinimisedToTray": False}),
    ]

    def test_second_start_hands_over_and_exits_0(self):
        for label, settings in self.CASES:
            with self.subTest(label), Session(test=self, name="%s-%s" % (self.id().split(".")[-1], label),
                                              settings=settings) as s:
                first = s.proc
                names = harness.wait_for(s.log_files, 20, "the first start's log")
                s.wait_log_line(names[0], "setup: complete")
                s.page.wait_ready()

                if label == "hidden":
                    self.assertEqual(s.viewable_windows(), [], "the first window starts hidden")
                else:
                    wid = s.main_window()
                    s.page.eval("return await window.__TRELLIS__.core.invoke('minimise')")
                    harness.wait_for(lambda: s.x.is_hidden(wid), 10, "_NET_WM_STATE_HIDDEN after minimise")
                    self.assertNotEqual(s.x.active_window(), wid)
                s.screenshot(label + "-before")

                logs_before = s.log_files()
                settings_before = snapshot(s.config_path)
                second = s.start_program(args=["--from-second-start"])
                self.assertEqual(s.wait_exit(second, 20), 0, "the second start ends with status 0")

                # No setup ran in the second process: no log, the settings untouched.
                self.assertEqual(s.log_files(), logs_before)
                self.assertEqual(snapshot(s.config_path), settings_before)

                # The first instance got the hand-over: its window is shown, not
                # minimised, and the active one.
                wid = s.wait_viewable(first.pid, timeout=10)
                harness.wait_for(lambda: s.x.managed_window(first.pid, harness.WINDOW_TITLE) == wid, 10,
                                 "the window manager to manage the shown window")
                harness.wait_for(lambda: not s.x.is_hidden(wid), 10, "the window to leave the minimised state")
                harness.wait_for(lambda: s.x.active_window() == wid, 10, "the shown window to become active")
                self.assertIsNone(first.poll(), "the first instance keeps running")
                self.assertEqual(s.program_pids(), [first.pid], "one instance is left")
                s.screenshot(label + "-after")

    def test_second_start_with_a_folder_and_arguments_that_are_not_utf8(self):
        with Session(test=self, settings={"startMinimisedToTray": True}) as s:
            first = s.proc
            names = harness.wait_for(s.log_files, 20, "the first start's log")
            s.wait_log_line(names[0], "setup: complete")
            s.page.wait_ready()
            folder = os.path.join(os.fsencode(s.home), b"caf\xe9-\xff")
            os.mkdir(folder)
            second = s.start_program(args=[b"--from-\xff\xfe-start", "plain"], cwd=folder)
            self.assertEqual(s.wait_exit(second, 20), 0, "the second start hands over and ends with status 0")
            self.assertEqual(s.program_output(2), b"", "no warning while handing over")
            # The hand-over arrived: the hidden window is shown.
            s.wait_viewable(first.pid, timeout=10)
            self.assertEqual(s.program_pids(), [first.pid], "one instance is left")
            self.assertNotIn(b"CRITICAL", s.program_output(1))


if __name__ == "__main__":
    harness.main()
