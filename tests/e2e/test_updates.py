"""Updates in the real program against a local https update server (the chat stand-in):
the background checks (on the first focus and 8 s after start), check_update through the
page, updates switched off, a whole install that replaces a stand-in AppImage with a
package signed by the test key and restarts into it, and a deb install whose package
manager (a stand-in that unpacks the real .deb the package builder made) renames the new
program over the running one before the restart; packages with a bad signature are refused and leave the AppImage
alone, and a server that never finishes an answer holds one check, not the commands."""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import updates_support as up
from harness import PageError, Session

RESTART_STATUS = 2147483647 & 0xFF
FIRST_CHECK_DELAY = 8.0
NO_RELEASE = "Could not fetch a valid release JSON from the remote"
DIFFERENT_KEY = "The signature was created with a different key than the one provided"
VERIFICATION_FAILED = "The signature verification failed"


def xdotool(s, *args):
    subprocess.run(["xdotool"] + [str(a) for a in args], env=s.x.env, check=True, capture_output=True, timeout=10)


def check_update(s):
    """window.native.checkUpdate(): ("ok", answer) or ("error", rejection text)."""
    try:
        return "ok", s.page.eval("return await window.native.checkUpdate()", timeout=30)
    except PageError as e:
        return "error", e.text


def events_of(records):
    return [(r["name"], r["payload"]) for r in records]


