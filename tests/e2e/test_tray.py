"""The real tray: the indicator registers with a status-notifier watcher on the private
session bus, its exported menu (dbusmenu) holds the four items, and picking them as a
panel does hides, shows and quits the program; without any indicator library the program
logs one tray failure and works on."""

import contextlib
import shutil
import tempfile
import unittest

import harness
from desktop_bus import DesktopPeer
from harness import Session
import window_tray_support as support

VERSION_LINE = "Version 1.6.0-zephyn.4"
TRAY_FAILED = "tray init failed: "


class TrayTest(unittest.TestCase):
    @contextlib.contextmanager
    def tray_session(self, label, **kw):
        """A started program whose indicator registered with the test's watcher; yields
        (session, main window id, menu)."""
        with Session(test=self, name="%s-%s" % (self.id().split(".")[-1], label), start=False, **kw) as s, \
                DesktopPeer(s.bus_address, launcher=False, watcher=True) as desktop:
            s.proc = s.start_program()
            s.page.wait_ready()
            wid = s.main_window()
            yield s, wid, desktop.menu(desktop.wait_item())

    def wait_unmapped(self, s, wid):
        harness.wait_for(lambda: s.x.map_state(wid) == "IsUnMapped", 10, "the window to be unmapped")

    def wait_shown(self, s, wid):
        harness.wait_for(lambda: s.x.is_viewable(wid) and wid in s.x.client_windows(), 10,
                         "the window mapped and managed")
        harness.wait_for(lambda: not s.x.is_hidden(wid), 10, "the window not minimised")
        support.wait_focused(s, wid)

    def test_menu_and_its_items(self):
        with self.tray_session("shown") as (s, wid, menu):
            items = menu.layout()
            self.assertEqual([(i["label"], i["enabled"]) for i in items], [
                (VERSION_LINE, False),
                ("Show App", True),
                ("Hide App", True),
                ("Quit App", True),
            ], "four items in this order, only the version line disabled")
            for item in items:
                self.assertEqual((item["type"], item["visible"], item["children"]), ("standard", True, 0), item)
                for extra in ("shortcut", "icon-name", "icon-data", "toggle-type"):
                    self.assertNotIn(extra, item, "no accelerator, icon or toggle")

            menu.click("Hide App")
            self.wait_unmapped(s, wid)
            self.assertIsNone(s.proc.poll(), "hiding keeps the program running")
            self.assertEqual(s.page.eval("return 'hidden but answering'"), "hidden but answering")

            menu.click("Show App")
            self.wait_shown(s, wid)
            s.screenshot("shown-again")

            menu.click("Quit App")
            self.assertEqual(s.wait_exit(s.proc, 20), 0, "Quit App ends the program with 0")

    def test_show_brings_back_a_minimised_hidden_window_and_quit_while_hidden(self):
        with self.tray_session("hidden") as (s, wid, menu):
            s.page.eval("return await window.__TRELLIS__.core.invoke('minimise')")
            harness.wait_for(lambda: s.x.is_hidden(wid), 10, "_NET_WM_STATE_HIDDEN after minimise")
            menu.click("Hide App")
            self.wait_unmapped(s, wid)

            menu.click("Show App")
            self.wait_shown(s, wid)

            menu.click("Hide App")
            self.wait_unmapped(s, wid)
            menu.click("Quit App")
            self.assertEqual(s.wait_exit(s.proc, 20), 0, "Quit App ends the program with 0 while hidden")

    def test_without_an_indicator_library_the_program_works_on(self):
        folder = tempfile.mkdtemp(prefix="zephyn-no-indicator-")
        self.addCleanup(shutil.rmtree, folder, True)
        program = support.write_uncovered_launcher(harness.CONFIG["program"], folder)
        with Session(test=self, program=program) as s:
            names = harness.wait_for(s.log_files, 20, "the startup log")
            log = s.wait_log_line(names[0], "setup: complete")
            failures = [line for line in log.splitlines() if "] " + TRAY_FAILED in line]
            self.assertEqual(len(failures), 1, log)
            self.assertTrue(failures[0].split("] " + TRAY_FAILED, 1)[1].strip(), "the failure names its error")

            s.page.wait_ready()
            self.assertEqual(s.page.eval("return (await window.__TRELLIS__.core.invoke('get_versions')).desktop"),
                             "1.6.0-zephyn.4")
            wid = s.wait_viewable()
            self.assertIn(wid, s.x.client_windows())
            self.assertIsNone(s.proc.poll())


if __name__ == "__main__":
    harness.main()
