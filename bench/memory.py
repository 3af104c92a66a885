#!/usr/bin/env python3
"""Memory of the running client: PSS summed over every process of the program (the UI
process and WebKit's web and network processes), with the test web client loaded and
idle, on a private display.

    python3 bench/memory.py build-test
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def main():
    tree = sys.argv[1] if len(sys.argv) > 1 else "build-test"
    program = os.path.join(tree, "zephyn-chat-shell")
    with harness.Session(program, os.path.join(tree, "test-cert"), "/tmp/zephyn-bench", name="memory") as s:
        s.page.wait_ready()
        s.page.eval("return await window.desktopConfig.getAutostart();")
        time.sleep(3)  # let start-up garbage settle; this is a measurement, not a test
        # The program's own processes: its WebKit children carry the session's HOME too.
        pids = [p for p in s.session_pids() if comm(p).startswith(("zephyn", "WebKit"))]
        total = 0
        for pid in pids:
            kib = pss_kib(pid)
            total += kib
            print("%-24s pid %-7d PSS %7.1f MiB" % (comm(pid), pid, kib / 1024))
        print("total PSS %.1f MiB over %d processes" % (total / 1024, len(pids)))


if __name__ == "__main__":
    main()
