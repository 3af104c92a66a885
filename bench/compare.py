#!/usr/bin/env python3
"""The shell against a bare web view, side by side in one run: the same page from one
local https stand-in, on one private display and session bus, the two programs started
in turn (interleaved, each round's order swapped) N times; each figure is the median of
each program's runs, and the ratio is shell ÷ bare. bench/README.md says what each
figure is and how it is measured. A measurement, not a test: it asserts nothing.

    python3 bench/compare.py build [--runs 5] [--calls 2000]
"""
import argparse
import collections
import json
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
import window_tray_support as support  # noqa: E402

BARE_TITLE = "Bare view"
MEMORY_AFTER_LOAD = 3.0   # seconds after the load handler reached the server
CPU_WINDOW = 10.0         # seconds of web-process CPU per window state
SETTLE = 1.0              # seconds after a state change before a CPU window opens
IDLE_WINDOW = 1.0         # seconds of the main-loop probe with nothing asked of the program
SAVE_CALLS = 200          # set_desktop_config round trips
BURST = 100               # saves fired at once while the probe watches the main loop
TICK = os.sysconf("SC_CLK_TCK")

# Both programs load this page. COOP and COEP make it cross-origin isolated, so that
# performance.now() is fine-grained. The page announces its load handler at /load, then
# takes snippets from the stand-in as the test web client does (harness.Page.eval).
PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title>
<style>html, body { margin: 0; background: #fff; overflow: hidden; } canvas { display: block; }</style>
</head><body><canvas id="c" width="320" height="200"></canvas>
<script>
"use strict";
// As a web client with a migration prompt of its own does: the shell draws none.
window.__ZEPHYN_ELECTRON_MIGRATION_UI__ = true;
const B = window.__bench = { rate: 60, hint: null, frames: 0, animating: false };
const conn = Date.now().toString(36) + Math.random().toString(36).slice(2);
const post = (path, body) => fetch(path + "?conn=" + conn, { method: "POST", body: JSON.stringify(body), cache: "no-store" });
const AsyncFunction = (async function () {}).constructor;

if (window.native) {
  // The page follows the shell's frame-rate hint, as the web client does.
  window.native.onGamingThrottle((t) => { B.hint = t; B.rate = t.frameRate; });
  // No hint comes before the window's next event: start from the stored one.
  window.__TRELLIS__.core.invoke("get_gaming_throttle").then((t) => {
    if (!B.hint) { B.hint = t; B.rate = t.frameRate; }
  }, () => {});
}

function call(kind) {
  if (kind === "bare") return () => window.webkit.messageHandlers.bare.postMessage("get_versions").then(JSON.parse);
  // The request core.invoke makes, to a handler that answers at once: the mechanism's floor.
  if (kind === "fetch") {
    return () => fetch("bare://localhost/ping", { method: "POST", body: "get_versions", headers: { "Content-Type": "text/plain" },
                                                 cache: "no-store", credentials: "omit" }).then((r) => r.text()).then(JSON.parse);
  }
  const invoke = window.__TRELLIS__.core.invoke;
  if (kind === "versions") return () => invoke("get_versions");
  return (i) => invoke("set_desktop_config", { patch: { windowState: { x: i, y: 0, width: 1280, height: 720, isMaximised: false } } });
}

// One call at a time; returns each call's time in ms.
B.roundTrips = async (kind, calls, warm) => {
  const f = call(kind);
  for (let i = 0; i < warm; i++) await f(i);
  const times = new Array(calls);
  for (let i = 0; i < calls; i++) {
    const t = performance.now();
    await f(i);
    times[i] = performance.now() - t;
  }
  return { isolated: crossOriginIsolated, times };
};

// BURST saves fired at once; returns the time until the last answer, in ms.
B.burst = async (n) => {
  const f = call("saves");
  const t = performance.now();
  await Promise.all(Array.from({ length: n }, (_, i) => f(1000 + i)));
  return performance.now() - t;
};

// A requestAnimationFrame animation that draws at most B.rate frames a second.
const canvas = document.getElementById("c");
const g = canvas.getContext("2d");
function draw(now) {
  B.frames++;
  g.fillStyle = "#fff";
  g.fillRect(0, 0, canvas.width, canvas.height);
  for (let i = 0; i < 24; i++) {
    const a = now / 600 + i * 0.37;
    g.fillStyle = "hsl(" + ((i * 37 + now / 20) % 360) + ",70%,50%)";
    g.beginPath();
    g.arc(160 + Math.cos(a) * (30 + i * 4), 100 + Math.sin(a * 1.3) * (20 + i * 3), 10, 0, 2 * Math.PI);
    g.fill();
  }
  next();
}
function next() {
  if (B.rate >= 60) requestAnimationFrame(draw);
  else setTimeout(() => requestAnimationFrame(draw), 1000 / B.rate);
}
B.animate = () => { if (!B.animating) { B.animating = true; next(); } };

async function jobs() {
  for (;;) {
    try { if ((await post("/__hello", { href: location.href })).ok) break; } catch (e) {}
    await new Promise((r) => setTimeout(r, 200));
  }
  for (;;) {
    let r;
    try { r = await fetch("/__next?conn=" + conn, { cache: "no-store" }); }
    catch (e) { await new Promise((res) => setTimeout(res, 200)); continue; }
    if (r.status === 410) return;
    if (r.status !== 200) continue;
    const job = await r.json();
    Promise.resolve().then(() => new AsyncFunction(job.code)())
      .then((v) => ({ id: job.id, ok: true, json: JSON.stringify(v === undefined ? null : v) }),
            (e) => ({ id: job.id, ok: false, kind: "string", error: String(e) }))
      .then((out) => post("/__result", out)).catch(() => {});
  }
}

window.addEventListener("load", () => {
  post("/load", { isolated: crossOriginIsolated }).catch(() => {});
  jobs();
});
</script></body></html>
"""

ISOLATION = (("Cross-Origin-Opener-Policy", "same-origin"), ("Cross-Origin-Embedder-Policy", "require-corp"))


class BenchStandIn(harness.StandIn):
    """The harness's stand-in with the bench page at the chat origin's root."""

    def _get(self, handler, req):
        if req.path == "/":
            return handler._reply(200, PAGE, "text/html; charset=utf-8", headers=ISOLATION)
        return super()._get(handler, req)


class Desktop(harness.Session):
    """The harness's private display, window manager, session bus and launcher stand-ins,
    with the bench's stand-in in place of the test web client's."""

    def __init__(self, program, cert_dir, artefacts):
        super().__init__(program, cert_dir, artefacts, start=False, name="bench")

    def _start_all(self):
        super()._start_all()
        # The session serves the test web client at the root; the bench page takes its place.
        self.chat.close()
        self.chat = BenchStandIn(harness.CHAT_PORT, self.cert, self.key, "chat")
        self.page = harness.Page(self.chat)


# ---------------------------------------------------------------------------------------
# Processes

def _stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def descendants(root):
    """Every live process below root (WebKit's processes are the program's children)."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children[int(_stat_fields(int(entry))[1])].append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def memory_kib(pid):
    """{"Pss": .., "Rss": .., "Anonymous": ..} of one process in KiB."""
    sizes = {"Pss": 0, "Rss": 0, "Anonymous": 0}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in sizes:
                    sizes[name] = int(rest.split()[0])
    except OSError:
        pass
    return sizes


def cpu_seconds(pid):
    """User plus system time of every thread of one process."""
    try:
        fields = _stat_fields(pid)
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK


def percentile(values, q):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


# ---------------------------------------------------------------------------------------
# One start of one program

class Run:
    """Starts one program with a HOME of its own and takes every figure of it."""

    def __init__(self, desk, kind, paths, number, calls):
        self.desk, self.kind, self.paths, self.number, self.calls = desk, kind, paths, number, calls
        self.shell = kind == "shell"
        self.title = harness.WINDOW_TITLE if self.shell else BARE_TITLE
        self.figures = {}

    def _env(self):
        self.home = tempfile.mkdtemp(prefix="%s-%d-" % (self.kind, self.number), dir=self.desk.home)
        env = {"HOME": self.home}
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            env[name] = os.path.join(self.home, os.path.relpath(self.desk.xdg[name], self.desk.home))
            os.makedirs(env[name], mode=0o700)
        if self.shell:
            # A returning user's settings: the defaults, past the first start.
            data_dir = os.path.join(env["XDG_DATA_HOME"], harness.IDENTIFIER)
            os.makedirs(data_dir)
            record = collections.OrderedDict(harness.DEFAULT_CONFIG)
            record["firstLaunch"] = False
            with open(os.path.join(data_dir, "desktop-config.json"), "w") as f:
                json.dump({"config": record}, f, indent=2)
        self.probe_out = os.path.join(self.home, "probe")
        env["LD_PRELOAD"] = self.paths["probe"]
        env["BENCH_PROBE_OUT"] = self.probe_out
        return self.desk.program_env(env)

    def start(self):
        env = self._env()
        if self.shell:
            argv = [self.paths["shell"]]
        else:
            argv = [self.paths["bare"], harness.CHAT_ORIGIN + "/", os.path.join(self.paths["cert_dir"], "cert.pem")]
        self.mark = self.desk.page.mark()
        since = self.desk.chat.request_count()
        spawned = time.monotonic()
        self.proc = self.desk._spawn("%s-%d" % (self.kind, self.number), argv, env)
        load = self.desk.chat.wait_request("/load", timeout=60, since=since)
        self.loaded = load.when
        self.figures["start_ms"] = (load.when - spawned) * 1000
        self.desk.page.wait_ready(timeout=30, after=self.mark)

    def eval(self, code, timeout=120):
        return self.desk.page.eval(code, timeout)

    def memory(self):
        time.sleep(max(0.0, self.loaded + MEMORY_AFTER_LOAD - time.monotonic()))
        pids = [self.proc.pid] + descendants(self.proc.pid)
        sizes = [memory_kib(p) for p in pids]
        for name in ("Pss", "Rss", "Anonymous"):
            self.figures[name.lower() + "_mib"] = sum(s[name] for s in sizes) / 1024

    def round_trips(self, kind, calls, warm, prefix):
        out = self.eval("return await window.__bench.roundTrips(%s, %d, %d)" % (json.dumps(kind), calls, warm))
        if not out["isolated"]:
            raise RuntimeError("the bench page is not cross-origin isolated: timings would be coarse")
        times = [t * 1000 for t in out["times"]]
        self.figures[prefix + "_p50_us"] = statistics.median(times)
        self.figures[prefix + "_p99_us"] = percentile(times, 0.99)

    def _probe(self, work):
        """Longest main-loop gap (ms) while work() runs, from the preloaded probe."""
        try:
            os.unlink(self.probe_out)
        except FileNotFoundError:
            pass
        os.kill(self.proc.pid, signal.SIGUSR2)
        time.sleep(0.1)  # the arming is dispatched on the main loop; nothing to wait on
        result = work()
        os.kill(self.proc.pid, signal.SIGUSR2)
        harness.wait_for(lambda: os.path.exists(self.probe_out), 10, "the main-loop probe's report")
        with open(self.probe_out) as f:
            gap_us, runs = (int(v) for v in f.read().split())
        if runs < 2:
            raise RuntimeError("the main-loop probe did not run in %s" % self.kind)
        return gap_us / 1000, result

    def stalls(self):
        self.figures["stall_idle_ms"], _ = self._probe(lambda: time.sleep(IDLE_WINDOW))
        if self.shell:
            self.figures["stall_saves_ms"], total = self._probe(
                lambda: self.eval("return await window.__bench.burst(%d)" % BURST))
            self.figures["burst_ms"] = total

    def _window(self):
        return harness.wait_for(lambda: self.desk.x.managed_window(self.proc.pid, self.title), 20,
                                "the window of %s" % self.kind)

    def _cpu_window(self, label):
        time.sleep(SETTLE)
        web = [p for p in descendants(self.proc.pid) if comm(p).startswith("WebKitWebProces")]
        frames0 = self.eval("return window.__bench.frames")
        cpu0 = sum(cpu_seconds(p) for p in web)
        t0 = time.monotonic()
        time.sleep(CPU_WINDOW)
        cpu1 = sum(cpu_seconds(p) for p in web)
        t1 = time.monotonic()
        frames1 = self.eval("return window.__bench.frames")
        self.figures["cpu_%s_pct" % label] = 100 * (cpu1 - cpu0) / (t1 - t0)
        self.figures["fps_%s" % label] = (frames1 - frames0) / (t1 - t0)

    def _wait_hint(self, background, what):
        if self.shell:
            harness.wait_for(lambda: self.eval("const h = window.__bench.hint; return !!h && h.background === %s"
                                               % json.dumps(background)), 20, "the %s throttle hint" % what)

    def _focus(self, wid, what):
        support.activate(self.desk.x, wid)
        support.wait_focused(self.desk, wid)
        self._wait_hint(what == "other", what)

    def throttle(self):
        wid = self._window()
        self._focus(wid, "main")
        self.figures["rate_visible"] = self.eval("return window.__bench.rate")
        self.eval("window.__bench.animate(); return null")
        self._cpu_window("visible")
        with support.OtherWindow(self.desk) as other:
            self._focus(other.wid, "other")
            self.figures["rate_unfocused"] = self.eval("return window.__bench.rate")
            self._cpu_window("unfocused")
        # Hidden from the focused window, as a click on the web client's own close button
        # does: the focus leaves with the window, and that event re-evaluates the hint.
        self._focus(wid, "main")
        if self.shell:
            self.eval("window.native.close(); return null")  # closing hides it to the tray
        else:
            self.eval("await window.webkit.messageHandlers.bare.postMessage('hide'); return null")
        harness.wait_for(lambda: not self.desk.x.is_viewable(wid), 20, "the window of %s to hide" % self.kind)
        self._wait_hint(True, "hidden")
        self.figures["rate_hidden"] = self.eval("return window.__bench.rate")
        self._cpu_window("hidden")

    def measure(self):
        self.start()
        self.memory()
        if self.shell:
            self.round_trips("versions", self.calls, 200, "rt")
            self.round_trips("saves", SAVE_CALLS, 20, "save")
            # The same calls fill the custom-scheme row: there the shell stands against the floor.
            self.figures["fetch_p50_us"] = self.figures["rt_p50_us"]
            self.figures["fetch_p99_us"] = self.figures["rt_p99_us"]
        else:
            self.round_trips("bare", self.calls, 200, "rt")
            self.round_trips("fetch", self.calls, 200, "fetch")
        self.stalls()
        self.throttle()
        return self.figures

    def stop(self):
        if getattr(self, "proc", None) is None:
            return
        pids = descendants(self.proc.pid)
        self.desk._stop(self.proc)
        harness.wait_for(lambda: not [p for p in pids if os.path.exists("/proc/%d" % p)], 15,
                         "the processes of %s to end" % self.kind)
        shutil.rmtree(self.home, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# The table

ROWS = [
    # key, label, unit, format
    ("start_ms", "spawn → the page's `load` handler reaches the server", "ms", "%.0f"),
    ("pss_mib", "PSS summed over the process and its WebKit children, 3 s after load", "MiB", "%.0f"),
    ("rss_mib", "RSS summed likewise", "MiB", "%.0f"),
    ("anonymous_mib", "anonymous memory summed likewise", "MiB", "%.0f"),
    ("rt_p50_us", "page → native → page round trip, p50 (bare: script message with reply; "
                  "shell: core.invoke('get_versions'))", "µs", "%.0f"),
    ("rt_p99_us", "the same, p99", "µs", "%.0f"),
    ("fetch_p50_us", "the same through a custom-scheme fetch, p50 (bare: the floor, a POST to a scheme handler "
                     "that answers at once; shell: core.invoke('get_versions') again)", "µs", "%.0f"),
    ("fetch_p99_us", "the same, p99", "µs", "%.0f"),
    ("save_p50_us", "set_desktop_config round trip, p50", "µs", "%.0f"),
    ("save_p99_us", "set_desktop_config round trip, p99", "µs", "%.0f"),
    ("stall_idle_ms", "main loop's longest gap, idle for 1 s (the probe's floor)", "ms", "%.2f"),
    ("stall_saves_ms", "main loop's longest gap during a burst of %d saves" % BURST, "ms", "%.2f"),
    ("burst_ms", "the burst, first call to last answer", "ms", "%.0f"),
    ("rate_visible", "frame-rate hint the page follows, window visible and focused", "fps", "%.0f"),
    ("fps_visible", "frames the page drew, window visible", "fps", "%.1f"),
    ("cpu_visible_pct", "web process CPU over 10 s, requestAnimationFrame animation, window visible",
     "% of a core", "%.1f"),
    ("rate_unfocused", "frame-rate hint, window visible behind another window", "fps", "%.0f"),
    ("fps_unfocused", "frames the page drew, window visible behind another window", "fps", "%.1f"),
    ("cpu_unfocused_pct", "web process CPU over 10 s, the same animation, window visible behind another",
     "% of a core", "%.1f"),
    ("rate_hidden", "frame-rate hint, window hidden (shell: to the tray)", "fps", "%.0f"),
    ("fps_hidden", "frames the page drew, window hidden", "fps", "%.1f"),
    ("cpu_hidden_pct", "web process CPU over 10 s, the same animation, window hidden", "% of a core", "%.1f"),
]


def cell(fmt, value):
    return "—" if value is None else fmt % value


def table(results):
    lines = ["| figure | unit | bare view | shell | shell ÷ bare |", "|---|---|---|---|---|"]
    for key, label, unit, fmt in ROWS:
        med = {}
        for kind in ("bare", "shell"):
            values = [r[key] for r in results[kind] if key in r]
            med[kind] = statistics.median(values) if values else None
        ratio = med["shell"] / med["bare"] if med["shell"] is not None and med["bare"] else None
        if key.startswith("rate_"):
            ratio = None  # the bare view gets no hint; it draws at the display's rate
        lines.append("| %s | %s | %s | %s | %s |" % (label, unit, cell(fmt, med["bare"]), cell(fmt, med["shell"]),
                                                   cell("%.2f", ratio)))
    return "\n".join(lines)


def run_line(kind, number, figures):
    parts = ["%s=%s" % (key, cell(fmt, figures[key])) for key, _, _, fmt in ROWS if key in figures]
    return "%-5s run %d: %s" % (kind, number, " ".join(parts))


def own_network():
    """Runs the driver anew in a network namespace of its own where the machine allows one
    (`unshare -n` as root, `unshare -rn` through a user namespace otherwise), as the
    end-to-end tests do: the stand-in binds the test program's fixed chat port, which another
    run on the machine may hold. Returns only where no namespace can be had."""
    if os.environ.get("ZEPHYN_BENCH_NETNS"):
        return
    unshare = shutil.which("unshare")
    ip = shutil.which("ip") or next((p for p in ("/usr/sbin/ip", "/sbin/ip") if os.access(p, os.X_OK)), None)
    for flags in ("-n", "-rn") if unshare and ip else ():
        if subprocess.run([unshare, flags, ip, "link", "set", "lo", "up"], capture_output=True).returncode == 0:
            os.environ["ZEPHYN_BENCH_NETNS"] = flags
            os.execv(unshare, [unshare, flags, "/bin/sh", "-c", ip + ' link set lo up && exec "$@"', "bench",
                               sys.executable] + sys.argv)
    print("no network namespace here: the stand-in binds the chat port on the machine's loopback")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tree", nargs="?", default="build", help="the build tree")
    parser.add_argument("--runs", type=int, default=5, help="starts of each program (default 5)")
    parser.add_argument("--calls", type=int, default=2000, help="timed round trips per start (default 2000)")
    args = parser.parse_args()
    own_network()
    tree = os.path.realpath(args.tree)  # the programs run in their own HOME
    paths = {
        "shell": os.path.join(tree, "zephyn-chat-shell-test"),
        "bare": os.path.join(tree, "bench", "bare-view"),
        "probe": os.path.join(tree, "bench", "libmainloop-probe.so"),
        "cert_dir": os.path.join(tree, "test-cert"),
    }
    for what in ("shell", "bare", "probe"):
        if not os.access(paths[what], os.X_OK if what != "probe" else os.R_OK):
            sys.exit("compare.py: %s is missing; build the tree first (make build)" % paths[what])
    artefacts = os.path.join(tempfile.gettempdir(), "zephyn-bench")
    shutil.rmtree(os.path.join(artefacts, "bench"), ignore_errors=True)  # the logs are appended to
    results = {"bare": [], "shell": []}
    print("load average at start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]), flush=True)
    with Desktop(paths["shell"], paths["cert_dir"], artefacts) as desk:
        # One start of each first, not counted: it fills the file cache for both.
        for kind in ("bare", "shell"):
            warm = Run(desk, kind, paths, 0, args.calls)
            warm.start()
            warm.stop()
        for number in range(1, args.runs + 1):
            order = ("bare", "shell") if number % 2 else ("shell", "bare")
            for kind in order:
                run = Run(desk, kind, paths, number, args.calls)
                try:
                    figures = run.measure()
                finally:
                    run.stop()
                results[kind].append(figures)
                print(run_line(kind, number, figures), flush=True)
    print("load average at end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print()
    print("medians of %d starts each, %d round trips per start (logs: %s)" % (args.runs, args.calls, artefacts))
    print()
    print(table(results))


if __name__ == "__main__":
    main()
