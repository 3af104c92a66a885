"""End-to-end harness: the built program in a real window on a private display and a
private session bus, with https stand-ins for the chat origin.

    with Session() as s:                       # display, WM, bus, stand-ins, the program
        s.page.wait_ready()
        s.page.eval("return await window.__TRELLIS__.core.invoke('get_versions')")

Everything a Session starts is stopped by its PID when it ends, and the test fails if any
process of the session is still there afterwards. Every wait is bounded and waits for a
condition (a file, a message from the page, a process end, an X11 property)."""

import argparse
import collections
import errno
import json
import os
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from x11 import X11

HERE = os.path.dirname(os.path.abspath(__file__))
WEB_DIR = os.path.join(HERE, "web")

CHAT_HOST = "127.0.0.1"
# The test program's chat port (ZEPHYN_TEST_CHAT_HOST in CMakeLists.txt): below the
# kernel's ephemeral port range, so no client socket or test server on an ephemeral port
# can ever be holding it.
CHAT_PORT = 30443
CHAT_ORIGIN = "https://%s:%d" % (CHAT_HOST, CHAT_PORT)
IDENTIFIER = "app.zephyn.desktop"
WINDOW_TITLE = "Zephyn Chat"

# Filled from the command line by main(); Session takes its defaults from here.
CONFIG = {"program": None, "cert_dir": None, "artefacts": None}

# The settings record as the program writes it by default (key order as in the file).
DEFAULT_CONFIG = collections.OrderedDict([
    ("firstLaunch", True),
    ("customFrame", True),
    ("minimiseToTray", True),
    ("startMinimisedToTray", False),
    ("spellchecker", True),
    ("hardwareAcceleration", True),
    ("gamingMode", True),
    ("lastLaunchedDesktopVersion", ""),
    ("windowState", collections.OrderedDict([("x", 0), ("y", 0), ("width", 0), ("height", 0), ("isMaximised", False)])),
])

STOP_GRACE = 5.0       # seconds a stopped process gets before SIGKILL
LEFTOVER_GRACE = 10.0  # seconds children (WebKit's processes) get to follow their parent


class WaitTimeout(AssertionError):
    """A bounded wait ran out; an assertion error, so the test fails rather than errors."""


class PageError(Exception):
    """The page's snippet rejected or threw. kind: "string" (a rejection with a text, as
    core.invoke's), "error" (an Error object, text "Name: message") or "value"."""

    def __init__(self, text, kind="string"):
        super().__init__(text)
        self.text = text
        self.kind = kind


def loads(text):
    """json.loads that keeps the members' order."""
    return json.loads(text, object_pairs_hook=collections.OrderedDict)


