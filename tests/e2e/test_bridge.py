"""The native bridge page script in the real web view of the test build: the globals it
defines, the settings cache against the real shell, the badge count as the desktop's
launcher service sees it, the unsubscribe rule of its event methods, and openExternal's
chain through the real opener and shell commands to the recording launcher.

Cases that the real program cannot produce in its top page (no page API object, answers
that never come or that fail) run the bridge's own source, byte for byte the text the
program embeds, in a same-origin frame of the real web view. The platform puts its page
API into every frame as a fixed, non-configurable global, so the script there sees the
frame's window through a view whose one difference is the __TRELLIS__ member the case
gives; everything else (globals it defines, console, timers, storage) is the frame's
own, and the timer and console functions are the frame's, replaced by recorders."""

import json
import unittest

import bridge_support as bs
import harness
from bridge_support import js
from desktop_bus import DesktopPeer
from harness import Session

MISSING_WARNING = "[zephyn-bridge] __TRELLIS__ missing \u2014 native APIs unavailable"
BADGE_URI = "application://Zephyn Chat.desktop"


def plain(value):
    """Nested dicts without member order, for comparing values whose order differs
    (the settings file is sorted by key, the payloads are not)."""
    return json.loads(json.dumps(value))

# Runs the bridge text in a new same-origin frame. api: "absent", "without core" or
# "recording" (a page API that records every call and leaves each answer to the test).
ISOLATED = r"""
window.__bt.isolated = async function (text, kind) {
  const f = document.createElement("iframe");
  f.srcdoc = "<!DOCTYPE html><title>isolated</title>";
  await new Promise(function (r) { f.onload = r; document.body.appendChild(f); });
  const win = f.contentWindow;
  const rec = { frame: f, win: win, warns: [], timers: [], calls: [], pending: {}, handlers: {} };
  win.console.warn = function () { rec.warns.push(Array.prototype.slice.call(arguments)); };
  win.setTimeout = function (fn, ms) { rec.timers.push(ms); return 0; };
  function note(via, cmd, argc, args) {
    rec.calls.push({ via: via, cmd: cmd, argc: argc, args: args === undefined ? null : args,
                     globals: [typeof win.desktopConfig, typeof win.native] });
  }
  let api;
  if (kind === "without core") {
    api = { event: { listen: function (name) { note("listen", name, arguments.length); return new Promise(function () {}); } } };
  } else if (kind === "recording") {
    api = {
      core: { invoke: function (cmd, args) {
        note("invoke", cmd, arguments.length, args);
        return new Promise(function (res, rej) { (rec.pending[cmd] = rec.pending[cmd] || []).push({ res: res, rej: rej }); });
      } },
      event: { listen: function (name, handler) {
        note("listen", name, arguments.length);
        rec.handlers[name] = handler;
        return new Promise(function () {});
      } }
    };
  }
  rec.before = Object.getOwnPropertyNames(win);
  // The target is a blank object: a proxy of the window itself would have to report the
  // frame's own, non-configurable __TRELLIS__.
  const view = new Proxy(Object.create(null), {
    get: function (t, k) { return k === "__TRELLIS__" ? api : win[k]; },
    set: function (t, k, v) { win[k] = v; return true; },
    has: function (t, k) { return k === "__TRELLIS__" ? api !== undefined : k in win; }
  });
  rec.run = function () { new win.Function("window", text)(view); };
  rec.added = function () { return Object.getOwnPropertyNames(win).filter(function (n) { return rec.before.indexOf(n) < 0; }); };
  return rec;
};
"""


