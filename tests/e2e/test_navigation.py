"""Where the real main window may go: addresses off the chat origin that a page of the
test web client follows (a link, a link with a target, window.open, a server redirect)
are handed to the desktop launcher and the window stays on the same document; schemes
nobody handles reach nothing; and the microphone is granted by the window's top-level
address."""

import json
import unittest

import harness
from harness import Session
import window_tray_support as support

ELSEWHERE = "https://example.invalid"


def link(href, target=None):
    def act(s, wid):
        support.place_link(s.page, href, target=target)
        support.click(s.x, wid, support.LINK_X, support.LINK_Y)
    return act


def window_open(address):
    # Inside a real click: without a user gesture the engine blocks the popup by itself.
    def act(s, wid):
        support.place_link(s.page, None, onclick="window.open(%s)" % json.dumps(address))
        support.click(s.x, wid, support.LINK_X, support.LINK_Y)
    return act


def redirected(address):
    # A page of the chat origin that the server sends on elsewhere.
    def act(s, wid):
        path = "/away-%d" % s.chat.request_count()
        s.chat.routes[path] = lambda handler, req: handler._reply(302, b"", "text/plain",
                                                                  headers=[("Location", address)])
        # Sent, not awaited: a navigation that goes ahead stops the document's loads, and
        # the snippet's answer with them.
        s.page.send("location.href = %s; return true" % json.dumps(path))
    return act


class NavigationTest(unittest.TestCase):
    # label, what the page does, what the launchers must receive (argument lists)
    CASES = [
        ("link to another site", link(ELSEWHERE + "/x"), [["xdg-open", ELSEWHERE + "/x"]]),
        ("target=_blank link", link(ELSEWHERE + "/blank?a=1&b=two%20words#frag", "_blank"),
         [["xdg-open", ELSEWHERE + "/blank?a=1&b=two%20words#frag"]]),
        ("window.open", window_open(ELSEWHERE + "/opened"), [["xdg-open", ELSEWHERE + "/opened"]]),
        ("mailto link", link("mailto:someone@example.invalid?subject=Hello%20there"),
         [["xdg-open", "mailto:someone@example.invalid?subject=Hello%20there"]]),
        ("http on the chat host", link("http://%s:%d/x" % (harness.CHAT_HOST, harness.CHAT_PORT)),
         [["xdg-open", "http://%s:%d/x" % (harness.CHAT_HOST, harness.CHAT_PORT)]]),
        ("redirect to another site", redirected(ELSEWHERE + "/redirected"),
         [["xdg-open", ELSEWHERE + "/redirected"]]),
        ("tel link", link("tel:+15550100"), []),
        ("file link", link("file:///etc/hostname"), []),
        ("file link with a target", link("file:///etc/hostname", "_blank"), []),
    ]

    def test_addresses_off_the_chat_origin_reach_the_launcher_and_the_window_stays(self):
        with Session(test=self) as s:
            hello = s.page.wait_ready()
            self.assertEqual(hello["href"], harness.CHAT_ORIGIN + "/")
            wid = s.main_window()
            pid = s.proc.pid
            token = support.mark_document(s.page)
            documents = s.page.mark()

            for n, (label, act, expected) in enumerate(self.CASES):
                with self.subTest(label):
                    before = len(s.launched())
                    act(s, wid)
                    if expected:
                        support.wait_launched(s, before + len(expected))
                    # An ordering mark: the launcher is started inside the policy decision, in
                    # the order of the actions, so once the mark's call is logged anything the
                    # case would have started is logged as well.
                    sentinel = "%s/after-%d" % (ELSEWHERE, n)
                    support.place_link(s.page, sentinel)
                    support.click(s.x, wid, support.LINK_X, support.LINK_Y)
                    got = support.wait_launched(s, before + len(expected) + 1)
                    self.assertEqual(got[before:], expected + [["xdg-open", sentinel]],
                                     "each address once, as one argument, and nothing else")

                    # The window stayed where it was: the same document answers, no new one
                    # connected and no second window came up.
                    self.assertEqual(support.document_state(s.page), [harness.CHAT_ORIGIN + "/", token])
                    self.assertEqual(s.page.mark(), documents, "no document loaded in the window")
                    self.assertEqual([w for w in s.x.client_windows() if s.x.pid_of(w) == pid], [wid],
                                     "one window of the program")
            self.assertTrue(s.x.is_viewable(wid))
            s.screenshot("after-navigations")

    def test_the_microphone_by_the_top_level_address(self):
        with Session(test=self, other_origin=True) as s:
            s.page.wait_ready()
            wid = s.main_window()
            token = support.mark_document(s.page)

            # The chat page: every media request is granted (the test build offers the
            # engine's mock devices, so granted requests yield live tracks).
            for constraints, kinds in [({"audio": True}, ["audio"]), ({"video": True}, ["video"]),
                                       ({"audio": True, "video": True}, ["audio", "video"])]:
                with self.subTest(constraints=constraints):
                    got = s.page.eval(GUM % json.dumps(constraints))
                    self.assertEqual(got, {"ok": True, "kinds": kinds, "live": True})

            # A frame of an opaque origin that the chat page delegates the microphone to:
            # the decision rests on the top-level address, the chat origin, so it is granted.
            got = s.page.eval(DELEGATED_FRAME)
            self.assertEqual(got, {"ok": True, "kinds": ["audio"], "live": True})

            # A page of another origin that asks for the microphone never becomes the top
            # document: the address goes to the launcher, the other origin is not even asked
            # for the page, and the chat document stays (with its grant).
            s.other.routes["/microphone"] = (200, "text/html; charset=utf-8", OTHER_PAGE)
            asked = s.other.request_count()
            for label, act in [("navigation", lambda a: s.page.send("location.href = %s; return true" % json.dumps(a))),
                               ("redirect", lambda a: redirected(a)(s, wid))]:
                with self.subTest(label):
                    before = len(s.launched())
                    address = s.other.origin + "/microphone?via=" + label
                    act(address)
                    self.assertEqual(support.wait_launched(s, before + 1)[before:], [["xdg-open", address]])
                    self.assertEqual(support.document_state(s.page), [harness.CHAT_ORIGIN + "/", token])
            self.assertEqual(s.other.requests[asked:], [], "the other origin's page was never requested")

            # A data: page cannot be made the top document by the page either (the engine
            # refuses top-level data: navigations), so it never asks from there.
            data_page = "data:text/html," + "%3Cp%3Edata%20page%3C%2Fp%3E"
            support.place_link(s.page, data_page)
            support.click(s.x, wid, support.LINK_X, support.LINK_Y)
            sentinel = ELSEWHERE + "/after-data"
            before = len(s.launched())
            support.place_link(s.page, sentinel)
            support.click(s.x, wid, support.LINK_X, support.LINK_Y)
            self.assertEqual(support.wait_launched(s, before + 1)[before:], [["xdg-open", sentinel]])
            self.assertEqual(support.document_state(s.page), [harness.CHAT_ORIGIN + "/", token])