def wait_for(predicate, timeout, what, interval=0.05):
    """Checks predicate until it returns something truthy, which is returned; raises
    WaitTimeout after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise WaitTimeout("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


# ---------------------------------------------------------------------------------------
# The https stand-in

Request = collections.namedtuple("Request", "method path query headers body when")


class StandIn:
    """A threaded https server on 127.0.0.1 serving the test web client ("/"), the
    other-origin frame ("/frame", "/frame-runner.js") and the job protocol of the page:

      POST /__hello?conn=C   a newly loaded document announces itself; it becomes current
      GET  /__next?conn=C    long poll: 200 {id, code} | 204 nothing yet | 410 not current
      POST /__result?conn=C  {id, ok, json} or {id, ok: false, kind, error}
      POST /__event?conn=C   {name, sub, payload (JSON text)}

    Every request is recorded (method, path, query, headers, body)."""

    POLL_HOLD = 10.0

    def __init__(self, port, cert, key, name="chat"):
        self.name = name
        self.cond = threading.Condition()
        self.requests = []
        self.hellos = []        # dicts: conn, href, trellis, native, desktopConfig
        self.current = None     # the conn id of the newest document
        self.jobs = collections.deque()
        self.results = {}
        self.events = []        # (conn, name, subscription, payload text)
        self.closing = False
        self.routes = {}        # extra GET routes: path -> (status, content type, body bytes)
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body=b"", ctype="application/json", headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if body:
                    self.wfile.write(body)
                self.wfile.flush()

            def _record(self, body):
                url = urllib.parse.urlsplit(self.path)
                req = Request(self.command, url.path, urllib.parse.parse_qs(url.query, keep_blank_values=True),
                              dict(self.headers.items()), body, time.monotonic())
                with standin.cond:
                    standin.requests.append(req)
                    standin.cond.notify_all()
                return req

            def do_GET(self):
                req = self._record(b"")
                try:
                    standin._get(self, req)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = self._record(body)
                try:
                    standin._post(self, req)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        try:
            self.server = Server((CHAT_HOST, port), Handler)
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                raise RuntimeError("the %s stand-in's port %s:%d is taken (another end-to-end run at the same "
                                   "time, or a server left behind by one)" % (name, CHAT_HOST, port)) from e
            raise
        # The handshake happens on the handler's thread, so one slow client blocks no other.
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        self.origin = "https://%s:%d" % (CHAT_HOST, self.port)
        self.thread = threading.Thread(target=self.server.serve_forever, name="standin-" + name, daemon=True)
        self.thread.start()

    # ---- serving

    def _static(self, handler, name, ctype):
        with open(os.path.join(WEB_DIR, name), "rb") as f:
            handler._reply(200, f.read(), ctype)

    def _get(self, handler, req):
        if req.path == "/":
            return self._static(handler, "client.html", "text/html; charset=utf-8")
        if req.path == "/client.js":
            return self._static(handler, "client.js", "text/javascript; charset=utf-8")
        if req.path == "/frame":
            return self._static(handler, "frame.html", "text/html; charset=utf-8")
        if req.path == "/frame-runner.js":
            return self._static(handler, "frame-runner.js", "text/javascript; charset=utf-8")
        if req.path == "/__next":
            return self._next(handler, req.query.get("conn", [""])[0])
        if req.path in self.routes:
            route = self.routes[req.path]
            if callable(route):
                return route(handler, req)
            status, ctype, body = route
            return handler._reply(status, body, ctype)
        handler._reply(404, b"not found", "text/plain")

    def _post(self, handler, req):
        conn = req.query.get("conn", [""])[0]
        try:
            data = loads(req.body.decode("utf-8")) if req.body else {}
        except ValueError:
            return handler._reply(400, b"bad json", "text/plain")
        if req.path == "/__hello":
            with self.cond:
                hello = dict(data)
                hello["conn"] = conn
                self.hellos.append(hello)
                self.current = conn
                self.cond.notify_all()
            return handler._reply(200, b"{}")
        if req.path == "/__result":
            with self.cond:
                self.results[data.get("id")] = data
                self.cond.notify_all()
            return handler._reply(200, b"{}")
        if req.path == "/__event":
            with self.cond:
                self.events.append((conn, data.get("name"), data.get("sub"), data.get("payload")))
                self.cond.notify_all()
            return handler._reply(200, b"{}")
        handler._reply(404, b"not found", "text/plain")

    def _next(self, handler, conn):
        deadline = time.monotonic() + self.POLL_HOLD
        job = None
        with self.cond:
            while True:
                if self.closing or conn != self.current:
                    break
                if self.jobs:
                    job = self.jobs.popleft()
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            gone = self.closing or conn != self.current
        if job is None:
            return handler._reply(410 if gone else 204)
        body = json.dumps({"id": job[0], "code": job[1]}).encode()
        try:
            handler._reply(200, body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            # The document went away under the poll: the next one gets the job.
            with self.cond:
                self.jobs.appendleft(job)
                self.cond.notify_all()
            raise

    # ---- harness side

    def wait(self, predicate, timeout, what):
        """Waits on the stand-in's own condition (new requests, hellos, results, events)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise WaitTimeout("timed out after %.1fs waiting for %s" % (timeout, what))
                self.cond.wait(left)

    def requests_to(self, path):
        with self.cond:
            return [r for r in self.requests if r.path == path]

    def wait_request(self, path, timeout=15, since=0, predicate=None):
        """The first request to path recorded at index >= since (and matching predicate)."""
        def find():
            for r in self.requests[since:]:
                if r.path == path and (predicate is None or predicate(r)):
                    return r
            return None
        return self.wait(find, timeout, "a request to %s on the %s stand-in" % (path, self.name))

    def request_count(self):
        with self.cond:
            return len(self.requests)

    def close(self):
        with self.cond:
            self.closing = True
            self.cond.notify_all()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


