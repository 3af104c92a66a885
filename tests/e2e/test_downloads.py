"""Downloads in the real window, as one table of normal and hostile cases driven from the
test web client: every file lands in the download folder (~/Downloads here, where no XDG
folder is configured) under a free name, an existing file is never touched, a failed
download leaves nothing behind, a download that a document of another origin started is
refused where the engine tells so, and nothing is written into the home folder itself."""

import hashlib
import json
import os
import threading
import unittest

import harness
from harness import Session
import window_tray_support as support

OLD = b"the user's own file, not to be touched\n"


def attachment(name, body, hits):
    """A chat-origin route that answers with a file to save under name."""
    def route(handler, req):
        handler._reply(200, body, "application/octet-stream",
                       headers=[("Content-Disposition", 'attachment; filename="%s"' % name)])
        hits.set()
    return route


def broken(name, hits, size=1 << 20, sent=64 << 10):
    """A route that promises size bytes, sends part of them and drops the connection."""
    def route(handler, req):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
        handler.send_header("Content-Length", str(size))
        handler.end_headers()
        handler.wfile.write(b"x" * sent)
        handler.wfile.flush()
        handler.close_connection = True
        handler.connection.shutdown(2)
        hits.set()
    return route


def frame_iframe(path):
    return "const f = document.createElement('iframe'); f.src = %s; document.body.appendChild(f); return true" % \
        json.dumps(path)


def download_link(href, name):
    return ("const a = document.createElement('a'); a.href = %s; a.download = %s; document.body.appendChild(a); "
            "a.click(); a.remove(); return true" % (json.dumps(href), json.dumps(name)))


def in_page(code):
    return lambda s, wid: s.page.eval(code)


def in_frame(kind, code):
    return lambda s, wid: s.page.frame_eval(code, kind=kind)


def clicked_link(path):
    def act(s, wid):
        support.place_link(s.page, path)
        support.click(s.x, wid, support.LINK_X, support.LINK_Y)
    return act