class BridgeTest(unittest.TestCase):
    def test_script_runs_once_and_starts_from_defaults(self):
        text = bs.bridge_text()
        with Session(test=self) as s:
            self.assertTrue(bs.program_embeds(s.program, text), "the text run below is the program's page script")
            hello = s.page.wait_ready()
            self.assertEqual((hello["native"], hello["desktopConfig"]), ("object", "object"),
                             "both globals exist when the web client's first script runs")
            bs.install_page_tools(s.page)
            s.page.eval(ISOLATED + "return true")

            # A second run in the top document, where the injected run set the guard:
            # nothing is sent, no timer is started, no global is replaced.
            out = s.page.eval("""
                const text = %s;
                const keep = {native: window.native, desktopConfig: window.desktopConfig,
                              names: Object.getOwnPropertyNames(window)};
                const timers = [];
                const realSetTimeout = window.setTimeout;
                window.setTimeout = function (fn, ms) { timers.push(ms); return realSetTimeout.apply(window, arguments); };
                const m = __bt.mark();
                const script = document.createElement("script");
                script.textContent = text;
                document.head.appendChild(script);
                window.setTimeout = realSetTimeout;
                await __bt.sleepTick();
                return {
                  guard: window.__ZEPHYN_NATIVE_BRIDGE__,
                  sameGlobals: window.native === keep.native && window.desktopConfig === keep.desktopConfig,
                  added: Object.getOwnPropertyNames(window).filter(n => !keep.names.includes(n)),
                  sent: __bt.since(m).map(r => r.cmd),
                  timers
                };
            """ % js(text))
            self.assertEqual(out, {"guard": True, "sameGlobals": True, "added": [], "sent": [], "timers": []})

            # Without the page API object, or with one that lacks core: one warning with
            # the text alone, the guard as the only new global, no send, no timer.
            for kind in ["absent", "without core"]:
                with self.subTest(api=kind):
                    out = s.page.eval("""
                        const rec = await __bt.isolated(%s, %s);
                        rec.run();
                        const out = {warns: rec.warns, added: rec.added(), guard: rec.win.__ZEPHYN_NATIVE_BRIDGE__,
                                     native: typeof rec.win.native, desktopConfig: typeof rec.win.desktopConfig,
                                     calls: rec.calls, timers: rec.timers};
                        rec.frame.remove();
                        return out;
                    """ % (js(text), js(kind)))
                    self.assertEqual(out, {"warns": [[MISSING_WARNING]], "added": ["__ZEPHYN_NATIVE_BRIDGE__"],
                                           "guard": True, "native": "undefined", "desktopConfig": "undefined",
                                           "calls": [], "timers": []})

            # A page API whose answers have not come yet: the four sends in order, both
            # globals before any answer, the defaults in their key order, one 8 s timer.
            out = s.page.eval("""
                const rec = window.__bt.rec = await __bt.isolated(%s, "recording");
                rec.run();
                const w = rec.win, v = w.native.versions;
                return {
                  calls: rec.calls, timers: rec.timers, added: rec.added().sort(), warns: rec.warns,
                  config: JSON.stringify(w.desktopConfig.get()),
                  live: w.desktopConfig.get() === w.desktopConfig.get(),
                  versions: [v.node(), v.chrome(), v.electron(), v.desktop()],
                  isWayland: w.native.isWayland(),
                  asyncIsMember: typeof w.native.isWaylandAsync
                };
            """ % js(text))
            self.assertEqual(out["calls"], [
                {"via": "invoke", "cmd": "get_desktop_config", "argc": 1, "args": None,
                 "globals": ["undefined", "undefined"]},
                {"via": "invoke", "cmd": "get_versions", "argc": 1, "args": None, "globals": ["undefined", "undefined"]},
                {"via": "listen", "cmd": "config", "argc": 2, "args": None, "globals": ["undefined", "undefined"]},
                {"via": "invoke", "cmd": "is_wayland", "argc": 1, "args": None, "globals": ["object", "object"]},
            ])
            self.assertEqual(out["timers"], [bs.PROMPT_DELAY_MS])
            self.assertEqual(out["added"], ["__ZEPHYN_NATIVE_BRIDGE__", "desktopConfig", "native"],
                             "no __ZEPHYN_IS_WAYLAND__ before is_wayland answers")
            self.assertEqual(out["warns"], [])
            self.assertEqual(out["config"], bs.DEFAULT_CONFIG_TEXT)
            self.assertTrue(out["live"], "get() hands out the cache itself")
            self.assertEqual(out["versions"], ["", "webview", "trellis", "1.6.0-zephyn.4"])
            self.assertIs(out["isWayland"], False)
            self.assertEqual(out["asyncIsMember"], "function")

            # Late answers: a falsy config changes nothing, empty version texts fall back,
            # the Wayland flag becomes a boolean; a failed set keeps the merged cache and
            # warns once with the error as its second argument.
            out = s.page.eval("""
                const rec = window.__bt.rec, w = rec.win, v = w.native.versions;
                rec.pending.get_desktop_config[0].res(null);
                rec.pending.get_versions[0].res({chrome: "", desktop: "", electron: "", node: "", trellis: "1.0.0"});
                rec.pending.is_wayland[0].res(1);
                await __bt.sleepTick();
                const after = {config: JSON.stringify(w.desktopConfig.get()),
                               versions: [v.node(), v.chrome(), v.electron(), v.desktop()],
                               flag: w.__ZEPHYN_IS_WAYLAND__, isWayland: w.native.isWayland()};
                const n = rec.calls.length;
                w.desktopConfig.set({gamingMode: false});
                const atOnce = w.desktopConfig.get().gamingMode;
                rec.pending.set_desktop_config[0].rej("boom");
                await __bt.sleepTick();
                const out = {after, sent: rec.calls.slice(n).map(c => [c.cmd, c.args]), atOnce,
                             kept: w.desktopConfig.get().gamingMode, warns: rec.warns};
                rec.frame.remove();
                return out;
            """)
            self.assertEqual(out["after"], {"config": bs.DEFAULT_CONFIG_TEXT, "versions": ["", "webview", "trellis", ""],
                                            "flag": True, "isWayland": True})
            self.assertEqual(out["sent"], [["set_desktop_config", {"patch": {"gamingMode": False}}]])
            self.assertIs(out["atOnce"], False)
            self.assertIs(out["kept"], False)
            self.assertEqual(out["warns"], [["[zephyn-bridge] set_desktop_config", "boom"]])

    def test_settings_cache_and_badge_follow_the_shell(self):
        with Session(test=self, start=False) as s, DesktopPeer(s.bus_address) as desktop:
            s.proc = s.start_program()
            s.page.wait_ready()
            bs.install_page_tools(s.page)
            self._settings_cache(s)
            self._badge(s, desktop)

    def _settings_cache(self, s):
        # Our own listeners come after the bridge's, so when one runs the bridge's
        # handler has already seen the same event object.
        s.page.eval("""
            await window.__TRELLIS__.event.listen("config", function (e) {
              __bt.report("bt:config", {payload: e.payload, cacheIsPayload: window.desktopConfig.get() === e.payload});
            });
            window.__bt.throttleMark = __bt.mark();
            window.native.onGamingThrottle(function (p) { __bt.report("bt:throttle", p); });
            return true;
        """)
        mark = s.page.eval("return window.__bt.throttleMark")
        bs.ipc_settled(s.page, mark, 1)
        stored = s.read_settings()

        # null: the patch is an empty object, the cache a new but equal copy.
        out = s.page.eval("""
            const before = desktopConfig.get(), m = __bt.mark();
            const ret = desktopConfig.set(null);
            const after = desktopConfig.get();
            return {ret: ret === undefined, copy: before !== after, same: JSON.stringify(before) === JSON.stringify(after),
                    sent: __bt.since(m).map(r => [r.cmd, r.args])};
        """)
        self.assertEqual(out, {"ret": True, "copy": True, "same": True, "sent": [["set_desktop_config", {"patch": {}}]]})
        event = s.page.wait_event("bt:config", 1)[0]
        self.assertEqual(plain(event["payload"]), plain(stored["config"]))
        self.assertTrue(event["cacheIsPayload"], "the config event replaced the cache")
        self.assertEqual(s.read_settings(), stored, "an empty patch stores the record unchanged")

        # gamingMode false: the cache changes before the shell answers, the shell stores
        # it, its config event becomes the cache, and the throttle hint follows.
        out = s.page.eval("""
            const m = __bt.mark();
            desktopConfig.set({gamingMode: false});
            const now = desktopConfig.get();
            return {gaming: now.gamingMode, others: JSON.stringify(Object.assign({}, now, {gamingMode: true})),
                    sent: __bt.since(m).map(r => [r.cmd, r.args])};
        """)
        self.assertIs(out["gaming"], False)
        self.assertEqual(json.loads(out["others"]), plain(dict(stored["config"], gamingMode=True)))
        self.assertEqual(out["sent"], [["set_desktop_config", {"patch": {"gamingMode": False}}]])
        event = s.page.wait_event("bt:config", 2)[1]
        self.assertIs(event["payload"]["gamingMode"], False)
        self.assertTrue(event["cacheIsPayload"])
        self.assertIs(s.read_settings()["config"]["gamingMode"], False, "the shell stored the change in its file")
        harness.wait_for(lambda: [t for t in s.page.events("bt:throttle") if t["gamingMode"] is False], 10,
                         "a zephyn-gaming-throttle payload with gamingMode false")
        hint = next(t for t in s.page.events("bt:throttle", raw=True) if '"gamingMode":false' in t)
        self.assertRegex(hint, r'^\{"background":(true|false),"gamingMode":false,"frameRate":60\}$')

        # A windowState without its other members: the cache takes it at once, the shell
        # refuses the record as a whole and its config event puts the cache back.
        out = s.page.eval("""
            desktopConfig.set({windowState: {x: 5}});
            return JSON.stringify(desktopConfig.get().windowState);
        """)
        self.assertEqual(out, '{"x":5}')
        event = s.page.wait_event("bt:config", 3)[2]
        self.assertEqual(plain(event["payload"]["windowState"]), plain(stored["config"]["windowState"]))
        self.assertTrue(event["cacheIsPayload"])
        self.assertEqual(s.page.eval("return Object.keys(desktopConfig.get().windowState)"),
                         ["x", "y", "width", "height", "isMaximised"])

    # setBadgeCount's argument, the count the shell received, and the launcher entry's
    # state that follows (a negative count shows 0; 0 hides the badge).
    BADGE_CASES = [
        ("3.7", 3, {"count": 3, "count-visible": True}),
        ('"5"', 5, {"count": 5, "count-visible": True}),
        ("", 0, {"count-visible": False}),
        ("-2", -2, {"count": 0, "count-visible": True}),
        ("2 ** 32 + 1", 1, {"count": 1, "count-visible": True}),
    ]

    def _badge(self, s, desktop):
        # Each row changes what the entry shows, so waiting for its state is waiting for
        # this call's signal.
        for arg, sent, shown in self.BADGE_CASES:
            with self.subTest(setBadgeCount=arg or "nothing"):
                mark = s.page.eval("""
                    const m = __bt.mark();
                    if (window.native.setBadgeCount(%s) !== undefined) throw "setBadgeCount returned a value";
                    return m;
                """ % arg)
                recs = bs.ipc_settled(s.page, mark, 1)
                self.assertEqual([(r["cmd"], r["args"], r["status"]) for r in recs],
                                 [("set_badge_count", {"count": sent}, 200)])
                desktop.wait_entry(BADGE_URI, shown)

    def test_subscriptions_and_open_external(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            bs.install_page_tools(s.page)
            self._unsub_rule(s)
            self._open_external(s)

    def _unsub_rule(self, s):
        # cb1 is unsubscribed at once (before its subscription is confirmed), cb2 later.
        # A listener of our own, registered last, reports after each delivery what the
        # two callbacks have received by then.
        out = s.page.eval("""
            const got = window.__bt.got = {cb1: [], cb2: []};
            const m = __bt.mark();
            const off1 = window.__bt.off1 = native.onUpdateAvailable(p => got.cb1.push(p.n));
            const early = off1();
            const off2 = window.__bt.off2 = native.onUpdateAvailable(p => got.cb2.push(p.n));
            const sentAtOnce = __bt.since(m).map(r => r.cmd);
            await window.__TRELLIS__.event.listen("update-available", function (e) {
              __bt.report("bt:delivered", {n: e.payload.n, cb1: got.cb1.slice(), cb2: got.cb2.slice()});
            });
            return {kinds: [typeof off1, typeof off2], early: early === undefined, sentAtOnce};
        """)
        self.assertEqual(out["kinds"], ["function", "function"])
        self.assertTrue(out["early"])
        self.assertEqual(out["sentAtOnce"], ["plugin:event|listen", "plugin:event|listen"],
                         "the early unsubscribe sent nothing")
        bs.ipc_settled(s.page, 0, 3)

        def emit(n):
            s.page.eval("await window.__TRELLIS__.event.emit('update-available', {n: %d}); return true" % n)
            return s.page.wait_event("bt:delivered", n)[n - 1]

        self.assertEqual(emit(1), {"n": 1, "cb1": [1], "cb2": [1]})

        # Confirmed now: cb2's unsubscribe sends the platform's unlisten and ends its
        # deliveries; the one call cb1 made too early stays without effect.
        calls = s.page.eval("""
            const m = __bt.mark();
            for (let i = 1; i <= 100; i++) {
              window.__bt.off2();
              if (__bt.since(m).some(r => r.cmd === "plugin:event|unlisten")) return i;
              await __bt.sleepTick();
            }
            return 0;
        """)
        self.assertGreater(calls, 0, "an unsubscribe call after confirmation sends plugin:event|unlisten")
        self.assertEqual(emit(2), {"n": 2, "cb1": [1, 2], "cb2": [1]})

        # Every later call unsubscribes again: cb1's now ends its deliveries as well.
        sent = s.page.eval("""
            const m = __bt.mark();
            window.__bt.off1();
            window.__bt.off2();
            return __bt.since(m).map(r => [r.cmd, r.args.event]);
        """)
        self.assertEqual(sent, [["plugin:event|unlisten", "update-available"]] * 2)
        self.assertEqual(emit(3), {"n": 3, "cb1": [1, 2], "cb2": [1]})

    IN_SCOPE = ["https://example.test/a%20b?x=1&y=2#top", "mailto:someone@example.test?subject=Hello%20there"]
    OUT_OF_SCOPE = ["ftp://example.test/file.txt", "file:///etc/passwd"]
    SENTINEL = "https://example.test/sentinel"

    def _open_external(self, s):
        # Not an address: fulfils with undefined and sends nothing.
        out = s.page.eval("""
            const m = __bt.mark(), results = [];
            for (const p of [native.openExternal(""), native.openExternal(42), native.openExternal()]) {
              results.push([p instanceof Promise, typeof await p]);
            }
            await __bt.sleepTick();
            return {results, sent: __bt.since(m).length};
        """)
        self.assertEqual(out, {"results": [[True, "undefined"]] * 3, "sent": 0})

        # In the opener's scope: one open_url, and the launcher gets the address as one
        # argument.
        for url in self.IN_SCOPE:
            with self.subTest(url=url):
                out = s.page.eval("""
                    const m = __bt.mark();
                    const answer = await native.openExternal(%s);
                    return {answer, sent: __bt.since(m).map(r => [r.cmd, r.args, r.status])};
                """ % js(url))
                self.assertEqual(out, {"answer": None, "sent": [["plugin:opener|open_url", {"url": url}, 200]]})
        harness.wait_for(lambda: len(s.launched()) >= 2, 10, "the launcher to record two addresses")
        self.assertEqual(sorted(s.launched()), sorted(["xdg-open", u] for u in self.IN_SCOPE))

        # Outside it: the opener refuses, the shell's open refuses as well, then
        # window.open, which the navigation policy does not follow; the promise fulfils
        # with undefined and nothing reaches the launcher.
        s.page.eval("""
            const realOpen = window.open;
            window.__bt.opened = [];
            window.open = function () {
              const w = realOpen.apply(window, arguments);
              window.__bt.opened.push([Array.prototype.slice.call(arguments), w === null ? "null" : typeof w]);
              return w;
            };
            return true;
        """)
        for url in self.OUT_OF_SCOPE:
            with self.subTest(url=url):
                out = s.page.eval("""
                    const m = __bt.mark(), n = window.__bt.opened.length;
                    const answer = await native.openExternal(%s);
                    const recs = await (async () => {
                      for (let i = 0; i < 200 && __bt.since(m).some(r => r.status === null); i++) await __bt.sleepTick();
                      return __bt.since(m);
                    })();
                    return {answer: typeof answer, sent: recs.map(r => [r.cmd, r.args, r.status === 200, r.text]),
                            opened: window.__bt.opened.slice(n).map(o => o[0])};
                """ % js(url))
                self.assertEqual(out["answer"], "undefined")
                self.assertEqual(out["sent"], [
                    ["plugin:opener|open_url", {"url": url}, False, "Not allowed to open url " + url],
                    ["plugin:shell|open", {"path": url}, False, "Not allowed to open path " + url],
                ])
                self.assertEqual(out["opened"], [[url, "_blank"]])

        # window.open throwing: one warning with the exception, still fulfilled.
        out = s.page.eval("""
            const warns = [], realWarn = console.warn;
            console.warn = function () { warns.push(Array.prototype.slice.call(arguments).map(String)); };
            window.open = function () { throw new Error("no windows here"); };
            let answer;
            try { answer = typeof await native.openExternal(%s); } finally { console.warn = realWarn; }
            return {answer, warns};
        """ % js(self.OUT_OF_SCOPE[0]))
        self.assertEqual(out, {"answer": "undefined", "warns": [["[zephyn-bridge] openExternal", "Error: no windows here"]]})

        # An address in scope as a marker: once the launcher has it, the refused ones
        # would have come before it.
        s.page.eval("return await native.openExternal(%s)" % js(self.SENTINEL))
        harness.wait_for(lambda: ["xdg-open", self.SENTINEL] in s.launched(), 10, "the sentinel address launched")
        self.assertEqual(sorted(s.launched()), sorted([["xdg-open", u] for u in self.IN_SCOPE] +
                                                      [["xdg-open", self.SENTINEL]]))


if __name__ == "__main__":
    harness.main()
