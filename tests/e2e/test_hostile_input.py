"""Bad input against the real program: messages a hostile page or frame can send on the
command channel (deep nesting, floods without the key, lone surrogates), broken and
foreign files in its folders, and a start whose plugin cannot be initialised. The
program must survive, stay within its memory, answer every message that carries the key
and touch nothing outside its own files."""

import json
import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import Session

# Page-side helpers, put before each snippet. The key is readable by any frame: the page
# API writes it into the message it hands to JSON.stringify.
HELPERS = r"""
const commandKey = () => {
  const stringify = JSON.stringify;
  let key = null;
  JSON.stringify = function (v) {
    if (v && typeof v === "object" && typeof v.key === "string") key = v.key;
    return stringify.apply(this, arguments);
  };
  try { window.__TRELLIS__.core.invoke("get_versions").catch(() => {}); } finally { JSON.stringify = stringify; }
  return key;
};
const post = (body) => fetch("trellis://localhost/ipc", {method: "POST", body: body,
                                                          headers: {"Content-Type": "text/plain"}, cache: "no-store"})
  .then(r => r.text().then(t => ({answered: true, status: r.status, text: t})),
        e => ({answered: false, error: String(e)}));
const deep = (d) => "[".repeat(d) + "]".repeat(d);
"""

TOO_DEEP = "invalid message: JSON nested deeper than 128 levels"
VERSIONS = '{"chrome":"webview","desktop":"1.6.0-zephyn.4","electron":"trellis","node":"","trellis":"1.0.0"}'
MIB = 1024 * 1024


def message_body_js(kind, depth):
    """JS expression: the body of a keyed message whose arguments nest depth arrays deep."""
    if kind == "invoke":
        return '\'{"key":\' + JSON.stringify(key) + \',"cmd":"set_desktop_config","args":{"patch":\' + deep(%d) + \'}}\'' % depth
    return ('\'{"key":\' + JSON.stringify(key) + \',"cmd":"plugin:event|emit","args":{"event":"deep-test",'
            '"payload":\' + deep(%d) + \'}}\'' % depth)


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for pid %d" % pid)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def folder_texts(folder):
    texts = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name)) as f:
            texts[name] = f.read()
    return texts


def default_record():
    record = harness.loads(json.dumps(harness.DEFAULT_CONFIG))
    record["firstLaunch"] = False
    return record


