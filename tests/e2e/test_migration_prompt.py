"""The bridge's migration prompt in the real web view: it comes 8 s after a document
starts, drawn over the test web client, with the Linux download going to the desktop's
launcher through a real click; "Remind me later" removes it and snoozes it for three
days (also when storage throws); it stays away while snoozed, when done, when the web
client shows its own, or when an element with its id is already there.

One program start; each case is one document (reload_client between them), with what
the case needs set in that document before its timer fires. The first document runs on
the wall clock: its prompt is awaited as the page reports it, 8 s or more into the
document. Every later one gets the page clock of the test program (page-clock.js): the
bridge's timer waits for the test to move that clock on, so the 8 s pass at once."""

import os
import unittest

import bridge_support as bs
import harness
from bridge_support import js
from harness import Session

DOWNLOAD = harness.CHAT_ORIGIN + "/desktop/ZephynChat-linux.AppImage"
ORANGE = (0xf9, 0x73, 0x16)  # the download button's background

PROMPT_HTML = (
    '<div id="zephyn-electron-migrate-fallback" role="dialog" style="position:fixed;inset:0;z-index:2147483000;'
    'display:grid;place-items:center;background:rgba(8,12,20,0.72);font-family:system-ui,sans-serif;padding:1rem;">'
    '<div style="max-width:26rem;padding:1.35rem 1.5rem;border-radius:0.75rem;background:#1a2332;color:#e8eef8;'
    'box-shadow:0 12px 40px rgba(0,0,0,.45);border:1px solid rgba(255,255,255,.06)">'
    '<div style="font-size:1.1rem;font-weight:650;margin-bottom:.4rem">Switch to Zephyn Chat Desktop</div>'
    '<div style="font-size:.9rem;opacity:.8;line-height:1.45;margin-bottom:1rem">Zephyn Chat is moving to Electron '
    'for Windows reliability. Download the primary installer, quit this Trellis app, run the installer, then '
    'optionally uninstall Trellis.</div>'
    '<div style="display:flex;gap:.5rem;justify-content:flex-end;flex-wrap:wrap">'
    '<button type="button" data-act="later" style="background:transparent;border:0;color:#cbd5e1;'
    'padding:.45rem .75rem;cursor:pointer;font:inherit">Remind me later</button>'
    '<button type="button" data-act="dl" style="background:#f97316;border:0;color:#0c121a;padding:.5rem .9rem;'
    'border-radius:.5rem;cursor:pointer;font:inherit;font-weight:600">Download &amp; install Electron</button>'
    '</div></div></div>')

# Installed in each document once it has said hello: reports every prompt the bridge
# adds (any element with the id that the test did not make itself) and every click once
# the page has handled it.
WATCH = r"""
(function (ID) {
  const bt = window.__bt;
  bt.prompts = 0;
  bt.errors = [];
  window.addEventListener("error", function (e) { bt.errors.push(String(e.message)); });
  window.addEventListener("unhandledrejection", function (e) { bt.errors.push(String(e.reason)); });
  new MutationObserver(function (records) {
    for (const r of records) for (const n of r.addedNodes) {
      if (n.id !== ID || n.hasAttribute("data-own")) continue;
      bt.prompts++;
      bt.report("bt:prompt", {at: performance.now(), parentIsRoot: n.parentNode === document.documentElement});
    }
  }).observe(document.documentElement, {childList: true, subtree: true});
  // Bubbling to the window comes after the prompt's own listener.
  window.addEventListener("click", function (ev) {
    const t = ev.target;
    bt.report("bt:click", {act: t && t.getAttribute ? t.getAttribute("data-act") : null, now: Date.now(),
                           present: !!document.getElementById(ID)});
  });
})(%s);
return true;
"""

# Moves the page clock on; the observer's reports are in once a real timer has run after.
ADVANCE = r"""
const ran = window.__ZEPHYN_TEST_CLOCK__.advance(%d);
await window.__bt.sleepTick();
const ID = %s;
return {ran: ran, prompts: window.__bt.prompts, withId: document.querySelectorAll("#" + ID).length,
        own: document.querySelectorAll("#" + ID + "[data-own]").length,
        pending: window.__ZEPHYN_TEST_CLOCK__.pending()};
"""


