"""The window commands of the real program, called from the test web client and seen on
the desktop side: minimise and maximise through the window manager's state, the stored
maximised state without a `config` event, close_window hiding or ending the program,
reload_client's address at the stand-in, and get_versions' exact text."""

import copy
import time
import unittest

import harness
import shell_commands_support as support
from harness import Session

VERSIONS = '{"chrome":"webview","desktop":"1.6.0-zephyn.4","electron":"trellis","node":"","trellis":"1.0.0"}'

# A page-side listener that keeps every `config` payload in the order the page got them.
KEEP_CONFIG_EVENTS = """
window.__shellConfig = [];
await window.__TRELLIS__.event.listen("config", e => window.__shellConfig.push(JSON.stringify(e.payload)));
return true
"""


def invoke(s, cmd, args=None):
    """(HTTP status, answer text as sent) of one own command."""
    status, text, _ = s.page.invoke_raw(cmd, args)
    return status, text


def wm_iconic(s, wid):
    # ICCCM WM_STATE, which the window manager keeps: "window state: Iconic".
    value = s.x.prop(wid, "WM_STATE") or ""
    return "Iconic" in value


class WindowCommandsTest(unittest.TestCase):
    def page_sees_maximised(self, s, value):
        # The window manager's answer reaches the program after the X property changes;
        # the next maximise asks the program, so wait until it has taken it in.
        harness.wait_for(lambda: s.page.eval("return await window.__TRELLIS__.core.invoke("
                                             "'plugin:window|is_maximized')") is value,
                         10, "the program to see the window %smaximised" % ("" if value else "un"))

    def test_maximise_twice_stores_the_state_without_config_event_then_minimise(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            wid = s.wait_viewable()
            self.assertTrue(s.page.eval(KEEP_CONFIG_EVENTS))
            self.assertFalse(s.x.is_maximized(wid), "the window starts unmaximised")
            start_size = support.window_size(s.x, wid)
            record = s.read_settings()
            self.assertIs(record["config"]["windowState"]["isMaximised"], False)

            for answer, maximised in (("true", True), ("false", False)):
                with self.subTest(maximised=maximised):
                    self.assertEqual(invoke(s, "maximise"), (200, answer))
                    harness.wait_for(lambda: s.x.is_maximized(wid) == maximised, 10,
                                     "_NET_WM_STATE_MAXIMIZED_* to be %s" % ("set" if maximised else "cleared"))
                    # Saved before the answer; only the one member changed.
                    expected = copy.deepcopy(record)
                    expected["config"]["windowState"]["isMaximised"] = maximised
                    self.assertEqual(s.read_settings(), expected)
                    self.page_sees_maximised(s, maximised)
                    # The web view follows the window: the page's viewport takes its size.
                    size = harness.wait_for(lambda: support.window_size(s.x, wid), 5, "the window's size")
                    if maximised:
                        self.assertNotEqual(size, start_size, "maximising changed the window's size")
                    else:
                        self.assertEqual(size, start_size, "unmaximising gave the old size back")
                    harness.wait_for(lambda: tuple(s.page.eval("return [innerWidth, innerHeight]")) == size, 10,
                                     "the page's viewport to be %dx%d" % size)
                    s.screenshot("maximised" if maximised else "unmaximised")

            # The live settings carry the stored state too, and the page got no `config`
            # event for either maximise: events reach the page in the order they are sent,
            # so once the marker event of this patch is there, an earlier one would be too.
            status, text = invoke(s, "set_desktop_config", {"patch": {"spellchecker": False}})
            self.assertEqual(status, 200, text)
            self.assertIs(harness.loads(text)["windowState"]["isMaximised"], False)
            got = harness.wait_for(lambda: s.page.eval("return window.__shellConfig"), 10,
                                   "the marker config event in the page")
            self.assertEqual(got, [text], "the only config event is the one set_desktop_config sent")

            # Minimise: the window manager iconifies the window.
            self.assertEqual(invoke(s, "minimise"), (200, "null"))
            harness.wait_for(lambda: s.x.is_hidden(wid) and wm_iconic(s, wid), 10,
                             "the window to be iconic with _NET_WM_STATE_HIDDEN")
            self.assertIsNone(s.proc.poll())
            self.assertIs(s.page.eval("return await window.__TRELLIS__.core.invoke('plugin:window|is_minimized')"),
                          True)

    CLOSE_CASES = [
        # label, settings file members (None: a first start, closing to the tray on), ends
        ("to-tray", None, False),
        ("no-tray-from-file", {"minimiseToTray": False}, True),
    ]

    def test_close_window_hides_or_ends_by_minimise_to_tray(self):
        for label, settings, ends in self.CLOSE_CASES:
            with self.subTest(label), Session(test=self, name="close-" + label, settings=settings) as s:
                s.page.wait_ready()
                wid = s.wait_viewable()
                to_tray = s.page.eval("return (await window.__TRELLIS__.core.invoke('get_desktop_config'))"
                                      ".minimiseToTray")
                self.assertIs(to_tray, not ends, "the settings the program loaded")
                if ends:
                    # The answer may be lost with the page; the exit status is what counts.
                    s.page.send("await window.__TRELLIS__.core.invoke('close_window'); return true")
                    self.assertEqual(s.wait_exit(s.proc, 20), 0, "the last window closed ends the program with 0")
                    self.assertEqual(s.x.windows_of_pid(s.proc.pid), [])
                else:
                    self.assertEqual(invoke(s, "close_window"), (200, "null"))
                    harness.wait_for(lambda: s.x.map_state(wid) == "IsUnMapped", 10, "the window to be unmapped")
                    harness.wait_for(lambda: wid not in s.x.client_windows(), 10,
                                     "the window manager to let go of the hidden window")
                    self.assertIsNone(s.proc.poll(), "closing to the tray keeps the program running")
                    self.assertEqual(invoke(s, "get_versions"), (200, VERSIONS), "the page still runs")

    def test_reload_client_and_get_versions(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            self.assertEqual(invoke(s, "get_versions"), (200, VERSIONS))

            since = s.chat.request_count()
            mark = s.page.mark()
            before = int(time.time() * 1000)
            # The answer may be lost with the old document; the request is what counts.
            s.page.send("await window.__TRELLIS__.core.invoke('reload_client'); return true")
            req = s.chat.wait_request("/", since=since, predicate=lambda r: r.method == "GET")
            after = int(time.time() * 1000)
            self.assertEqual(list(req.query), ["zephyn_reload"], "the query of %r" % (req,))
            (stamp,) = req.query["zephyn_reload"]
            self.assertRegex(stamp, r"^\d{13}$")
            self.assertTrue(before <= int(stamp) <= after, "%s not within %d..%d" % (stamp, before, after))

            hello = s.page.wait_ready(after=mark)
            self.assertEqual(hello["href"], harness.CHAT_ORIGIN + "/?zephyn_reload=" + stamp)
            self.assertEqual(invoke(s, "get_versions"), (200, VERSIONS), "the reloaded page is served")


if __name__ == "__main__":
    harness.main()
