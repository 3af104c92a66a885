"""Events of the real main window: a close request from the window manager hides the
window to the tray (the program runs on, the gaming throttle sees it hidden) or ends the
program with status 0; a second start brings a hidden and minimised window back; and the
page's gaming throttle follows the focus, minimising (with or without the focus) and the
page's idle hint."""

import json
import unittest

import harness
from harness import Session
import window_tray_support as support

THROTTLE = "zephyn-gaming-throttle"


def throttle(background, frame_rate, gaming_mode=True):
    return json.dumps({"background": background, "gamingMode": gaming_mode, "frameRate": frame_rate},
                      separators=(",", ":"))


class WindowEventsTest(unittest.TestCase):
    def start(self, label, **kw):
        return Session(test=self, name="%s-%s" % (self.id().split(".")[-1], label), **kw)

    def wait_throttle(self, s, sub, since, expected, what):
        """Waits for the payload expected (exact text) among the throttle events from index
        since on; returns the index after it."""
        i, _ = support.wait_payload(s.page, THROTTLE, sub, since, lambda t: t == expected,
                                    what="%s: %s in the page" % (what, expected))
        return i + 1

    def current_throttle(self, s):
        return s.page.eval_raw("return await window.__TRELLIS__.core.invoke('get_gaming_throttle')")

    def test_close_request_from_the_window_manager(self):
        for to_tray in (True, False):
            with self.subTest(minimiseToTray=to_tray), self.start("tray-%s" % to_tray,
                                                                  settings={"minimiseToTray": to_tray}) as s:
                s.page.wait_ready()
                wid = s.main_window()
                self.assertTrue(support.supports_delete_protocol(s.x, wid), "the window takes WM_DELETE_WINDOW")
                sub = s.page.listen(THROTTLE)
                since = support.payload_count(s.page, THROTTLE, sub)

                support.request_close(s.display, wid)
                if not to_tray:
                    self.assertEqual(s.wait_exit(s.proc, 20), 0, "closing the last window ends the program with 0")
                    self.assertEqual(s.x.windows_of_pid(s.proc.pid), [])
                    continue

                harness.wait_for(lambda: s.x.map_state(wid) == "IsUnMapped", 10, "the window to be unmapped")
                # The window manager updates its client list after the unmap, on its own time.
                harness.wait_for(lambda: wid not in s.x.client_windows(), 10,
                                 "the window manager to let go of the hidden window")
                self.assertIsNone(s.proc.poll(), "the program runs on")
                self.wait_throttle(s, sub, since, throttle(True, 2), "the close request's evaluation")
                self.assertEqual(self.current_throttle(s), throttle(True, 2))
                self.assertEqual(s.page.eval("return 'still answering'"), "still answering")

    def test_second_start_brings_back_a_hidden_minimised_window(self):
        with self.start("hidden-minimised") as s:
            s.page.wait_ready()
            first = s.proc
            wid = s.main_window()
            sub = s.page.listen(THROTTLE)

            s.page.eval("return await window.__TRELLIS__.core.invoke('minimise')")
            harness.wait_for(lambda: s.x.is_hidden(wid), 10, "_NET_WM_STATE_HIDDEN after minimise")
            since = support.payload_count(s.page, THROTTLE, sub)
            support.request_close(s.display, wid)
            harness.wait_for(lambda: s.x.map_state(wid) == "IsUnMapped", 10, "the window to be unmapped")
            since = self.wait_throttle(s, sub, since, throttle(True, 2), "hidden to the tray")
            s.screenshot("hidden")

            second = s.start_program(args=["--hidden", "ignored"])
            self.assertEqual(s.wait_exit(second, 20), 0, "the second start hands over and ends with 0")

            harness.wait_for(lambda: s.x.is_viewable(wid), 10, "the same window to be mapped again")
            harness.wait_for(lambda: wid in s.x.client_windows(), 10, "the window manager to manage it")
            harness.wait_for(lambda: not s.x.is_hidden(wid), 10, "the window to leave the minimised state")
            support.wait_focused(s, wid)
            self.assertEqual(s.program_pids(), [first.pid], "one instance")
            # Shown, unminimised and focused: in the foreground again.
            self.wait_throttle(s, sub, since, throttle(False, 60), "back in the foreground")
            self.assertEqual(self.current_throttle(s), throttle(False, 60))
            s.screenshot("shown")

    def test_throttle_follows_the_focus_minimising_and_the_idle_hint(self):
        with self.start("focus") as s:
            s.page.wait_ready()
            wid = s.main_window()
            support.activate(s.x, wid)
            support.wait_focused(s, wid)
            sub = s.page.listen(THROTTLE)
            since = support.payload_count(s.page, THROTTLE, sub)

            with support.OtherWindow(s) as other:
                support.activate(s.x, other.wid)
                support.wait_focused(s, other.wid)
                # Visible but not focused: in the background at 8 frames.
                since = self.wait_throttle(s, sub, since, throttle(True, 8), "focus lost")
                # The idle hint does not hold in the background: cleared at once.
                s.page.eval("window.native.setUiIdle(true); return true")
                since = self.wait_throttle(s, sub, since, throttle(True, 8), "idle hint in the background")
                # The window manager minimises it while the other window keeps the focus:
                # no focus changes, yet the hint follows.
                s.x._run(["xdotool", "windowminimize", "--sync", str(wid)], check=False)
                harness.wait_for(lambda: s.x.is_hidden(wid), 10, "_NET_WM_STATE_HIDDEN")
                since = self.wait_throttle(s, sub, since, throttle(True, 2), "minimised without the focus")
                self.assertEqual(s.x.active_window(), other.wid, "the focus stayed with the other window")

                support.activate(s.x, wid)
                support.wait_focused(s, wid)
                harness.wait_for(lambda: not s.x.is_hidden(wid), 10, "the window to leave the minimised state")
                since = self.wait_throttle(s, sub, since, throttle(False, 60), "focus gained")

            # The window keeps the focus once the other one is gone.
            s.page.eval("window.native.setUiIdle(true); return true")
            since = self.wait_throttle(s, sub, since, throttle(False, 30), "idle hint in the foreground")
            self.assertEqual(self.current_throttle(s), throttle(False, 30))
            s.page.eval("window.native.setUiIdle(false); return true")
            self.wait_throttle(s, sub, since, throttle(False, 60), "idle hint cleared")

if __name__ == "__main__":
    harness.main()