class DownloadsTest(unittest.TestCase):
    def test_downloads_land_under_free_names_and_hostile_ones_are_refused(self):
        with Session(test=self) as s:
            s.page.wait_ready()
            wid = s.main_window()
            home = s.home
            folder = os.path.join(home, "Downloads")
            os.makedirs(folder)
            for path in (os.path.join(folder, "report.pdf"), os.path.join(home, "report.pdf"),
                         os.path.join(home, ".bashrc"), os.path.join(home, "bashrc")):
                with open(path, "wb") as f:
                    f.write(OLD)
            home_before = sorted(os.listdir(home))
            log = s.log_files()[-1]
            log_before = s.read_log(log)

            report = os.urandom(200 << 10)
            routes = {
                "/files/report": ("report.pdf", report),
                "/files/report-again": ("report.pdf", b"second copy"),
                "/files/dotted": ("../../.bashrc", b"not a shell start file"),
                "/files/secret": ("secret.txt", b"from a frame of another origin"),
                "/files/sandboxed": ("sandboxed.txt", b"from a sandboxed frame"),
            }
            hits = {}
            for path, (name, body) in routes.items():
                hits[path] = threading.Event()
                s.chat.routes[path] = attachment(name, body, hits[path])
            hits["/files/broken"] = threading.Event()
            s.chat.routes["/files/broken"] = broken("broken.bin", hits["/files/broken"])

            # label, what starts it, the route it asks for (None: none), the new files in the
            # download folder by name
            cases = [
                ("a link of the chat page, over an existing name", clicked_link("/files/report"), "/files/report",
                 {"report (1).pdf": report}),
                ("a frame of the chat origin, the same name again", in_page(frame_iframe("/files/report-again")),
                 "/files/report-again", {"report (2).pdf": b"second copy"}),
                ("a name with path parts and a leading dot", in_page(frame_iframe("/files/dotted")),
                 "/files/dotted", {"bashrc": b"not a shell start file"}),
                ("a download link of the chat page, a name with path parts",
                 in_page(download_link("data:text/plain,made%20here", "../.config/autostart/x.desktop")), None,
                 {"x.desktop": b"made here"}),
                ("a data: frame navigating to a file of the chat origin",
                 in_frame("data",
                          "location.href = %s; return true" % json.dumps(harness.CHAT_ORIGIN + "/files/secret")),
                 "/files/secret", {}),
                ("a sandboxed frame navigating to a file of the chat origin",
                 in_frame("sandboxed",
                          "location.href = %s; return true" % json.dumps(harness.CHAT_ORIGIN + "/files/sandboxed")),
                 "/files/sandboxed", {}),
                ("a sandboxed frame's download link", in_frame("sandboxed", download_link("data:,x", "sandbox.txt")),
                 None, {}),
                # Nothing tells who made a data: address; at worst it is saved under a free name.
                ("a data: frame's download link over an existing name",
                 in_frame("data", download_link("data:,from%20a%20data%20frame", "report.pdf")), None,
                 {"report (3).pdf": b"from a data frame"}),
                ("a download that breaks off", in_page(frame_iframe("/files/broken")), "/files/broken", {}),
            ]

            expected = {"report.pdf": OLD}
            for n, (label, act, route, saved) in enumerate(cases):
                with self.subTest(label):
                    act(s, wid)
                    if route:
                        self.assertTrue(hits[route].wait(15), "the page asked for " + route)
                    # An ordering mark: a download of the chat page started after this case's
                    # request was answered; once it has landed, the case's own would have too.
                    mark = "/files/mark-%d" % n
                    mark_body = b"mark %d" % n
                    s.chat.routes[mark] = attachment("mark-%d.txt" % n, mark_body, threading.Event())
                    s.page.eval(frame_iframe(mark))
                    expected.update(saved)
                    expected["mark-%d.txt" % n] = mark_body
                    harness.wait_for(lambda: any("mark-%d.txt" % n in os.listdir(d) for d in (folder, home)), 20,
                                     "the ordering mark's download to land")
                    own = {name: contents(home).get(name) for name in ("report.pdf", ".bashrc", "bashrc")}
                    self.assertEqual(own, {"report.pdf": OLD, ".bashrc": OLD, "bashrc": OLD}, "the user's files as they were")
                    self.assertEqual(sorted(os.listdir(home)), home_before, "nothing new in the home folder itself")
                    self.assertEqual(contents(folder), {k: summary(v) for k, v in expected.items()})
                    self.assertEqual(s.page.eval("return location.href"), harness.CHAT_ORIGIN + "/",
                                     "the chat page stays")

            self.assertEqual(s.read_log(log), log_before, "no startup log lines for downloads")

    def test_the_configured_download_folder_is_used_and_the_home_folder_never(self):
        # user-dirs.dirs as xdg-user-dirs writes it; "$HOME/" is how it switches a folder off.
        for configured, lands in [('"$HOME/Inbox"', "Inbox"), ('"$HOME/"', "Downloads")]:
            with self.subTest(configured), Session(test=self, start=False) as s:
                with open(os.path.join(s.xdg["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
                    f.write("XDG_DOWNLOAD_DIR=%s\n" % configured)
                s.proc = s.start_program()
                s.page.wait_ready()
                s.chat.routes["/files/a"] = attachment("a.txt", b"into the folder", threading.Event())
                s.page.eval(frame_iframe("/files/a"))
                target = os.path.join(s.home, lands, "a.txt")
                harness.wait_for(lambda: os.path.exists(target) or os.path.exists(os.path.join(s.home, "a.txt")), 20,
                                 "the download to land")
                self.assertEqual(contents(os.path.join(s.home, lands)), {"a.txt": b"into the folder"})
                self.assertFalse(os.path.exists(os.path.join(s.home, "a.txt")))


def contents(folder):
    """Every file of the folder (hidden ones included) with its bytes; a folder in it as the
    names it holds."""
    out = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            out[name] = "a folder: " + ", ".join(sorted(os.listdir(path)))
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = summary(f.read())
    return out


def summary(data):
    """Short contents as they are, long ones as their size and digest."""
    return data if len(data) <= 100 else "%d bytes, sha256 %s" % (len(data), hashlib.sha256(data).hexdigest())


if __name__ == "__main__":
    harness.main()
