#!/usr/bin/env python3
"""Command round trip: core.invoke of a trivial own command (get_versions) from the page,
timed one call at a time on a cross-origin-isolated page (fine-grained timers), through
the real program on a private display. Prints the median and the 99th percentile.

    python3 bench/roundtrip.py build-test [calls]
"""
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402

PAGE = b"""<!doctype html><meta charset="utf-8"><title>bench</title><script>
(async () => {
  const invoke = window.__TRELLIS__.core.invoke;
  const calls = Number(new URLSearchParams(location.search).get("n")) || 2000;
  for (let i = 0; i < 200; i++) await invoke("get_versions");
  const times = [];
  const begin = performance.now();
  for (let i = 0; i < calls; i++) {
    const t = performance.now();
    await invoke("get_versions");
    times.push(performance.now() - t);
  }
  const total = performance.now() - begin;
  fetch("/bench-result", {method: "POST", body: JSON.stringify({isolated: crossOriginIsolated, total, times})});
})();
</script>"""


def main():
    tree = sys.argv[1] if len(sys.argv) > 1 else "build-test"
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    program = os.path.join(tree, "zephyn-chat-shell")
    cert_dir = os.path.join(tree, "test-cert")
    with harness.Session(program, cert_dir, "/tmp/zephyn-bench", name="roundtrip") as s:
        s.chat.routes["/bench"] = lambda handler, req: handler._reply(
            200, PAGE, "text/html; charset=utf-8",
            headers=(("Cross-Origin-Opener-Policy", "same-origin"), ("Cross-Origin-Embedder-Policy", "require-corp")))
        s.page.wait_ready()
        s.page.send("location.href = '/bench?n=%d'; return null;" % calls)
        req = s.chat.wait_request("/bench-result", timeout=300)
        data = json.loads(req.body)
    times = sorted(data["times"])
    p99 = times[min(len(times) - 1, int(round(0.99 * len(times))) - 1)]
    print("calls %d, cross-origin isolated: %s" % (len(times), data["isolated"]))
    print("median %.3f ms, p99 %.3f ms, mean %.3f ms (total %.1f ms)" %
          (statistics.median(times), p99, data["total"] / len(times), data["total"]))


if __name__ == "__main__":
    main()