class ChannelInputTest(unittest.TestCase):
    DEPTHS = [100, 129, 10000, 300000]

    def test_deep_messages_from_the_chat_page_and_a_data_frame(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            sub = s.page.listen("deep-test")
            record = s.page.eval_raw("return await window.__TRELLIS__.core.invoke('get_desktop_config')")
            s.page.frame_info("data")
            delivered = 0
            for sender in ("chat page", "data frame"):
                for kind in ("invoke", "emit"):
                    for depth in self.DEPTHS:
                        with self.subTest(sender=sender, kind=kind, depth=depth):
                            code = HELPERS + "const key = commandKey(); return await post(%s);" % (
                                message_body_js(kind, depth))
                            if sender == "chat page":
                                out = s.page.eval(code, timeout=30)
                            else:
                                out = s.page.frame_eval(code, kind="data", timeout=30)
                            self.assertIsNone(s.proc.poll(), "the program survives")
                            # The chat page's next call is answered.
                            self.assertEqual(s.page.invoke_raw("get_versions")[:2], (200, VERSIONS))
                            if sender == "data frame":
                                # Not an origin that may call: whatever the shell did, the
                                # frame sees a network failure, never an answer.
                                self.assertFalse(out["answered"], out)
                                continue
                            self.assertTrue(out["answered"], out)
                            if depth > 128:
                                self.assertEqual((out["status"], out["text"]), (400, TOO_DEEP))
                            elif kind == "invoke":
                                # An array patch changes nothing: the record comes back.
                                self.assertEqual((out["status"], out["text"]), (200, record))
                            else:
                                self.assertEqual((out["status"], out["text"]), (200, "null"))
                                delivered += 1
                                got = s.page.wait_event("deep-test", count=delivered, sub=sub, raw=True)
                                self.assertEqual(got[-1], "[" * depth + "]" * depth, "the payload as it was sent")
            self.assertEqual(len(s.page.events("deep-test", sub=sub)), delivered, "no deeper payload was sent on")

    def test_message_size_and_the_place_of_the_key(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            cases = [
                # label, the body (JS expression), expected outcome
                ("key first, 1 MiB of arguments",
                 '\'{"key":\' + JSON.stringify(key) + \',"cmd":"get_versions","args":{"pad":"\' + "x".repeat(1 << 20) + \'"}}\'',
                 {"answered": True, "status": 200, "text": VERSIONS}),
                ("key after 100 KiB",
                 '\'{"pad":"\' + "x".repeat(100 << 10) + \'","key":\' + JSON.stringify(key) + \',"cmd":"get_versions"}\'',
                 {"answered": True, "status": 400, "text": "invalid message: the key comes after the first 64 KiB"}),
                ("17 MiB, key first", '\'{"key":\' + JSON.stringify(key) + \',"cmd":"get_versions","args":{"pad":"\' + '
                 '"x".repeat(17 << 20) + \'"}}\'',
                 {"answered": True, "status": 400, "text": "invalid message: longer than 16 MiB"}),
                # Without the key it is refused unread, as a failed load.
                ("17 MiB without the key", '\'{"cmd":"get_versions","pad":"\' + "x".repeat(17 << 20) + \'"}\'',
                 None),
            ]
            for label, body, expected in cases:
                with self.subTest(label):
                    out = s.page.eval(HELPERS + "const key = commandKey(); return await post(%s);" % body, timeout=30)
                    if expected is None:
                        self.assertFalse(out["answered"], out)
                    else:
                        self.assertEqual(out, expected)
            self.assertEqual(s.page.invoke_raw("get_versions")[:2], (200, VERSIONS))

    MESSAGES = 400
    MESSAGE_MIB = 10
    GROWTH_LIMIT = 64 * MIB
    RUNAWAY = 512 * MIB

    def test_keyless_flood_from_a_data_frame_keeps_the_memory_bounded(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            s.page.frame_info("data")
            before = rss_bytes(s.proc.pid)
            # Each keyless message is followed by a keyed one: once that is back, the shell
            # has taken the message before it, whether or not that one ever settles.
            job = s.page.send("return await window.__h4.frameEval('data', %s)" % json.dumps(HELPERS + r"""
                const key = commandKey();
                const body = '{"cmd":"get_versions","pad":"' + "x".repeat(%d * 1024 * 1024) + '"}';
                const outcomes = [];
                for (let i = 0; i < %d; i++) {
                  const one = post(body);
                  outcomes.push(one);
                  const barrier = post('{"key":' + JSON.stringify(key) + ',"cmd":"get_versions"}');
                  await Promise.all([Promise.race([one, barrier]), barrier]);
                }
                const all = await Promise.race([Promise.all(outcomes),
                                                new Promise(r => setTimeout(() => r(null), 20000))]);
                if (all === null) return "not all settled";
                return {answered: all.filter(o => o.answered).length, failed: all.filter(o => !o.answered).length};
            """ % (self.MESSAGE_MIB, self.MESSAGES)))

            peak = [before]

            def done_or_grown():
                now = rss_bytes(s.proc.pid)
                peak[0] = max(peak[0], now)
                # A message on its way is held a few times over; growth beyond that many
                # messages' worth means they are kept.
                if now - before >= self.RUNAWAY:
                    raise AssertionError("the UI process grew by %.0f MiB during the flood (from %.0f MiB)" %
                                         ((now - before) / MIB, before / MIB))
                with s.chat.cond:
                    return s.chat.results.get(job)

            outcome = harness.wait_for(done_or_grown, 280, "the flood to end", interval=0.2)
            out = harness.Page._unpack(harness.Page._unpack(outcome))
            self.assertEqual(out, {"answered": 0, "failed": self.MESSAGES},
                             "each keyless message ends as a failed load, never with an answer")
            after = rss_bytes(s.proc.pid)
            self.assertLess(after - before, self.GROWTH_LIMIT,
                            "UI process RSS %.0f MiB before, %.0f MiB after (peak %.0f MiB)" %
                            (before / MIB, after / MIB, peak[0] / MIB))
            self.assertEqual(s.page.invoke_raw("get_versions")[:2], (200, VERSIONS))

    def test_a_lone_surrogate_in_a_settings_patch_settles_and_the_cache_matches(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            sub = s.page.listen("config")
            out = s.page.eval(r"""
                const pageFetch = window.fetch;
                let settle;
                const settled = new Promise(r => { settle = r; });
                window.fetch = function (resource, init) {
                  const p = pageFetch.apply(this, arguments);
                  if (resource === "trellis://localhost/ipc" && String(init && init.body).includes('"set_desktop_config"'))
                    p.then(r => r.clone().text().then(t => settle({status: r.status, text: t})),
                           e => settle({failed: String(e)}));
                  return p;
                };
                try { window.desktopConfig.set({lastLaunchedDesktopVersion: "a\ud800"}); }
                finally { window.fetch = pageFetch; }
                return await Promise.race([settled, new Promise(r => setTimeout(() => r("pending"), 10000))]);
            """)
            self.assertNotEqual(out, "pending", "the call settles")
            expected = default_record()
            expected["lastLaunchedDesktopVersion"] = "a\ufffd"
            # Read leniently: the half character became U+FFFD and the change was kept.
            self.assertEqual(out, {"status": 200, "text": compact(expected)})
            event = s.page.wait_event("config", sub=sub)[-1]
            self.assertEqual(event["lastLaunchedDesktopVersion"], "a\ufffd")
            cached, shell = s.page.eval("return [JSON.stringify(window.desktopConfig.get()), "
                                        "JSON.stringify(await window.__TRELLIS__.core.invoke('get_desktop_config'))]")
            self.assertEqual(cached, shell, "the page's cache is what the shell holds")
            self.assertEqual(s.read_settings()["config"]["lastLaunchedDesktopVersion"], "a\ufffd")


class FilesTest(unittest.TestCase):
    def test_settings_file_with_json_then_nul_then_garbage_starts_on_the_defaults(self):
        with Session(test=self, start=False) as s:
            record = default_record()
            record["spellchecker"] = False
            record["lastLaunchedDesktopVersion"] = "1.5.0"
            os.makedirs(s.data_dir)
            with open(s.config_path, "wb") as f:
                f.write(json.dumps({"config": record}).encode() + b"\0garbage {\"config\": 1")
            s.proc = s.start_program()
            s.page.wait_ready()
            answer = s.page.eval_raw("return await window.__TRELLIS__.core.invoke('get_desktop_config')")
            self.assertEqual(answer, compact(default_record()))
            with open(s.config_path, "rb") as f:
                text = f.read()
            self.assertNotIn(b"\0", text, "the file was overwritten")
            self.assertEqual(json.loads(text), {"config": json.loads(compact(default_record()))})

    def test_a_logs_folder_that_is_a_link_is_never_followed(self):
        with Session(test=self, start=False) as s:
            elsewhere = os.path.join(s.home, "my-logs")
            os.makedirs(elsewhere)
            old = time.time() - 8 * 86400  # all older than seven days: pruning would take every one
            for i in range(25):
                path = os.path.join(elsewhere, "startup-2020-01-01T00-00-%02d.000Z.log" % i)
                with open(path, "w") as f:
                    f.write("someone else's log %d\n" % i)
                os.utime(path, (old, old))
            with open(os.path.join(elsewhere, "startup-mine.log"), "w") as f:
                f.write("the user's own file\n")
            os.utime(os.path.join(elsewhere, "startup-mine.log"), (old, old))
            before = folder_texts(elsewhere)
            os.makedirs(s.data_dir)
            os.symlink(elsewhere, s.logs_dir)

            proc = s.start_program()
            # Treated as a log folder that cannot be used: setup fails.
            self.assertEqual(s.wait_exit(proc, 30), 101)
            self.assertIn(b"Failed to setup app: Not a directory", s.program_output())
            self.assertEqual(folder_texts(elsewhere), before, "nothing in the linked folder was deleted or added")

    def test_stale_temporaries_are_removed_at_start_and_nothing_else(self):
        with Session(test=self, start=False) as s:
            s.write_settings({"spellchecker": False})
            autostart = os.path.join(s.xdg["XDG_CONFIG_HOME"], "autostart")
            apps = os.path.join(s.home, "Applications")
            os.makedirs(autostart)
            os.makedirs(apps)
            # The program runs from the AppImage's place, so APPIMAGE names the running file.
            appimage = os.path.join(apps, "Zephyn_Chat-x86_64.AppImage")
            shutil.copy2(s.program, appimage)
            with open(appimage, "rb") as f:
                installed = f.read()
            s.program = appimage
            stale = [os.path.join(s.data_dir, "desktop-config.json.Ab12Cd"),
                     os.path.join(autostart, "Zephyn Chat.desktop.Qw34Er"),
                     os.path.join(apps, ".Zephyn_Chat-x86_64.AppImage.update-Zx56Cv")]
            kept = [os.path.join(s.data_dir, "desktop-config.json.bak"),
                    os.path.join(s.data_dir, "desktop-config.json.Ab12Cd7"),
                    os.path.join(s.data_dir, "old-desktop-config.json.Ab12Cd"),
                    os.path.join(autostart, "Other.desktop.Qw34Er"),
                    os.path.join(apps, ".Zephyn_Chat-x86_64.AppImage.update-notes.txt"),
                    os.path.join(apps, ".Other.AppImage.update-Zx56Cv")]
            for path in stale + kept:
                with open(path, "wb") as f:
                    f.write(b"x" * 4096)
            # A link with a temporary's name: the link stays, and so does what it names.
            mine = os.path.join(s.home, "mine.txt")
            with open(mine, "w") as f:
                f.write("the user's own file")
            link = os.path.join(s.data_dir, "desktop-config.json.Li9kXy")
            os.symlink(mine, link)

            s.proc = s.start_program(env={"APPIMAGE": appimage})
            names = harness.wait_for(s.log_files, 20, "the startup log")
            s.wait_log_line(names[0], "setup: complete")
            for path in stale:
                self.assertFalse(os.path.lexists(path), "%s was removed" % path)
            for path in kept + [link, mine]:
                self.assertTrue(os.path.lexists(path), "%s stays" % path)
            with open(mine) as f:
                self.assertEqual(f.read(), "the user's own file")
            with open(appimage, "rb") as f:
                self.assertEqual(f.read(), installed)
            self.assertFalse(s.read_settings()["config"]["spellchecker"], "the settings were read")


FAILED_INIT_PREFIX = b"error while running Zephyn Chat (Trellis): failed to initialize plugin `"


def can_make_mount_namespaces():
    try:
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class FailedStartTest(unittest.TestCase):
    def assert_fatal_end(self, s, proc, plugin):
        status = s.wait_exit(proc, 30)
        output = s.program_output()
        self.assertEqual(status, 101, "the fatal status, not an abort: %r" % output[-400:])
        last = output.rstrip(b"\n").split(b"\n")[-1]
        self.assertTrue(last.startswith(FAILED_INIT_PREFIX + plugin.encode() + b"`: "), last)
        self.assertNotIn(b"terminate called", output)
        self.assertEqual(s.log_files(), [], "setup never ran")

    def test_single_instance_guard_that_cannot_own_its_name(self):
        deny = '<deny own="%s.SingleInstance"/>' % harness.IDENTIFIER
        with Session(test=self, start=False, bus_policy=deny) as s:
            self.assert_fatal_end(s, s.start_program(), "single-instance")

    @unittest.skipUnless(can_make_mount_namespaces(), "needs a mount namespace of its own (unshare --mount)")
    def test_autostart_manager_that_cannot_find_the_program(self):
        # Without /proc the running executable cannot be found; the guard before it is
        # already running its thread when the build fails.
        hide_proc = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs none /proc && exec "$0" "$@"']
        with Session(test=self, start=False) as s:
            self.assert_fatal_end(s, s.start_program(wrapper=hide_proc), "autostart")


if __name__ == "__main__":
    harness.main()
