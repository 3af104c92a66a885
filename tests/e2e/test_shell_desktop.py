"""The desktop-facing shell commands of the real program, called from the test web
client and seen where the desktop sees them: the launcher badge as libunity's Update
signals on the private session bus and the tray indicator's title, the login-autostart
entry in the temporary HOME byte for byte, and the logs folder handed to the desktop's
launcher as one argument."""

import os
import shutil
import unittest

import harness
import shell_commands_support as support
from desktop_bus import DesktopPeer
from harness import Session

BADGE_URI = "application://Zephyn Chat.desktop"

BADGE_CASES = [
    # count, the launcher entry's properties, the tray indicator's title
    (0, {"count-visible": False}, "Zephyn Chat"),
    (-3, {"count": 0, "count-visible": True}, "Zephyn Chat \u2014 unread"),
    (5, {"count": 5, "count-visible": True}, "Zephyn Chat \u2014 5 notifications"),
    (0, {"count-visible": False}, "Zephyn Chat"),
]

ENTRY = ("[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Zephyn Chat\n"
         "Comment=Zephyn Chat startup script\n"
         "Exec=%s \n"
         "StartupNotify=false\n"
         "Terminal=false")

# Characters that make a desktop entry's Exec argument need quotes.
EXEC_RESERVED = set(" \t\n\"'\\><~|&;$*?#()`%")


def invoke(s, cmd, args=None):
    status, text, _ = s.page.invoke_raw(cmd, args)
    return status, text


