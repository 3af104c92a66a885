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
    # A link to a page of the chat origin that the server sends on elsewhere; the user's
    # click carries over to the redirect.
    def act(s, wid):
        path = "/away-%d" % s.chat.request_count()
        s.chat.routes[path] = lambda handler, req: handler._reply(302, b"", "text/plain",
                                                                  headers=[("Location", address)])
        link(path)(s, wid)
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
            for label, act in [("navigation", lambda a: link(a)(s, wid)),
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

    def since(self, s, wid, before, label):
        """The launcher calls from index before on, ended with a real click on a link
        elsewhere: the launcher is started inside the policy decision, in the order of the
        navigations, so once that click's call is logged anything an earlier navigation
        would have started is logged too. The click's own call is not returned."""
        address = "%s/sentinel-%s" % (ELSEWHERE, label)
        support.place_link(s.page, address)
        support.click(s.x, wid, support.LINK_X, support.LINK_Y)
        got = harness.wait_for(lambda: (lambda calls: calls if ["xdg-open", address] in calls[before:] else None)(
            s.launched()), 10, "the sentinel's launcher call")
        self.assertEqual(got[-1], ["xdg-open", address], "the sentinel comes last")
        return got[before:-1]

    def test_only_what_the_user_started_reaches_the_launcher_and_once(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            wid = s.main_window()
            token = support.mark_document(s.page)
            documents = s.page.mark()

            frames = "".join("<iframe src='%s/frame-%d'></iframe>" % (ELSEWHERE, i) for i in range(50))
            # label, what the page does (no click anywhere), in the page or in a frame
            cases = [
                ("script location changes", "page",
                 "for (let i = 0; i < 5; i++) location.href = %s + i; return true" %
                 json.dumps(ELSEWHERE + "/script-")),
                ("50 iframes", "page",
                 "for (let i = 0; i < 50; i++) { const f = document.createElement('iframe'); "
                 "f.src = %s + i; document.body.appendChild(f); } return true" % json.dumps(ELSEWHERE + "/frame-")),
                ("a data: frame goes elsewhere", "data",
                 "location.href = %s; return true" % json.dumps(ELSEWHERE + "/d")),
                ("a data: frame's 50 iframes", "data",
                 "document.body.insertAdjacentHTML('beforeend', %s); return true" % json.dumps(frames)),
                ("a sandboxed frame goes elsewhere", "sandboxed",
                 "location.href = %s; return true" % json.dumps(ELSEWHERE + "/sb")),
                ("window.open without a click", "page",
                 "return String(window.open(%s))" % json.dumps(ELSEWHERE + "/popup")),
            ]
            for n, (label, where, code) in enumerate(cases):
                with self.subTest(label):
                    before = len(s.launched())
                    if where == "page":
                        s.page.eval(code)
                    else:
                        s.page.frame_eval(code, kind=where)
                    self.assertEqual(self.since(s, wid, before, "quiet-%d" % n), [], "nothing started without a click")

            # One click, however many navigations its handler starts, starts the launcher once.
            before = len(s.launched())
            support.place_link(s.page, None, onclick="for (let i = 0; i < 50; i++) { const f = document.createElement("
                               "'iframe'); f.src = '%s/click-' + i; document.body.appendChild(f); }" % ELSEWHERE)
            support.click(s.x, wid, support.LINK_X, support.LINK_Y)
            support.wait_launched(s, before + 1)
            self.assertEqual(self.since(s, wid, before, "one-click"), [["xdg-open", ELSEWHERE + "/click-0"]])

            # A mail client may attach local files named in these: never handed over.
            for n, address in enumerate(["mailto:someone@example.invalid?attach=/etc/passwd",
                                         "mailto:someone@example.invalid?subject=hi&Attachment=%2Fhome%2Fu%2F.ssh"]):
                with self.subTest(address):
                    before = len(s.launched())
                    link(address)(s, wid)
                    self.assertEqual(self.since(s, wid, before, "mailto-%d" % n), [])

            # open_url: text that a launcher could read differently is refused; otherwise the
            # launcher gets the address as parsed and written out again.
            for url, launched in [("https://example.invalid/\n--help", None),
                                  ("https://evil.example\\@example.invalid/", None),
                                  ("mailto:a@example.invalid?attach=/etc/passwd", None),
                                  ("mailto:/..//evil.example/x", "mailto:/.//evil.example/x"),
                                  ("https://example.invalid/a b", "https://example.invalid/a%20b")]:
                with self.subTest(url=url):
                    before = len(s.launched())
                    status, text, _ = s.page.invoke_raw("plugin:opener|open_url", {"url": url})
                    if launched:
                        self.assertEqual((status, text), (200, "null"))
                        self.assertEqual(support.wait_launched(s, before + 1)[before:], [["xdg-open", launched]])
                    else:
                        self.assertEqual((status, text), (400, "Not allowed to open url " + url))
                        self.assertEqual(self.since(s, wid, before, "open-url"), [])

            self.assertEqual(support.document_state(s.page), [harness.CHAT_ORIGIN + "/", token])
            self.assertEqual(s.page.mark(), documents, "no document loaded in the window")

    def test_new_windows_never_replace_the_chat_page(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            wid = s.main_window()
            pid = s.proc.pid
            token = support.mark_document(s.page)
            documents = s.page.mark()
            own = harness.CHAT_ORIGIN
            # label, what the click does, what the launcher gets: the application's own
            # address too goes to the user's browser rather than over the running client
            cases = [
                ("window.open of an own page", window_open("/popup"), [["xdg-open", own + "/popup"]]),
                ("an own link with a target", link(own + "/blank?x=1", "_blank"), [["xdg-open", own + "/blank?x=1"]]),
                ("an own link into a named window", link("/named", "other"), [["xdg-open", own + "/named"]]),
                ("window.open('')", window_open(""), []),
                ("window.open('about:blank')", window_open("about:blank"), []),
                ("window.open of a data: page", window_open("data:text/html,<p>x</p>"), []),
            ]
            for n, (label, act, expected) in enumerate(cases):
                with self.subTest(label):
                    before = len(s.launched())
                    act(s, wid)
                    self.assertEqual(self.since(s, wid, before, "new-window-%d" % n), expected)
                    self.assertEqual(support.document_state(s.page), [own + "/", token], "the chat page stays")
                    self.assertEqual(s.page.mark(), documents, "no document loaded in the window")
                    self.assertEqual([w for w in s.x.client_windows() if s.x.pid_of(w) == pid], [wid],
                                     "one window of the program")

    def test_addresses_with_a_stray_percent(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            wid = s.main_window()
            # The chat origin's own page with one: it loads and keeps the microphone.
            mark = s.page.mark()
            s.page.send("location.href = '/?q=100%'; return true")
            self.assertEqual(s.page.wait_ready(after=mark)["href"], harness.CHAT_ORIGIN + "/?q=100%")
            self.assertEqual(s.page.eval(GUM % json.dumps({"audio": True})),
                             {"ok": True, "kinds": ["audio"], "live": True})
            # A page address that gets one later keeps it too.
            s.page.eval("history.pushState(null, '', '/search?q=100%'); return true")
            self.assertEqual(s.page.eval("return location.href"), harness.CHAT_ORIGIN + "/search?q=100%")
            self.assertEqual(s.page.eval(GUM % json.dumps({"audio": True, "video": True})),
                             {"ok": True, "kinds": ["audio", "video"], "live": True})
            # A link elsewhere with one reaches the launcher as it is.
            before = len(s.launched())
            link(ELSEWHERE + "/100%?off=50%")(s, wid)
            self.assertEqual(support.wait_launched(s, before + 1)[before:], [["xdg-open", ELSEWHERE + "/100%?off=50%"]])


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