# Asks for media with the given constraints; reports the track kinds and stops them.
GUM = """
try {
  const stream = await navigator.mediaDevices.getUserMedia(%s);
  const tracks = stream.getTracks();
  const out = {ok: true, kinds: tracks.map(t => t.kind).sort(), live: tracks.every(t => t.readyState === 'live')};
  tracks.forEach(t => t.stop());
  return out;
} catch (e) {
  return {ok: false, error: e.name};
}
"""

DELEGATED_FRAME = """
const f = document.createElement('iframe');
f.setAttribute('sandbox', 'allow-scripts');
f.setAttribute('allow', 'microphone *');
f.srcdoc = '<script>navigator.mediaDevices.getUserMedia({audio: true}).then(' +
  's => { const t = s.getTracks(); parent.postMessage({ok: true, kinds: t.map(x => x.kind), ' +
  'live: t.every(x => x.readyState === "live"), origin: self.origin}, "*"); t.forEach(x => x.stop()); }, ' +
  'e => parent.postMessage({ok: false, error: e.name, origin: self.origin}, "*"))<\\/script>';
const answer = new Promise(resolve => addEventListener('message', ev => {
  if (ev.source === f.contentWindow) resolve(ev.data);
}));
document.body.appendChild(f);
const got = await answer;
f.remove();
if (got.origin !== 'null') throw new Error('the frame is not of an opaque origin: ' + got.origin);
delete got.origin;
return got;
"""

# Would report what it got, had it ever loaded.
OTHER_PAGE = b"""<!DOCTYPE html><p>another origin</p><script>
navigator.mediaDevices.getUserMedia({audio: true}).then(
  () => fetch('/granted', {method: 'POST'}), e => fetch('/denied', {method: 'POST', body: e.name}));
</script>"""


if __name__ == "__main__":
    harness.main()