class UpdatesTest(unittest.TestCase):
    def temp_dir(self):
        path = tempfile.mkdtemp(prefix="zephyn-updates-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def update_available(self, s):
        return s.page.eval("return await window.__TRELLIS__.core.invoke('get_update_available')")

    # -----------------------------------------------------------------------------------

    def test_background_checks_and_check_update(self):
        keys = self.temp_dir()
        signature = up.sign(b"a release that is only announced", keys)
        # Any value but exactly "1" leaves updates on.
        with Session(test=self, updates=True, env={"ZEPHYN_CHAT_DISABLE_UPDATES": "true"}, start=False) as s:
            s.chat.routes[up.UPDATE_PATH] = up.json_route(up.manifest("1.7.0", signature))
            # Only asked after the first endpoint failed: this answer must not win.
            s.chat.routes[up.LATEST_PATH] = up.json_route(up.manifest("1.8.0", signature))
            started = time.monotonic()
            s.proc = s.start_program()
            s.page.wait_ready()
            rec = up.EventRecorder(s)
            rec.install()
            throttle = s.page.listen("zephyn-gaming-throttle")
            wid = s.main_window()

            # The first focus gained starts a check at once, long before the periodic one.
            first = s.chat.wait_request(up.UPDATE_PATH, timeout=FIRST_CHECK_DELAY - 1)
            self.assertLess(first.when - started, FIRST_CHECK_DELAY, "the first focus starts a check")

            # Away and back within 45 s: the focus gained starts no second check.
            shown = len(s.page.events("zephyn-gaming-throttle", sub=throttle))
            xdotool(s, "windowminimize", wid)
            harness.wait_for(lambda: s.x.active_window() != wid, 10, "the main window to lose the focus")
            s.page.wait_event("zephyn-gaming-throttle", count=shown + 1, sub=throttle)
            xdotool(s, "windowactivate", "--sync", wid)
            # GTK marks the window active while it handles the focus-in event, so a fresh
            # evaluation of the throttle telling "foreground" means the program had it.
            harness.wait_for(lambda: s.page.eval(
                "await window.__TRELLIS__.core.invoke('set_ui_idle', {idle: false}); "
                "return (await window.__TRELLIS__.core.invoke('get_gaming_throttle')).background") is False,
                10, "the program to see its main window focused again", interval=0.2)

            # The periodic check: 8 s after setup, so after the program started + 8 s.
            periodic = s.chat.wait_request(up.UPDATE_PATH, timeout=20,
                                           predicate=lambda r: r.when - started >= FIRST_CHECK_DELAY)
            before = [r for r in up.update_requests(s.chat) if r.when < periodic.when]
            self.assertEqual([r.path for r in before], [up.UPDATE_PATH],
                             "one check before the periodic one: the first focus alone")
            for req in (first, periodic):
                self.assertEqual(req.path, "/desktop/updates-trellis/linux/x86_64/1.6.0-zephyn.4")
                self.assertEqual(up.header(req, "Accept"), "application/json")
                self.assertEqual(up.header(req, "User-Agent"), up.USER_AGENT)
            self.assertEqual(s.chat.requests_to(up.LATEST_PATH), [], "the first endpoint answered")

            found = rec.wait(lambda records: [r for r in records if r["when"] >= periodic.when
                                              and r["name"] == "update-available"], 15,
                             "update-available after the periodic check")
            self.assertEqual(found[0]["payload"], {"version": "1.7.0"})
            self.assertEqual(self.update_available(s), {"version": "1.7.0"})

            # check_update through the page; the next background check is 600 s away and
            # the focus check is gated, so every request and event below is the command's.
            seen = rec.seq_now()
            nothing = [("desktop-update-progress", None), ("update-available", None)]
            cases = [
                # label, first endpoint, latest.json, outcome, requested, events, get_update_available
                ("404, then latest.json", up.status_route(404),
                 up.json_route(up.manifest("1.7.1", signature, platform_key=None)),
                 ("ok", {"version": "1.7.1"}), [up.UPDATE_PATH, up.LATEST_PATH],
                 [("update-available", {"version": "1.7.1"})], {"version": "1.7.1"}),
                ("no endpoint answers", up.status_route(500), up.status_route(404),
                 ("error", NO_RELEASE), [up.UPDATE_PATH, up.LATEST_PATH], [], {"version": "1.7.1"}),
                ("204 ends the check", up.status_route(204), up.json_route(up.manifest("1.9.0", signature)),
                 ("ok", None), [up.UPDATE_PATH], nothing, None),
                ("a release outranks its pre-release",
                 up.json_route(up.manifest("1.6.0", signature, platform_key="linux-x86_64-appimage")),
                 up.status_route(404), ("ok", {"version": "1.6.0"}), [up.UPDATE_PATH],
                 [("update-available", {"version": "1.6.0"})], {"version": "1.6.0"}),
                ("the running version", up.json_route(up.manifest(up.RUNNING_VERSION, signature)),
                 up.status_route(404), ("ok", None), [up.UPDATE_PATH], nothing, None),
            ]
            for label, first_route, latest_route, outcome, requested, events, available in cases:
                with self.subTest(label):
                    s.chat.routes[up.UPDATE_PATH] = first_route
                    s.chat.routes[up.LATEST_PATH] = latest_route
                    since = s.chat.request_count()
                    self.assertEqual(check_update(s), outcome)
                    self.assertEqual([r.path for r in up.update_requests(s.chat, since)], requested)
                    # A stray event of a case without events shows up as the next case's first.
                    if events:
                        got = rec.wait(lambda records: (lambda new: new if len(new) >= len(events) else None)(
                            [r for r in records if r["seq"] > seen]), 15, "the events of check_update")
                        self.assertEqual(events_of(got[:len(events)]), events)
                        seen += len(events)
                    self.assertEqual(self.update_available(s), available)
            self.assertEqual(s.page.eval("return await window.native.getDesktopUpdateProgress()"), None)
            self.assertEqual(s.page.eval("return await window.native.getDesktopUpdate()"), None)

    def test_updates_disabled(self):
        with Session(test=self, start=False) as s:  # ZEPHYN_CHAT_DISABLE_UPDATES=1
            s.chat.routes[up.UPDATE_PATH] = up.json_route(up.manifest("1.7.0", "unused"))
            s.chat.routes[up.LATEST_PATH] = up.json_route(up.manifest("1.7.0", "unused"))
            started = time.monotonic()
            s.proc = s.start_program()
            s.page.wait_ready()
            rec = up.EventRecorder(s)
            rec.install()
            s.main_window()

            self.assertEqual(check_update(s), ("ok", None))
            for command in ("install_desktop_update", "download_and_install_update", "quit_and_install"):
                with self.subTest(command):
                    with self.assertRaises(PageError) as caught:
                        s.page.eval("return await window.__TRELLIS__.core.invoke(%s)" % json.dumps(command))
                    self.assertEqual(caught.exception.text, "updates disabled")
            self.assertIsNone(self.update_available(s))

            # A check that never comes has no event to wait for: let the moment of the first
            # periodic check (8 s after setup, which came after the start) pass, with room.
            time.sleep(max(0.0, started + FIRST_CHECK_DELAY + 2.0 - time.monotonic()))
            self.assertIsNone(s.proc.poll())
            self.assertEqual(up.update_requests(s.chat), [], "no check reached the update server")
            self.assertEqual(rec.ordered(), [], "no update event reached the page")

    # -----------------------------------------------------------------------------------

    def wait_restarted_into(self, s, old, inode, logs, mark):
        """Waits for the instance that a restart of old starts; checks that it runs the file
        with inode and that it has set up and loaded the page; returns its pid."""
        new_pid = s.wait_new_program([old.pid], timeout=30)
        self.assertEqual(os.stat("/proc/%d/exe" % new_pid).st_ino, inode)
        names = harness.wait_for(lambda: [n for n in s.log_files() if n not in logs], 20,
                                 "a startup log of the new instance")
        s.wait_log_line(names[0], "setup: complete")
        s.page.wait_ready(after=mark)
        return new_pid

    def appimage_session(self, folder):
        apps = os.path.join(folder, "apps")
        os.mkdir(apps)
        path, data = up.make_appimage(harness.CONFIG["program"], apps)
        session = Session(test=self, program=path, env={"APPIMAGE": path}, updates=True)
        return session, apps, path, data

    def test_install_replaces_the_appimage_and_restarts_into_it(self):
        folder = self.temp_dir()
        session, apps, appimage, old_bytes = self.appimage_session(folder)
        package = up.new_package(old_bytes, "zephyn-e2e next release 1.7.0")
        signature = up.sign(package, folder)
        old_inode = os.stat(appimage).st_ino
        release = up.json_route(up.manifest("1.7.0", signature, platform_key="linux-x86_64-appimage"))
        armed = [float("inf")]

        def update_endpoint(handler, req):
            # Nothing new for the check of the first focus; the release once the test asks.
            status, ctype, body = release if req.when >= armed[0] else up.status_route(204)
            handler._reply(status, body, ctype)

        failures = []
        with session as s:
            rec = up.EventRecorder(s)
            s.chat.routes[up.UPDATE_PATH] = update_endpoint
            s.chat.routes[up.PACKAGE_PATH] = up.package_route(rec, package, failures)
            s.page.wait_ready()
            rec.install()
            logs = harness.wait_for(s.log_files, 20, "the first start's log")
            s.wait_log_line(logs[0], "setup: complete")
            s.chat.wait_request(up.UPDATE_PATH, timeout=FIRST_CHECK_DELAY - 1)  # the first focus's check
            mark = s.page.mark()
            old = s.proc

            armed[0] = time.monotonic()
            job = s.page.send("return await window.native.downloadAndInstallUpdate()")
            self.assertEqual(s.wait_exit(old, 30), RESTART_STATUS, "the old process ends with the restart code")
            self.assertEqual(failures, [])

            download = s.chat.requests_to(up.PACKAGE_PATH)
            self.assertEqual(len(download), 1)
            self.assertEqual(up.header(download[0], "Accept"), "application/octet-stream")
            self.assertEqual(up.header(download[0], "User-Agent"), up.USER_AGENT)

            # The file: the package's bytes, a new file put in place, its mode kept, and
            # nothing beside it.
            with open(appimage, "rb") as f:
                self.assertTrue(f.read() == package, "the AppImage holds the package's bytes")
            st = os.stat(appimage)
            self.assertNotEqual(st.st_ino, old_inode, "replaced by a new file, not rewritten in place")
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o754)
            self.assertEqual(os.listdir(apps), [os.path.basename(appimage)])

            # The program that comes back runs the new file.
            new_pid = self.wait_restarted_into(s, old, st.st_ino, logs, mark)
            self.assertEqual(s.page.eval("return (await window.__TRELLIS__.core.invoke('get_versions')).desktop"),
                             up.RUNNING_VERSION)
            self.assertIsNone(s.page.eval("return await window.native.getDesktopUpdate()"), "a new process")
            s.wait_viewable(new_pid)
            self.assertEqual(s.program_pids(), [new_pid], "exactly one instance after the restart")
            self.assertIsNone(s.chat.results.get(job), "the install command never answers")

            # What the old page was told, in its own order. The server held the download's
            # end back until the page had seen 99 %, so every progress event up to there is
            # in; the last chunk's events come right before the exit.
            records = [r for r in rec.ordered() if r["when"] >= armed[0]]
            downloads = [r for r in records if up.is_download(r)]
            for r in downloads:
                self.assertEqual(r["payload"]["version"], "1.7.0")
            percents = [r["payload"]["percent"] for r in downloads]
            self.assertEqual(percents, sorted(percents), "the percent never goes back")
            growing = [p for p in percents if p < 99.0]
            self.assertEqual(growing, sorted(set(growing)), "each chunk adds to the percent")
            for p in growing:
                got = p * len(package) / 100.0
                self.assertAlmostEqual(got, round(got), delta=1e-3, msg="%r %% is no byte count" % p)
            self.assertIn(25.0, percents, "the first quarter arrived alone")
            self.assertEqual(max(percents), 99.0, "a whole download shows 99.0, not 100.0")

            # The end: sent right before the exit, and the page is idle by then.
            last_growing = max(r["seq"] for r in downloads if r["payload"]["percent"] < 99.0)
            tail = [(r["name"], r["payload"]) for r in records
                    if r["seq"] > last_growing and not (up.is_download(r) and r["payload"]["percent"] == 99.0)]
            self.assertEqual(tail, [
                ("desktop-update-progress", {"status": "installing", "percent": 100.0, "version": "1.7.0"}),
                ("desktop-update-ready", {"version": "1.7.0"}),
                ("update-available", {"version": "1.7.0"}),
            ])
            s.screenshot("restarted")

    def test_restart_after_the_package_manager_replaced_the_program(self):
        folder = self.temp_dir()
        opt = os.path.join(folder, "opt")
        os.mkdir(opt)
        program, old_bytes = up.copy_program(harness.CONFIG["program"], opt, "zephyn-chat-shell", mode=0o755)
        new_bytes = up.new_package(old_bytes, "zephyn-e2e next release 1.7.0 from a deb")
        deb_file = up.make_deb(new_bytes, folder, "/opt/zephyn/zephyn-chat-shell")
        deb_name = os.path.basename(deb_file)
        with open(deb_file, "rb") as f:
            deb = f.read()
        deb_path = "/desktop/packages/" + deb_name
        release = up.json_route(up.manifest("1.7.0", up.sign(deb, folder, name=deb_name),
                                            url=harness.CHAT_ORIGIN + deb_path, platform_key="linux-x86_64-deb"))
        armed = [float("inf")]

        def update_endpoint(handler, req):
            status, ctype, body = release if req.when >= armed[0] else up.status_route(204)
            handler._reply(status, body, ctype)

        deb_info = subprocess.run(["dpkg-deb", "--info", deb_file], check=True, capture_output=True, text=True,
                                  timeout=60).stdout + "exit 0\n"
        self.assertIn("Package: zephyn-chat\n", deb_info)
        record = os.path.join(folder, "dpkg.args")
        info = os.path.join(folder, "dpkg.info")
        # Stand-ins for the package tools: dpkg knows the program's file, and dpkg -i records
        # what dpkg-deb reads in the file it is given, unpacks that real .deb and puts the
        # program in place as dpkg does, by renaming a new file over the running one.
        tools = {
            "dpkg-query": '#!/bin/sh\n[ "$1" = -S ] && [ "$2" = %(program)s ] && exit 0\nexit 1\n',
            "dpkg": '#!/bin/sh\nprintf "%%s\\n" "$@" > %(record)s\n[ "$1" = -i ] || exit 2\n'
                    '{ dpkg-deb --info "$2" 2>&1; echo "exit $?"; } > %(info)s\n'
                    'tmp=$(mktemp -d) || exit 1\ndpkg-deb -x "$2" "$tmp" || exit 1\n'
                    'cp "$tmp/opt/zephyn/zephyn-chat-shell" %(program)s.dpkg-new && chmod 755 %(program)s.dpkg-new'
                    ' && mv -f %(program)s.dpkg-new %(program)s\nrc=$?\nrm -rf "$tmp"\nexit $rc\n',
            "pkexec": '#!/bin/sh\nexec "$@"\n',
        }
        with Session(test=self, program=program, updates=True, start=False) as s:
            for name, text in tools.items():
                path = os.path.join(s.bin_dir, name)
                with open(path, "w") as f:
                    f.write(text % {"program": program, "record": record, "info": info})
                os.chmod(path, 0o755)
            s.chat.routes[up.UPDATE_PATH] = update_endpoint
            s.chat.routes[deb_path] = (200, "application/octet-stream", deb)
            s.proc = s.start_program()
            s.page.wait_ready()
            logs = harness.wait_for(s.log_files, 20, "the first start's log")
            s.wait_log_line(logs[0], "setup: complete")
            s.chat.wait_request(up.UPDATE_PATH, timeout=FIRST_CHECK_DELAY - 1)  # the first focus's check
            mark = s.page.mark()
            old = s.proc
            old_inode = os.stat(program).st_ino

            armed[0] = time.monotonic()
            job = s.page.send("return await window.native.downloadAndInstallUpdate()")
            self.assertEqual(s.wait_exit(old, 30), RESTART_STATUS, "the old process ends with the restart code")

            # dpkg read the package from the old process's sealed memory file, and dpkg-deb
            # read that as the package.
            with open(record) as f:
                args = f.read().split("\n")
            self.assertEqual(args[0], "-i")
            self.assertRegex(args[1], r"^/proc/%d/fd/[0-9]+$" % old.pid)
            with open(info) as f:
                self.assertEqual(f.read(), deb_info)
            st = os.stat(program)
            self.assertNotEqual(st.st_ino, old_inode, "renamed over the old file")
            with open(program, "rb") as f:
                self.assertTrue(f.read() == new_bytes, "the program holds the package's program")

            # Exactly one new instance, and it runs the new file.
            new_pid = self.wait_restarted_into(s, old, st.st_ino, logs, mark)
            s.wait_viewable(new_pid)
            self.assertEqual(s.program_pids(), [new_pid], "exactly one instance after the restart")
            self.assertIsNone(s.chat.results.get(job), "the install command never answers")

    def test_a_stuck_update_server_holds_one_check_not_the_commands(self):
        release = threading.Event()
        self.addCleanup(release.set)

        def trickle(handler, req):
            # Two bytes every half second: never stalled, never done.
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Connection", "close")
            handler.end_headers()
            deadline = time.monotonic() + 60
            while not release.wait(0.5) and time.monotonic() < deadline:
                handler.wfile.write(b"{ ")
                handler.wfile.flush()
            handler.close_connection = True

        with Session(test=self, updates=True, start=False) as s:
            s.chat.routes[up.UPDATE_PATH] = trickle
            s.proc = s.start_program()
            s.page.wait_ready()
            s.main_window()
            s.chat.wait_request(up.UPDATE_PATH, timeout=FIRST_CHECK_DELAY - 1)  # the first focus's check

            # Twenty checks asked for meanwhile join the one that hangs; the other commands
            # of the page still answer at once.
            s.page.eval("""
                window.__checks = [];
                for (let i = 0; i < 20; i++)
                  window.__checks.push(window.native.checkUpdate().then(v => ({answer: v}), e => ({error: String(e)})));
                return true;""")
            answers = s.page.eval("""
                const core = window.__TRELLIS__.core;
                return [await core.invoke('get_autostart'), await core.invoke('set_autostart', {value: true}),
                        await core.invoke('get_autostart'), await core.invoke('set_autostart', {value: false})];""")
            self.assertEqual(answers, [False, True, True, False])
            self.assertEqual(len(s.chat.requests_to(up.UPDATE_PATH)), 1, "one check reached the server")
            self.assertEqual(s.chat.requests_to(up.LATEST_PATH), [])

            # The server gives up: the one check fails, and every joined check_update says so.
            release.set()
            outcomes = s.page.eval("return await Promise.all(window.__checks)", timeout=30)
            self.assertEqual(outcomes, [{"error": NO_RELEASE}] * 20)
            self.assertIsNone(s.proc.poll())

    def test_install_refuses_a_bad_signature(self):
        folder = self.temp_dir()
        other_key = up.make_key_pair(folder)
        session, apps, appimage, old_bytes = self.appimage_session(folder)
        package = up.new_package(old_bytes, "zephyn-e2e release 1.7.0 that must not land")
        altered = bytearray(package)
        altered[-1] ^= 0x01  # the padding: still the same program, but not the signed bytes
        cases = [
            # label, bytes served, signed bytes, key, rejection
            ("another key", package, package, other_key, DIFFERENT_KEY),
            ("altered after signing", bytes(altered), package, up.TEST_KEY, VERIFICATION_FAILED),
        ]
        before = os.stat(appimage)
        with session as s:
            rec = up.EventRecorder(s)
            s.page.wait_ready()
            rec.install()
            s.main_window()
            for label, served, signed, key, rejection in cases:
                with self.subTest(label):
                    failures = []
                    s.chat.routes[up.UPDATE_PATH] = up.json_route(up.manifest("1.7.0", up.sign(signed, folder, key)))
                    s.chat.routes[up.PACKAGE_PATH] = up.package_route(rec, served, failures)
                    out = s.page.eval("""
                        const from = window.__updRec.seq;
                        try {
                          await window.native.downloadAndInstallUpdate();
                          return {answered: true};
                        } catch (e) {
                          return {error: String(e), from: from, at: window.__updRec.seq};
                        }""", timeout=30)
                    self.assertEqual(out.get("error"), rejection, out)
                    self.assertEqual(failures, [])
                    # The "installing" event had reached the page before the rejection.
                    records = rec.wait_complete(out["at"])
                    mine = [r for r in records if out["from"] < r["seq"] <= out["at"]
                            and r["name"] != "update-available"]
                    self.assertTrue(mine, "progress events before the rejection")
                    self.assertEqual(mine[-1]["payload"], {"status": "installing", "percent": 100.0,
                                                           "version": "1.7.0"})
                    self.assertTrue(all(r["payload"]["status"] == "download" for r in mine[:-1]))
                    self.assertNotIn("desktop-update-ready", [r["name"] for r in rec.ordered()])

                    after = os.stat(appimage)
                    self.assertEqual((after.st_ino, after.st_mtime_ns, stat.S_IMODE(after.st_mode)),
                                     (before.st_ino, before.st_mtime_ns, 0o754))
                    with open(appimage, "rb") as f:
                        self.assertTrue(f.read() == old_bytes, "the AppImage is unchanged")
                    self.assertEqual(os.listdir(apps), [os.path.basename(appimage)])

                    self.assertIsNone(s.proc.poll(), "the program keeps running")
                    self.assertEqual(s.program_pids(), [s.proc.pid])
                    self.assertIsNone(s.page.eval("return await window.native.getDesktopUpdate()"))
                    self.assertIsNone(s.page.eval("return await window.native.getDesktopUpdateProgress()"))
                    self.assertEqual(self.update_available(s), {"version": "1.7.0"})


if __name__ == "__main__":
    harness.main()