class Page:
    """The test web client as the harness drives it."""

    def __init__(self, standin, other=None):
        self.standin = standin
        self.other = other
        self._ids = iter(range(1, 1 << 60))
        self._lock = threading.Lock()

    # ---- connections

    def mark(self):
        """A marker for wait_ready(after=...): the number of documents that said hello."""
        with self.standin.cond:
            return len(self.standin.hellos)

    def wait_ready(self, timeout=30, after=0):
        """Waits until a document (the (after+1)-th or later) has connected; returns its
        hello (href, and the typeof of __TRELLIS__, native and desktopConfig at load)."""
        s = self.standin
        return s.wait(lambda: s.hellos[-1] if len(s.hellos) > after else None, timeout,
                      "the test web client to connect")

    def hellos(self):
        with self.standin.cond:
            return list(self.standin.hellos)

    # ---- snippets

    def send(self, code):
        """Queues a snippet without waiting; returns its id for result()."""
        with self._lock:
            job_id = next(self._ids)
        with self.standin.cond:
            self.standin.jobs.append((job_id, code))
            self.standin.cond.notify_all()
        return job_id

    def outcome(self, job_id, timeout=15):
        s = self.standin
        return s.wait(lambda: s.results.get(job_id), timeout, "the page's answer to snippet %d" % job_id)

    def result(self, job_id, timeout=15, raw=False):
        out = self.outcome(job_id, timeout)
        return self._unpack(out, raw)

    @staticmethod
    def _unpack(out, raw=False):
        if not out.get("ok"):
            raise PageError(out.get("error"), out.get("kind", "string"))
        text = out.get("json")
        if raw:
            return text
        return None if text is None else loads(text)

    def _run(self, code, timeout, raw):
        job_id = self.send(code)
        try:
            return self.result(job_id, timeout, raw)
        except WaitTimeout:
            # A snippet no document took must not run later in a new one.
            with self.standin.cond:
                self.standin.jobs = collections.deque(j for j in self.standin.jobs if j[0] != job_id)
            raise

    def eval(self, code, timeout=15):
        """Runs code as the body of an async function in the page; returns its value
        (through JSON, members in order) or raises PageError with the rejection's text."""
        return self._run(code, timeout, raw=False)

    def eval_raw(self, code, timeout=15):
        """Like eval, but returns the JSON text of the value as the page wrote it."""
        return self._run(code, timeout, raw=True)

    def frame_eval(self, code, kind="sandboxed", timeout=15, raw=False):
        """Runs code in a frame of another origin inside the test client: kind
        "sandboxed" (a sandboxed srcdoc frame) or "data" (a data: frame), both of an
        opaque origin, or "other" (the second stand-in's page, Session(other_origin=True)).
        The frame's own outcome comes back as from eval."""
        if kind == "other":
            if self.other is None:
                raise RuntimeError("the session has no second stand-in (Session(other_origin=True))")
            kind = self.other.origin
        out = self.eval("return await window.__h4.frameEval(%s, %s)" % (json.dumps(kind), json.dumps(code)), timeout)
        return self._unpack(out, raw)

    def frame_info(self, kind="sandboxed", timeout=15):
        """What the frame reported when it loaded: origin, href, typeof __TRELLIS__."""
        if kind == "other":
            kind = self.other.origin
        return self.eval("return await window.__h4.frame(%s)" % json.dumps(kind), timeout)

    def invoke_raw(self, cmd, args=None, timeout=15):
        """Calls a command through core.invoke and returns (HTTP status, answer text as the
        shell sent it, whether core.invoke resolved)."""
        call = "window.__h4.invokeRaw(%s%s)" % (json.dumps(cmd), "" if args is None else ", " + json.dumps(args))
        out = self.eval("return await " + call, timeout)
        return out["status"], out["text"], out["resolved"]

    # ---- events

    def listen(self, name, timeout=15):
        """Subscribes the current document to event name through __TRELLIS__.event.listen;
        returns the subscription's id. Payloads arrive at the stand-in (events())."""
        return self.eval("return await window.__h4.listen(%s)" % json.dumps(name), timeout)

    def unlisten(self, sub, timeout=15):
        """Calls the unsubscribe function that event.listen gave for subscription sub."""
        return self.eval("return await window.__h4.unlisten(%d)" % sub, timeout)

    def _matching(self, name, sub):
        return [p for (_, n, sb, p) in self.standin.events if n == name and (sub is None or sb == sub)]

    def events(self, name, sub=None, raw=False):
        """The payloads of event name received so far (of one subscription, or all), as
        values (members in order) or, with raw, as the JSON text the page wrote."""
        with self.standin.cond:
            texts = self._matching(name, sub)
        return texts if raw else [loads(t) for t in texts]

    def wait_event(self, name, count=1, sub=None, timeout=15, raw=False):
        """Waits until at least count payloads of event name have arrived; returns them."""
        self.standin.wait(lambda: len(self._matching(name, sub)) >= count, timeout,
                          "%d '%s' event(s) in the page" % (count, name))
        return self.events(name, sub, raw)