class DesktopCommandsTest(unittest.TestCase):
    def test_badge_count_signals_the_launcher_entry_and_sets_the_tray_title(self):
        with Session(test=self, start=False) as s, \
                DesktopPeer(s.bus_address, watcher=True) as desktop:
            s.proc = s.start_program()
            s.page.wait_ready()
            # The indicator registers with the watcher; its Title is where the tooltip goes
            # (the indicator has no tooltip of its own).
            item = desktop.wait_item()
            self.assertEqual(desktop.item_property(item, "Title"), "Zephyn Chat", "the tooltip at creation")

            for count, props, title in BADGE_CASES:
                with self.subTest(count=count):
                    self.assertEqual(invoke(s, "set_badge_count", {"count": count}), (200, "null"))
                    desktop.wait_entry(BADGE_URI, props)
                    self.assertEqual(desktop.item_property(item, "Title"), title)

            self.assertEqual({uri for uri, _ in desktop.updates}, {BADGE_URI}, "the only entry is the program's")

    def test_page_notification_reaches_the_desktop_notification_server(self):
        with Session(test=self, start=False) as s, \
                DesktopPeer(s.bus_address, notifications=True) as desktop:
            s.proc = s.start_program()
            s.page.wait_ready()
            answer = invoke(s, "plugin:notification|notify", {"options": {"title": "New message", "body": "Hi \u2014 there"}})
            self.assertEqual(answer, (200, "null"))
            desktop.wait(lambda: desktop.notes, 10, "a Notify call on the session bus")
            self.assertEqual(desktop.notes, [("Zephyn Chat", 0, "", "New message", "Hi \u2014 there", [], {}, -1)])

    def test_the_chat_origin_may_notify_from_the_start(self):
        with Session(test=self, start=False) as s, \
                DesktopPeer(s.bus_address, notifications=True) as desktop:
            s.proc = s.start_program()
            s.page.wait_ready()
            # Granted before the document's first script runs, without asking, and still after
            # a reload (the engine would forget a grant given on request).
            for load in ("first", "reloaded"):
                with self.subTest(load):
                    self.assertEqual(s.page.eval("return [window.__h4early.notification, Notification.permission]"),
                                     ["granted", "granted"])
                    mark = s.page.mark()
                    s.page.send("location.reload(); return true")
                    s.page.wait_ready(after=mark)
            # Documents of other origins get no such grant.
            for kind in ("data", "sandboxed"):
                with self.subTest(kind):
                    self.assertNotEqual(s.page.frame_eval("return Notification.permission", kind=kind), "granted")

            # A frame's attempt first, then the page's own: only the page's reaches the
            # desktop's notification server.
            s.page.frame_eval("try { new Notification('from a frame'); } catch (e) {} return true", kind="data")
            s.page.eval("new Notification('New message', {body: 'Hi \u2014 there'}); return true")
            desktop.wait(lambda: desktop.notes, 10, "a Notify call on the session bus")
            self.assertEqual([(n[3], n[4]) for n in desktop.notes], [("New message", "Hi \u2014 there")])

    def autostart_path(self, s):
        return os.path.join(s.home, ".config", "autostart", "Zephyn Chat.desktop")

    def test_autostart_entry_with_and_without_appimage(self):
        cases = [
            # label, APPIMAGE under HOME (None: not set), whether it names the file the
            # program runs from (else another program's), the Exec argument in the file
            # (None: the plain path), what a desktop would start
            ("executable", None, False, None),
            ("appimage", "Apps/Zephyn.AppImage", True, None),
            # A path with a space: quoted whole, so that it still names one program.
            ("appimage-with-space", "My Apps/Zephyn Chat.AppImage", True, '"%s"'),
            # Inherited from another AppImage-packaged program, or empty: the executable.
            ("another-appimage", "Apps/Other.AppImage", False, None),
            ("empty-appimage", "", False, None),
        ]
        for label, appimage, runs_from_it, quoted in cases:
            with self.subTest(label), Session(test=self, name="autostart-" + label, start=False) as s:
                named = os.path.join(s.home, appimage) if appimage else ""
                if appimage:
                    os.makedirs(os.path.dirname(named))
                    if runs_from_it:
                        os.symlink(s.program, named)  # the running file under the AppImage's name
                    else:
                        with open(named, "w") as f:
                            f.write("another program\n")
                program = named if runs_from_it else s.program
                if quoted is None:
                    self.assertFalse(EXEC_RESERVED & set(program),
                                     "%r needs quoting; this case wants a plain path" % program)
                exec_arg = quoted % program if quoted else program
                s.proc = s.start_program(env={"APPIMAGE": named} if appimage is not None else None)
                s.page.wait_ready()
                path = self.autostart_path(s)
                self.assertFalse(os.path.exists(os.path.dirname(path)), "no autostart folder before")

                self.assertEqual(invoke(s, "get_autostart"), (200, "false"))
                self.assertEqual(invoke(s, "set_autostart", {"value": True}), (200, "true"))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), (ENTRY % exec_arg).encode("utf-8"))
                self.assertEqual(support.entry_command(path), [program], "the program a desktop would start")
                self.assertEqual(invoke(s, "get_autostart"), (200, "true"))
                # Enabling again writes the same entry anew.
                self.assertEqual(invoke(s, "set_autostart", {"value": True}), (200, "true"))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), (ENTRY % exec_arg).encode("utf-8"))

                self.assertEqual(invoke(s, "set_autostart", {"value": False}), (200, "false"))
                self.assertFalse(os.path.exists(path))
                self.assertEqual(invoke(s, "get_autostart"), (200, "false"))
                # Disabling without an entry is no error.
                self.assertEqual(invoke(s, "set_autostart", {"value": False}), (200, "false"))

    def test_open_logs_folder_hands_the_folder_to_xdg_open_as_one_argument(self):
        with Session(test=self, start=False) as s:
            fake_bin = os.path.join(s.home, "fake-bin")
            xdg_open = support.RecordingLauncher(fake_bin, "xdg-open")
            # A data folder with a space in its path: split anywhere, it would be two.
            data_home = os.path.join(s.home, "my data")
            os.makedirs(data_home, mode=0o700)
            logs_dir = os.path.join(data_home, harness.IDENTIFIER, "logs")
            s.proc = s.start_program(env={"PATH": fake_bin + ":" + s.base_env["PATH"], "XDG_DATA_HOME": data_home})
            s.page.wait_ready()
            harness.wait_for(lambda: os.path.isdir(logs_dir), 10, "the logs folder")
            # Gone folders are made again before they are opened.
            shutil.rmtree(logs_dir)

            self.assertEqual(invoke(s, "open_logs_folder"), (200, "null"))
            self.assertTrue(os.path.isdir(logs_dir), "the logs folder was made again")
            self.assertEqual(xdg_open.wait_calls(1), [[logs_dir]])
            self.assertEqual(s.launched(), [], "the first launcher that starts is the only one")


if __name__ == "__main__":
    harness.main()
