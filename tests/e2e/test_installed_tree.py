"""The program run from a tree laid out as the release packages install it (package-root-test,
staged like package-root but with the test program): the launcher badge it sends on the
session bus names the desktop entry that the tree installs, so a dock finds the entry."""

import os
import unittest

import harness
from desktop_bus import DesktopPeer
from harness import Session

ROOT = os.environ.get("ZEPHYN_PACKAGE_ROOT", "")


class InstalledTreeTest(unittest.TestCase):
    def test_the_badge_names_the_installed_desktop_entry(self):
        self.assertTrue(os.path.isdir(ROOT), "ZEPHYN_PACKAGE_ROOT=%r is the staged tree" % ROOT)
        entries = os.listdir(os.path.join(ROOT, "usr", "share", "applications"))
        self.assertEqual(len(entries), 1, entries)
        programs = os.listdir(os.path.join(ROOT, "usr", "bin"))
        self.assertEqual(len(programs), 1, programs)
        program = os.path.join(ROOT, "usr", "bin", programs[0])

        with Session(program=program, test=self, start=False) as s, DesktopPeer(s.bus_address) as desktop:
            s.proc = s.start_program()
            s.page.wait_ready()
            self.assertEqual(s.program_pids(), [s.proc.pid], "the installed program runs")
            status, text, _ = s.page.invoke_raw("set_badge_count", {"count": 7})
            self.assertEqual((status, text), (200, "null"))
            uri = "application://" + entries[0]
            desktop.wait_entry(uri, {"count": 7, "count-visible": True})
            self.assertEqual({u for u, _ in desktop.updates}, {uri})


if __name__ == "__main__":
    harness.main()