# ---------------------------------------------------------------------------------------
# Processes of the session

def _read_line_from_fd(fd, timeout, what):
    """Reads one line that a child writes on a pipe (Xvfb -displayfd, dbus --print-address)."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise WaitTimeout("timed out after %.1fs waiting for %s" % (timeout, what))
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise RuntimeError("%s: the pipe closed before a line came" % what)
        data += chunk
    return data.split(b"\n", 1)[0].decode().strip()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <!-- A private session bus that activates nothing: no <servicedir>, so no accessibility
       or other daemon is started behind the test's back. -->
  <type>session</type>
  <listen>unix:path=%(socket)s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    %(policy)s
  </policy>
</busconfig>
"""

# Stand-ins for the desktop's launchers: they record what the program asked to open
# instead of starting a browser or a file manager.
LAUNCHER_SCRIPT = """#!/bin/sh
printf '%%s' "$(basename "$0")" >> "%(log)s"
for a in "$@"; do printf '\\t%%s' "$a" >> "%(log)s"; done
printf '\\n' >> "%(log)s"
exit 0
"""
LAUNCHERS = ("xdg-open", "gio", "gnome-open", "kde-open")


def _proc_environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return None


def _proc_exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def _proc_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def _is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


class Session:
    """One private desktop and one program start.

    settings:      a dict of settings members written as desktop-config.json before the
                   start (merged over DEFAULT_CONFIG); None writes no file (a first start)
    env:           extra environment variables for the program
    updates:       False (default) sets ZEPHYN_CHAT_DISABLE_UPDATES=1
    other_origin:  also start a second stand-in on a free port (s.other, s.page.frame_eval)
    chat:          False starts no stand-in for the chat origin (for a program built for
                   another origin; s.page is then of no use)
    start:         False starts everything but the program (call s.start_program())
    bus_policy:    extra rules for the session bus's default policy (XML elements)
    """

    def __init__(self, program=None, cert_dir=None, artefacts=None, *, settings=None, env=None, updates=False,
                 other_origin=False, chat=True, start=True, name=None, test=None, bus_policy=""):
        self.program = os.path.realpath(program or CONFIG["program"])
        self.want_chat = chat
        if chat:
            cert_dir = cert_dir or CONFIG["cert_dir"]
            self.cert = os.path.join(cert_dir, "cert.pem")
            self.key = os.path.join(cert_dir, "key.pem")
        if test is not None and name is None:
            name = test.id().split(".", 1)[-1]
        self.name = name or "session"
        base = artefacts or CONFIG["artefacts"] or tempfile.gettempdir()
        self.artefacts = os.path.join(base, self.name.replace("/", "_"))
        self.settings = settings
        self.extra_env = dict(env or {})
        if not updates:
            self.extra_env.setdefault("ZEPHYN_CHAT_DISABLE_UPDATES", "1")
        self.want_other = other_origin
        self.want_start = start
        self.bus_policy = bus_policy
        self._children = []     # (what, Popen) in start order
        self._programs = []     # Popen of every program start
        self._program_logs = []  # (output file, where this start's output begins)
        self._shots = 0
        self.chat = self.other = None
        self.proc = None

    # ---- lifecycle

    def __enter__(self):
        try:
            self._start_all()
        except BaseException:
            self._stop_all(raise_leftovers=False)
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            try:
                self.screenshot("failure", settle=False)
            except Exception:
                pass
        self._stop_all(raise_leftovers=exc_type is None)
        return False

    def _start_all(self):
        os.makedirs(self.artefacts, exist_ok=True)
        self.home = tempfile.mkdtemp(prefix="zephyn-e2e-")
        self.xdg = {
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
        }
        for path in self.xdg.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
            os.chmod(path, 0o700)
        self.data_dir = os.path.join(self.xdg["XDG_DATA_HOME"], IDENTIFIER)
        self.logs_dir = os.path.join(self.data_dir, "logs")
        self.config_path = os.path.join(self.data_dir, "desktop-config.json")
        self.launch_log = os.path.join(self.home, "launched.log")
        self.bin_dir = os.path.join(self.home, "bin")
        os.makedirs(self.bin_dir)
        for name in LAUNCHERS:
            path = os.path.join(self.bin_dir, name)
            with open(path, "w") as f:
                f.write(LAUNCHER_SCRIPT % {"log": self.launch_log})
            os.chmod(path, 0o755)
        self.base_env = {
            "HOME": self.home,
            "PATH": self.bin_dir + ":/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GTK_OVERLAY_SCROLLING": "0",
        }
        self.base_env.update(self.xdg)

        self._start_display()
        self._start_wm()
        self._start_bus()
        if self.want_chat:
            self.chat = StandIn(CHAT_PORT, self.cert, self.key, "chat")
        if self.want_other:
            self.other = StandIn(0, self.cert, self.key, "other")
        self.page = Page(self.chat, self.other)

        if self.settings is not None:
            self.write_settings(self.settings)
        if self.want_start:
            self.proc = self.start_program()

    def _spawn(self, what, argv, env, cwd=None, **kw):
        out = open(os.path.join(self.artefacts, "%s.log" % what), "ab")
        try:
            p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                 cwd=cwd or self.home, **kw)
        finally:
            out.close()
        self._children.append((what, p))
        return p

    def _start_display(self):
        r, w = os.pipe()
        try:
            # Only the abstract socket, which belongs to the network namespace: in a file's
            # own namespace its display is out of every other file's reach.
            self._spawn("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                 "-nolisten", "unix", "-noreset"], self.base_env, pass_fds=(w,))
            os.close(w)
            w = None
            number = _read_line_from_fd(r, 20, "Xvfb to report its display number")
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        self.display = ":" + number
        self.base_env["DISPLAY"] = self.display
        self.x = X11(self.display)

    def _start_wm(self):
        self._spawn("openbox", ["openbox", "--sm-disable"], self.base_env)
        wait_for(self.x.wm_running, 20, "openbox to manage the display")

    def _start_bus(self):
        socket_path = os.path.join(self.xdg["XDG_RUNTIME_DIR"], "bus")
        conf = os.path.join(self.home, "session-bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG % {"socket": socket_path, "policy": self.bus_policy})
        r, w = os.pipe()
        try:
            self._spawn("dbus", ["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile",
                                 "--print-address=%d" % w], self.base_env, pass_fds=(w,))
            os.close(w)
            w = None
            self.bus_address = _read_line_from_fd(r, 20, "dbus-daemon to print its address")
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        self.base_env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address

    def program_env(self, extra=None):
        env = dict(self.base_env)
        env.update(self.extra_env)
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def start_program(self, env=None, args=(), cwd=None, wrapper=()):
        """Starts (another) instance of the program in this session (in cwd, default HOME;
        args may be bytes; wrapper: a command line that ends by exec'ing the program,
        which is appended) and returns its Popen. Its output goes to program-N.log
        (program_output(N))."""
        n = len(self._programs) + 1
        log = os.path.join(self.artefacts, "program-%d.log" % n)
        # The artefacts of earlier runs stay; this start's output begins here.
        self._program_logs.append((log, os.path.getsize(log) if os.path.exists(log) else 0))
        p = self._spawn("program-%d" % n, list(wrapper) + [self.program] + list(args), self.program_env(env), cwd=cwd)
        self._programs.append(p)
        return p

    def program_output(self, n=1):
        """What the n-th program start of this session wrote on its standard output and
        error, as bytes."""
        path, offset = self._program_logs[n - 1]
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read()

    def wait_exit(self, proc, timeout=20):
        """Waits for a started process to end; returns its exit status."""
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise WaitTimeout("timed out after %.1fs waiting for pid %d to end" % (timeout, proc.pid))

    def wait_pid_gone(self, pid, timeout=20):
        """Waits for a process that is not our child (a restarted instance) to end."""
        wait_for(lambda: not os.path.exists("/proc/%d" % pid) or _is_zombie(pid), timeout,
                 "pid %d to end" % pid)

    # ---- what the session holds

    def session_pids(self):
        """Every live process whose environment carries this session's HOME."""
        marker = ("HOME=" + self.home).encode()
        found = []
        me = os.getpid()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid == me:
                continue
            env = _proc_environ(pid)
            if env and marker in env and not _is_zombie(pid):
                found.append(pid)
        return sorted(found)

    def program_pids(self):
        """The live instances of the program in this session (including ones the program
        started itself, such as a restart)."""
        return [p for p in self.session_pids() if _proc_exe(p) == self.program]

    def wait_new_program(self, known, timeout=30):
        """Waits for an instance of the program whose pid is not in known; returns its pid."""
        known = set(known)
        found = wait_for(lambda: [p for p in self.program_pids() if p not in known], timeout,
                         "a new instance of the program")
        return found[0]

    def log_files(self):
        try:
            return sorted(n for n in os.listdir(self.logs_dir) if n.startswith("startup-") and n.endswith(".log"))
        except FileNotFoundError:
            return []

    def read_log(self, name):
        with open(os.path.join(self.logs_dir, name), encoding="utf-8") as f:
            return f.read()

    def wait_log_line(self, name, text, timeout=20):
        """Waits until the startup log name holds a line ending with text; returns the log."""
        def ready():
            try:
                content = self.read_log(name)
            except FileNotFoundError:
                return None
            return content if any(l.endswith(text) for l in content.splitlines()) else None
        return wait_for(ready, timeout, "'%s' in %s" % (text, name))

    def write_settings(self, members):
        os.makedirs(self.data_dir, exist_ok=True)
        record = collections.OrderedDict(DEFAULT_CONFIG)
        record["firstLaunch"] = False
        record.update(members)
        with open(self.config_path, "w") as f:
            json.dump({"config": record}, f, indent=2)

    def read_settings(self):
        with open(self.config_path, encoding="utf-8") as f:
            return loads(f.read())

    def launched(self):
        """The launcher calls the program made: lists of [launcher, arg...]."""
        try:
            with open(self.launch_log) as f:
                return [line.rstrip("\n").split("\t") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    # ---- the desktop side

    def main_window(self, pid=None, timeout=20):
        """Waits until the window manager manages the program's main window (it is in
        _NET_CLIENT_LIST, so it was mapped); returns its X id."""
        pid = pid or self.proc.pid
        return wait_for(lambda: self.x.managed_window(pid, WINDOW_TITLE), timeout,
                        "the main window of pid %d managed on %s" % (pid, self.display))

    def wait_viewable(self, pid=None, timeout=20):
        """Waits until the program's main window is mapped and viewable; returns its id."""
        pid = pid or self.proc.pid
        return wait_for(lambda: next((w for w in self.x.titled_windows(pid, WINDOW_TITLE) if self.x.is_viewable(w)),
                                     None), timeout, "a viewable main window of pid %d" % pid)

    def viewable_windows(self, pid=None):
        """The program's windows titled as the main window that are viewable now."""
        pid = pid or self.proc.pid
        return [w for w in self.x.titled_windows(pid, WINDOW_TITLE) if self.x.is_viewable(w)]

    def screenshot(self, label, settle=True):
        """Saves a picture of the whole display in the artefacts folder. With settle, a
        connected page first gets two frames to paint (skipped if it cannot)."""
        if settle and self.chat is not None and self.page.hellos() and self.program_pids():
            try:
                self.page.eval("await Promise.race([new Promise(r => requestAnimationFrame(() => "
                               "requestAnimationFrame(r))), new Promise(r => setTimeout(r, 500))])", timeout=3)
            except (WaitTimeout, PageError):
                pass
        self._shots += 1
        path = os.path.join(self.artefacts, "%02d-%s.png" % (self._shots, label))
        return self.x.screenshot(path)

    # ---- the end

    def _stop(self, proc):
        if proc.poll() is not None:
            return
        try:
            proc.send_signal(signal.SIGTERM)
            proc.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(STOP_GRACE)
        except ProcessLookupError:
            pass

    def _stop_pid(self, pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + STOP_GRACE
        while time.monotonic() < deadline:
            if not os.path.exists("/proc/%d" % pid) or _is_zombie(pid):
                return
            time.sleep(0.05)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def _stop_all(self, raise_leftovers):
        problems = []
        home = getattr(self, "home", None)
        # The program first (ours, then instances it started itself), then the desktop.
        for p in self._programs:
            self._stop(p)
        if home:
            for pid in self.program_pids():
                self._stop_pid(pid)
        for standin in (self.chat, self.other):
            if standin is not None:
                try:
                    standin.close()
                except Exception as e:  # noqa: BLE001 - keep stopping the rest
                    problems.append("stand-in %s: %s" % (standin.name, e))
        for what, p in reversed(self._children):
            if p not in self._programs:
                self._stop(p)
        if home:
            # WebKit's processes end when their parent's connection closes.
            try:
                wait_for(lambda: not self.session_pids(), LEFTOVER_GRACE, "the session's processes to end")
            except WaitTimeout:
                left = self.session_pids()
                problems.append("processes left behind: " +
                                "; ".join("%d %s" % (pid, _proc_cmdline(pid)) for pid in left))
                for pid in left:
                    self._stop_pid(pid)
            shutil.rmtree(home, ignore_errors=True)
        if problems and raise_leftovers:
            raise AssertionError("session %s: %s" % (self.name, "; ".join(problems)))


# ---------------------------------------------------------------------------------------
# Running a test file

def main():
    parser = argparse.ArgumentParser(description="Zephyn Chat end-to-end tests")
    parser.add_argument("--program", required=True, help="path of the built zephyn-chat-shell")
    parser.add_argument("--cert-dir", required=True, help="folder with the stand-in's cert.pem and key.pem")
    parser.add_argument("--artefacts", default=None, help="folder for logs and screenshots")
    args, rest = parser.parse_known_args()
    CONFIG["program"] = args.program
    CONFIG["cert_dir"] = args.cert_dir
    CONFIG["artefacts"] = args.artefacts or os.path.join(tempfile.gettempdir(), "zephyn-e2e-artefacts")
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest)