class MigrationPromptTest(unittest.TestCase):
    def setUp(self):
        self.conn = None
        self.seen = {}

    def next_report(self, s, name, timeout=15):
        """The next report of this name from the current document."""
        key = (self.conn, name)
        n = self.seen[key] = self.seen.get(key, 0) + 1
        mine = lambda: [p for (c, nm, _, p) in s.chat.events if c == self.conn and nm == name]  # noqa: E731
        s.chat.wait(lambda: len(mine()) >= n, timeout, "report %d of '%s' from the page" % (n, name))
        with s.chat.cond:
            return harness.loads(mine()[n - 1])

    def document(self, s, reload=True):
        """Starts a new document (except for the first) and watches it; returns its hello."""
        if reload:
            mark = s.page.mark()
            s.page.send("window.native.reloadClient(); return null")
            hello = s.page.wait_ready(after=mark)
        else:
            hello = s.page.wait_ready()
        self.conn = hello["conn"]
        bs.install_page_tools(s.page)
        s.page.eval(WATCH % js(bs.MIGRATE_ID))
        return hello

    def clocked_document(self, s):
        """A new document on the page clock: the bridge has started its one timer of 8 s
        on it, and nothing has run yet."""
        hello = self.document(s)
        self.assertEqual(s.page.eval("return window.__ZEPHYN_TEST_CLOCK__.pending()"), [bs.PROMPT_DELAY_MS],
                         "the bridge's one timer, 8 s, started anew in the reloaded document")
        return hello

    def advance(self, s, ms):
        return s.page.eval(ADVANCE % (ms, js(bs.MIGRATE_ID)))

    def center_of(self, s, selector):
        r = s.page.eval("const r = document.querySelector(%s).getBoundingClientRect();"
                        "return [r.left, r.top, r.width, r.height]" % js(selector))
        return r[0] + r[2] / 2, r[1] + r[3] / 2, r

    def click(self, s, wid, x, y):
        bs.click(s, wid, x, y)
        return self.next_report(s, "bt:click")

    def assert_suppressed(self, s, why):
        out = self.advance(s, bs.PROMPT_DELAY_MS)
        self.assertEqual((out["ran"], out["pending"]), (1, []), "the bridge's timer fired once")
        self.assertEqual(out["prompts"], 0, "no prompt when %s" % why)
        return out

    def storage(self, s):
        return s.page.eval("return [localStorage.getItem(%s), localStorage.getItem(%s)]" %
                           (js(bs.DONE_KEY), js(bs.SNOOZE_KEY)))

    def test_prompt_shows_snoozes_and_stays_away(self):
        with Session(test=self) as s:
            # 1. A fresh profile: the prompt comes, as the bridge builds it, over the page.
            self.document(s, reload=False)
            self.assertEqual(s.page.eval("return typeof window.__ZEPHYN_TEST_CLOCK__"), "undefined",
                             "the wall clock: no storage entry asks for the page clock")
            wid = s.wait_viewable()
            shown = self.next_report(s, "bt:prompt", timeout=20)
            self.assertGreaterEqual(shown["at"], bs.PROMPT_DELAY_MS, "not before 8 s into the document")
            self.assertTrue(shown["parentIsRoot"], "appended to the root element, not the body")
            self.assertEqual(s.page.eval("return document.getElementById(%s).outerHTML" % js(bs.MIGRATE_ID)),
                             PROMPT_HTML)

            # Drawing the first frame with the prompt can take a while in software: wait
            # for the window's picture to show the download button's colour.
            dl_x, dl_y, dl = self.center_of(s, "[data-act=dl]")
            later_x, later_y, _ = self.center_of(s, "[data-act=later]")
            shot = os.path.join(s.artefacts, "migration-prompt-window.png")

            def drawn():
                bs.window_picture(s, wid, shot)
                return bs.pixel(s, shot, dl[0] + 3, dl_y) == ORANGE
            harness.wait_for(drawn, 15, "the prompt's download button drawn in the window", interval=0.2)
            s.screenshot("migration-prompt")
            backdrop = bs.pixel(s, shot, 5, 5)
            self.assertTrue(all(c < 110 for c in backdrop), "the light page is dimmed behind the prompt: %s"
                            % (backdrop,))

            # The download button: the launcher gets the Linux target; the prompt stays.
            mark = s.page.eval("return __bt.mark()")
            click = self.click(s, wid, dl_x, dl_y)
            self.assertEqual((click["act"], click["present"]), ("dl", True))
            harness.wait_for(lambda: ["xdg-open", DOWNLOAD] in s.launched(), 10, "the launcher to get the download")
            self.assertEqual(s.launched(), [["xdg-open", DOWNLOAD]])
            sent = bs.ipc_settled(s.page, mark, 1)
            self.assertEqual([(r["cmd"], r["args"]) for r in sent], [("plugin:opener|open_url", {"url": DOWNLOAD})])

            # The backdrop: nothing.
            mark = s.page.eval("return __bt.mark()")
            click = self.click(s, wid, 5, 5)
            self.assertEqual((click["act"], click["present"]), (None, True))
            self.assertEqual(s.page.eval("return __bt.since(%d)" % mark), [])

            # "Remind me later": gone, snoozed for three days from the click.
            before = s.page.eval("return Date.now()")
            click = self.click(s, wid, later_x, later_y)
            self.assertEqual((click["act"], click["present"]), ("later", False))
            done, snooze = self.storage(s)
            self.assertIsNone(done)
            self.assertRegex(snooze, r"^\d+$")
            self.assertTrue(before + bs.SNOOZE_MS <= int(snooze) <= click["now"] + bs.SNOOZE_MS,
                            "snooze %s outside %d..%d" % (snooze, before + bs.SNOOZE_MS, click["now"] + bs.SNOOZE_MS))
            self.assertEqual(s.page.eval("return __bt.errors"), [])
            s.page.eval("localStorage.setItem(%s, 'manual'); return true" % js(bs.PAGE_CLOCK_KEY))

            # 2. Snoozed (the time just stored lies ahead).
            self.clocked_document(s)
            self.assert_suppressed(s, "snoozed")
            s.page.eval("localStorage.removeItem(%s); localStorage.setItem(%s, '1'); return true" %
                        (js(bs.SNOOZE_KEY), js(bs.DONE_KEY)))

            # 3. Done.
            self.clocked_document(s)
            self.assert_suppressed(s, "the done key holds \"1\"")
            # From here on storage alone would let the prompt come: the snooze has passed.
            s.page.eval("localStorage.removeItem(%s); localStorage.setItem(%s, String(Date.now() - 60000));"
                        "return true" % (js(bs.DONE_KEY), js(bs.SNOOZE_KEY)))

            # 4. The web client shows a migration interface of its own.
            self.clocked_document(s)
            s.page.eval("window.__ZEPHYN_ELECTRON_MIGRATION_UI__ = true; return true")
            self.assert_suppressed(s, "__ZEPHYN_ELECTRON_MIGRATION_UI__ is set")

            # 5. An element with the prompt's id is there already.
            self.clocked_document(s)
            s.page.eval("const own = document.createElement('div'); own.id = %s; own.setAttribute('data-own', '');"
                        "own.textContent = 'the web client'; document.body.appendChild(own); return true"
                        % js(bs.MIGRATE_ID))
            out = self.assert_suppressed(s, "an element with its id exists")
            self.assertEqual((out["withId"], out["own"]), (1, 1), "only the web client's element has the id")

            # 6. The snooze has passed: the prompt comes again; with storage throwing,
            # "Remind me later" still removes it and stores nothing.
            self.clocked_document(s)
            past = self.storage(s)[1]
            out = self.advance(s, bs.PROMPT_DELAY_MS - 1)
            self.assertEqual((out["ran"], out["prompts"]), (0, 0), "nothing before 8 s")
            out = self.advance(s, 1)
            self.assertEqual((out["ran"], out["prompts"], out["pending"]), (1, 1, []), "the prompt at 8 s, once")
            s.page.eval("Object.defineProperty(Storage.prototype, 'setItem', {configurable: true, writable: true,"
                        " value: function () { throw new DOMException('storage is full', 'QuotaExceededError'); }});"
                        "return true")
            later_x, later_y, _ = self.center_of(s, "[data-act=later]")
            click = self.click(s, wid, later_x, later_y)
            self.assertEqual((click["act"], click["present"]), ("later", False))
            self.assertEqual(self.storage(s), [None, past], "nothing was stored")
            self.assertEqual(s.page.eval("return __bt.errors"), [])
            self.assertEqual(s.launched(), [["xdg-open", DOWNLOAD]], "nothing else was launched")


if __name__ == "__main__":
    harness.main()
