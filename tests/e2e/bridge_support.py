"""Helpers for the native bridge's end-to-end tests: the bridge's own text as the test
build embeds it, a recorder of the page's command messages, reports from page callbacks
to the stand-in, and real mouse clicks and pictures of a window."""

import json
import os
import re
import subprocess

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BRIDGE_SOURCE = os.path.join(REPO, "bridge", "native-bridge.js")
ORIGIN_LINE = '  var CHAT_ORIGIN = "https://chat.zephyn.app";'

MIGRATE_ID = "zephyn-electron-migrate-fallback"
DONE_KEY = "zephyn-trellis-electron-migrate-done"
SNOOZE_KEY = "zephyn-trellis-electron-migrate-snooze"
SNOOZE_MS = 259200000
PROMPT_DELAY_MS = 8000
# The storage entry that gives a document of the test program the page clock that the
# tests drive (tests/e2e/page-clock.js): window.__ZEPHYN_TEST_CLOCK__.
PAGE_CLOCK_KEY = "zephyn-test-page-clock"

DEFAULT_CONFIG_TEXT = ('{"firstLaunch":true,"customFrame":true,"minimiseToTray":true,"startMinimisedToTray":false,'
                       '"spellchecker":true,"hardwareAcceleration":true,"gamingMode":true,'
                       '"lastLaunchedDesktopVersion":"","windowState":{"x":0,"y":0,"width":0,"height":0,'
                       '"isMaximised":false}}')


def js(value):
    return json.dumps(value, ensure_ascii=False)


def bridge_text(origin=harness.CHAT_ORIGIN):
    """The bridge's source with the chat origin of the test build, which is what the
    test build embeds (its build rewrites that one line and nothing else)."""
    with open(BRIDGE_SOURCE, encoding="utf-8") as f:
        text = f.read()
    if text.count(ORIGIN_LINE) != 1:
        raise AssertionError("the bridge's chat-origin line is not there exactly once")
    return text.replace(ORIGIN_LINE, '  var CHAT_ORIGIN = %s;' % js(origin))


def program_embeds(program, text):
    """True when the program file holds text byte for byte (the embedded page script)."""
    with open(program, "rb") as f:
        return text.encode("utf-8") in f.read()


# ---------------------------------------------------------------------------------------
# The page side

# window.__bt in the test web client:
#   ipc     every command message the page sent through core.invoke (which posts to the
#           channel with the global fetch): {cmd, hasArgs, args, status, text}; status and
#           text fill in when the shell answers
#   mark()  the current length of ipc; since(m) the records after a mark
#   report(name, value)  posts value to the stand-in as event name (Page.events/wait_event)
PAGE_TOOLS = r"""
if (!window.__bt) {
  const bt = window.__bt = { ipc: [] };
  const inner = window.fetch;
  window.fetch = function (resource, init) {
    const p = inner.apply(this, arguments);
    if (resource === "trellis://localhost/ipc" && init && typeof init.body === "string") {
      let msg = null;
      try { msg = JSON.parse(init.body); } catch (e) {}
      if (msg && typeof msg.cmd === "string") {
        const rec = { cmd: msg.cmd, hasArgs: "args" in msg, args: msg.args, status: null, text: null };
        bt.ipc.push(rec);
        // Attached before the page API's own handler, so the body is still unread.
        p.then(function (r) {
          return r.clone().text().then(function (t) { rec.status = r.status; rec.text = t; });
        }, function () { rec.status = "failed"; });
      }
    }
    return p;
  };
  bt.mark = function () { return bt.ipc.length; };
  bt.since = function (m) { return bt.ipc.slice(m); };
  bt.report = function (name, value) {
    return inner.call(window, "/__event?conn=" + encodeURIComponent(window.__h4.conn), {
      method: "POST",
      body: JSON.stringify({ name: name, sub: 0, payload: JSON.stringify(value === undefined ? null : value) }),
      headers: { "Content-Type": "application/json" },
      cache: "no-store"
    }).catch(function () {});
  };
  bt.sleepTick = function () { return new Promise(function (r) { setTimeout(r, 0); }); };
}
"""


def install_page_tools(page):
    page.eval(PAGE_TOOLS + "return true")


def ipc_settled(page, mark, count, timeout=10):
    """Waits until at least count command messages after mark were answered; returns the
    records after mark."""
    def done():
        recs = page.eval("return window.__bt.since(%d)" % mark)
        answered = [r for r in recs if r["status"] is not None]
        return recs if len(answered) >= count else None
    return harness.wait_for(done, timeout, "%d answered command message(s) in the page" % count, interval=0.1)


# ---------------------------------------------------------------------------------------
# The desktop side

def x_tool(session, argv):
    """Runs one of Debian's X11 tools against the session's display; returns its output."""
    done = subprocess.run(argv, env=session.x.env, capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), done.returncode, done.stderr.strip()))
    return done.stdout


def click(session, wid, x, y):
    """A real left click at (x, y) in the window's client area (the web view fills it)."""
    x_tool(session, ["xdotool", "mousemove", "--window", str(wid), str(int(x)), str(int(y)), "click", "1"])


def window_picture(session, wid, path):
    """Saves what the X server shows of one window."""
    x_tool(session, ["import", "-window", str(wid), str(path)])
    return path


def pixel(session, path, x, y):
    """The colour at (x, y) of a picture, as (r, g, b)."""
    out = x_tool(session, ["convert", str(path), "-format", "%%[pixel:p{%d,%d}]" % (int(x), int(y)), "info:"])
    m = re.match(r"^\s*(s?rgba?|gray)\(([\d,]+)\)", out)
    if not m:
        raise AssertionError("pixel text %r" % out)
    values = [int(v) for v in m.group(2).split(",")]
    return tuple(values[:3]) if m.group(1) != "gray" else (values[0],) * 3
