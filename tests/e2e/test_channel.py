"""The page channel of the real program: window.__TRELLIS__ in the test web client, own
commands answered for the chat origin and refused, unreadably, for documents of other
origins, messages without the key left unanswered, and events delivered to page
listeners."""

import json
import urllib.parse
import unittest

import harness
from harness import PageError, Session
import window_tray_support

VERSIONS = '{"chrome":"webview","desktop":"1.6.0-zephyn.4","electron":"trellis","node":"","trellis":"1.0.0"}'


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class ChannelTest(unittest.TestCase):
    def test_commands_from_the_chat_origin_and_from_other_origins(self):
        with Session(test=self) as s:
            hello = s.page.wait_ready()
            self.assertEqual(hello["href"], harness.CHAT_ORIGIN + "/")
            self.assertEqual(hello["trellis"], "object", "window.__TRELLIS__ exists when the client's script runs")
            self.assertEqual(s.page.eval(
                "const t = window.__TRELLIS__;"
                "return [typeof t.core.invoke, typeof t.event.listen]"), ["function", "function"])

            # An own command: answered with the exact text, members in order.
            status, text, resolved = s.page.invoke_raw("get_versions")
            self.assertEqual((status, text, resolved), (200, VERSIONS, True))
            self.assertEqual(s.page.eval_raw("return await window.__TRELLIS__.core.invoke('get_versions')"), VERSIONS)

            # Names nothing answers.
            for name in ["nope", "GET_VERSIONS", "get_versions "]:
                with self.subTest(unknown=name):
                    with self.assertRaises(PageError) as caught:
                        s.page.eval("return await window.__TRELLIS__.core.invoke(%s)" % json.dumps(name))
                    self.assertEqual(caught.exception.text, "Command %s not found" % name)
                    self.assertEqual(caught.exception.kind, "string", "rejected with the text itself")

            # Documents of another origin inside the main web view: the page API is there
            # (it goes into every frame) but own commands are refused by the frame's origin,
            # and the channel lets only the origins that may call read its answers: the
            # frame sees its call fail as a load, not the refusal's text.
            for kind in ["sandboxed", "data"]:
                with self.subTest(frame=kind):
                    info = s.page.frame_info(kind)
                    self.assertEqual(info["origin"], "null", "the frame's document is of an opaque origin")
                    self.assertEqual(info["trellis"], "object", "window.__TRELLIS__ in the frame")
                    for cmd in ["get_versions", "get_desktop_config", "plugin:app|version"]:
                        # With the key, which the frame can read from the page API.
                        out = s.page.frame_eval("""
                            const stringify = JSON.stringify;
                            let key = null;
                            JSON.stringify = function (v) {
                              if (v && typeof v.key === "string") key = v.key;
                              return stringify.apply(this, arguments);
                            };
                            try { window.__TRELLIS__.core.invoke("get_versions").catch(() => {}); }
                            finally { JSON.stringify = stringify; }
                            return await fetch("trellis://localhost/ipc", {method: "POST", cache: "no-store",
                                body: JSON.stringify({key: key, cmd: %s})})
                              .then(r => "answered " + r.status, e => "failed: " + e.name);
                        """ % json.dumps(cmd), kind=kind)
                        self.assertEqual(out, "failed: TypeError", cmd)
                        with self.assertRaises(PageError) as caught:
                            s.page.frame_eval("return await window.__TRELLIS__.core.invoke(%s)" % json.dumps(cmd),
                                              kind=kind)
                        self.assertEqual(caught.exception.kind, "string")
                        self.assertNotIn("not allowed", caught.exception.text, "the refusal stays unread")
                    # The refusal is the frame's alone: the chat page is still answered.
                    self.assertEqual(s.page.invoke_raw("get_versions")[:2], (200, VERSIONS))

    # Bodies posted straight to the channel's endpoint, none with the process's key.
    KEYLESS = [
        ("no key", {"cmd": "get_versions"}),
        ("wrong key", {"key": "not-the-key", "cmd": "get_versions"}),
        ("empty key", {"key": "", "cmd": "get_versions"}),
        ("numeric key", {"key": 12345, "cmd": "get_versions"}),
        ("not JSON", "get_versions"),
    ]

    def test_messages_without_the_key_get_no_answer(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            bodies = {label: body if isinstance(body, str) else compact(body) for label, body in self.KEYLESS}
            # Each raw message is sent, then keyed calls go through one after another. The
            # shell answers none of the raw messages: it drops them, and their loads fail
            # (so that nothing of them stays held), with no status and no text.
            out = s.page.eval("""
                const bodies = %s;
                const state = {};
                const settled = [];
                for (const [label, body] of Object.entries(bodies)) {
                  state[label] = "pending";
                  settled.push(fetch("trellis://localhost/ipc", {method: "POST", body,
                                     headers: {"Content-Type": "text/plain"}, cache: "no-store"})
                    .then(r => { state[label] = "answered " + r.status; },
                          e => { state[label] = "failed " + e.name; }));
                }
                const answers = [];
                for (let i = 0; i < 3; i++) answers.push(await window.__TRELLIS__.core.invoke("get_versions"));
                await Promise.race([Promise.all(settled), new Promise(r => setTimeout(r, 10000))]);
                return {answers: answers.map(a => JSON.stringify(a)), state};
            """ % json.dumps(bodies))
            self.assertEqual(out["answers"], [VERSIONS] * 3)
            for label, _ in self.KEYLESS:
                with self.subTest(label):
                    self.assertEqual(out["state"][label], "failed TypeError")

    def test_events_reach_each_page_listener_until_it_unsubscribes(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            first = s.page.listen("config")
            second = s.page.listen("config")

            status, answer, _ = s.page.invoke_raw("set_desktop_config", {"patch": {"spellchecker": False}})
            self.assertEqual(status, 200, answer)
            expected = harness.loads(json.dumps(harness.DEFAULT_CONFIG))
            expected["firstLaunch"] = False
            expected["spellchecker"] = False
            self.assertEqual(answer, compact(expected))
            for sub in (first, second):
                got = s.page.wait_event("config", sub=sub, raw=True)
                self.assertEqual(got, [answer], "the payload as JSON text, members in order")

            self.assertTrue(s.page.unlisten(first))
            s.page.invoke_raw("set_desktop_config", {"patch": {"spellchecker": True}})
            got = s.page.wait_event("config", count=2, sub=second)
            self.assertTrue(got[1]["spellchecker"])
            s.page.eval("return null")  # one more round trip: anything the page sent has arrived
            self.assertEqual(len(s.page.events("config", sub=first)), 1, "no event after unsubscribing")

    def test_second_stand_in_frame_is_not_loaded_but_handed_to_the_desktop(self):
        # A page of the second stand-in cannot act as the other origin: the main web view's
        # navigation policy refuses every address outside the chat origin, frames included,
        # and hands it to the desktop's launcher instead when the user's click started it
        # (a frame that a script makes on its own reaches nothing: test_navigation).
        with Session(test=self, other_origin=True) as s:
            s.page.wait_ready()
            address = s.other.origin + "/frame?parent=" + urllib.parse.quote(harness.CHAT_ORIGIN, safe="")
            window_tray_support.place_link(s.page, None,
                                           onclick="window.__h4.frame(%s)" % json.dumps(s.other.origin))
            window_tray_support.click(s.x, s.main_window(), window_tray_support.LINK_X, window_tray_support.LINK_Y)
            launched = harness.wait_for(s.launched, 10, "the desktop launcher to be asked")
            self.assertEqual(launched[0], ["xdg-open", address])
            s.page.eval("return null")
            self.assertEqual(s.other.requests_to("/frame"), [], "the frame's document was never requested")


if __name__ == "__main__":
    harness.main()
