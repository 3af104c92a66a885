"""How the real program ends: closing the main window with closing to the tray off, the
process plugin's exit with a code, and a restart that starts the program anew."""

import json
import unittest

import harness
from harness import Session

# A restart asks the loop for the platform's restart code; the process status keeps its
# low eight bits.
RESTART_STATUS = 2147483647 & 0xFF


def close_by_command(s, wid):
    """Returns the snippet's id: its answer can only come while the page lives on."""
    return s.page.send("await window.__TRELLIS__.core.invoke('close_window'); return true")


def close_by_window_manager(s, wid):
    # What a person does: Alt+F4 on the focused window; openbox sends WM_DELETE_WINDOW.
    harness.wait_for(lambda: s.x.active_window() == wid, 10, "the main window to be active")
    s.x.key("alt+F4")
    return None


class ExitTest(unittest.TestCase):
    def start(self, label, **kw):
        return Session(test=self, name="%s-%s" % (self.id().split(".")[-1], label), **kw)

    def set_minimise_to_tray(self, s, value):
        answer = s.page.eval("return await window.__TRELLIS__.core.invoke('set_desktop_config', "
                             "{patch: {minimiseToTray: %s}})" % json.dumps(value))
        self.assertIs(answer["minimiseToTray"], value)

    CLOSE_CASES = [
        # label, how, minimiseToTray, ends
        ("command-to-tray", close_by_command, True, False),
        ("command-no-tray", close_by_command, False, True),
        ("window-manager-no-tray", close_by_window_manager, False, True),
    ]

    def test_closing_the_main_window(self):
        for label, how, to_tray, ends in self.CLOSE_CASES:
            with self.subTest(label), self.start(label) as s:
                s.page.wait_ready()
                wid = s.main_window()
                self.set_minimise_to_tray(s, to_tray)
                job = how(s, wid)
                if ends:
                    self.assertEqual(s.wait_exit(s.proc, 20), 0, "the last window closed ends the program with 0")
                    self.assertEqual(s.x.windows_of_pid(s.proc.pid), [], "no window of the ended process is left")
                else:
                    harness.wait_for(lambda: not s.x.is_viewable(wid), 10, "the window to be hidden")
                    self.assertIsNone(s.proc.poll(), "closing to the tray keeps the program running")
                    if job is not None:
                        self.assertIs(s.page.result(job), True, "close_window answered")
                    self.assertEqual(s.page.eval("return 'still here'"), "still here")

    def test_process_exit_ends_with_the_code(self):
        for code in (0, 7):
            with self.subTest(code=code), self.start("code-%d" % code) as s:
                s.page.wait_ready()
                s.page.send("await window.__TRELLIS__.core.invoke('plugin:process|exit', {code: %d}); return true" % code)
                self.assertEqual(s.wait_exit(s.proc, 20), code)

    def test_restart_starts_the_program_anew(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            old = s.proc
            logs = harness.wait_for(s.log_files, 20, "the first start's log")
            s.wait_log_line(logs[0], "setup: complete")
            mark = s.page.mark()

            s.page.send("await window.__TRELLIS__.core.invoke('plugin:process|restart'); return true")
            self.assertEqual(s.wait_exit(old, 20), RESTART_STATUS, "the old process ends with the restart code")

            new_pid = s.wait_new_program([old.pid], timeout=30)
            names = harness.wait_for(lambda: [n for n in s.log_files() if n not in logs], 20,
                                     "a new startup log from the new instance")
            self.assertEqual(len(names), 1, s.log_files())
            s.wait_log_line(names[0], "setup: complete")

            hello = s.page.wait_ready(after=mark)
            self.assertEqual(hello["href"], harness.CHAT_ORIGIN + "/")
            self.assertEqual(s.page.eval("return (await window.__TRELLIS__.core.invoke('get_versions')).desktop"),
                             "1.6.0-zephyn.4")
            s.wait_viewable(new_pid)
            self.assertEqual(s.program_pids(), [new_pid], "exactly one instance after the restart")
            s.screenshot("restarted")


if __name__ == "__main__":
    harness.main()
