"""Helpers for the update end-to-end tests: the update server's routes on the chat
stand-in, release manifests, minisign signing with the test key (or a throwaway one), a
stand-in "AppImage" made from the built program, and a recorder of the update events as
the page receives them, in the page's own order."""

import base64
import json
import os
import shutil
import subprocess
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TEST_KEY = os.path.join(REPO, "tests", "keys", "updater-test.key")
TEST_PUB = os.path.join(REPO, "tests", "keys", "updater-test.pub")
SMALL_PACKAGES = os.path.join(REPO, "tests", "packages", "make-small-packages")

RUNNING_VERSION = "1.6.0-zephyn.4"
USER_AGENT = "trellis-plugin-updater/2.14.0"
UPDATE_PATH = "/desktop/updates-trellis/linux/x86_64/" + RUNNING_VERSION
LATEST_PATH = "/desktop/updates-trellis/latest.json"
UPDATE_PATHS = (UPDATE_PATH, LATEST_PATH)
PACKAGE_PATH = "/desktop/packages/ZephynChat-next.AppImage"
PACKAGE_URL = harness.CHAT_ORIGIN + PACKAGE_PATH

UPDATE_EVENTS = ("update-available", "desktop-update-progress", "desktop-update-ready")
RECORD_PATH = "/__update-event"


def header(req, name):
    """A request header by name, in any case (None when absent)."""
    for key, value in req.headers.items():
        if key.lower() == name.lower():
            return value
    return None


# ---------------------------------------------------------------------------------------
# The update server

def manifest(version, signature="", url=PACKAGE_URL, platform_key="linux-x86_64"):
    """A release manifest; platform_key None puts url and signature at the top level."""
    release = {"version": version, "notes": "Test release " + version, "pub_date": "2025-06-01T12:00:00Z"}
    entry = {"url": url, "signature": signature}
    if platform_key is None:
        release.update(entry)
    else:
        release["platforms"] = {platform_key: entry}
    return release


def json_route(release, status=200):
    return (status, "application/json", json.dumps(release).encode())


def status_route(status):
    return (status, "text/plain", b"" if status == 204 else b"nothing here")


def update_requests(standin, since=0):
    """The requests to the two update endpoints from index since on, in arrival order."""
    with standin.cond:
        return [r for r in standin.requests[since:] if r.path in UPDATE_PATHS]


# ---------------------------------------------------------------------------------------
# Signatures

def minisign(*args):
    subprocess.run(["minisign"] + list(args), check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=30)


def make_key_pair(folder):
    """A throwaway minisign key pair without a password; returns the secret key's path."""
    pub, key = os.path.join(folder, "other.pub"), os.path.join(folder, "other.key")
    minisign("-G", "-W", "-p", pub, "-s", key)
    return key


def sign(data, folder, key=TEST_KEY, version="1.7.0", name="ZephynChat-next.AppImage"):
    """The manifest's signature field for data: the base64 of the whole .minisig text,
    signed as a release is, with the version and the file's name in the trusted comment."""
    path = os.path.join(folder, "package-%d.bin" % time.monotonic_ns())
    with open(path, "wb") as f:
        f.write(data)
    minisign("-S", "-s", key, "-m", path, "-x", path + ".minisig", "-t", "version:%s file:%s" % (version, name))
    with open(path + ".minisig", "rb") as f:
        text = f.read()
    os.unlink(path)
    os.unlink(path + ".minisig")
    return base64.b64encode(text).decode()


# ---------------------------------------------------------------------------------------
# A stand-in AppImage

APPIMAGE_MAGIC = (8, b"AI\x02")  # the type-2 AppImage mark in the ELF header's padding


def copy_program(program, folder, name, mode=0o754, appimage=False):
    """Copies the built program (without its symbols, to keep the download small) to
    folder/name with mode, marked as an AppImage if asked (the kernel does not read those
    bytes, so it still runs); returns (path, its bytes)."""
    path = os.path.join(folder, name)
    strip = shutil.which("strip")
    if strip:
        subprocess.run([strip, "-o", path, program], check=True, timeout=60)
    else:
        shutil.copyfile(program, path)
    if appimage:
        with open(path, "r+b") as f:
            f.seek(APPIMAGE_MAGIC[0])
            f.write(APPIMAGE_MAGIC[1])
    os.chmod(path, mode)
    with open(path, "rb") as f:
        return path, f.read()


def make_appimage(program, folder, name="ZephynChat-1.6.0.AppImage", mode=0o754):
    """A stand-in AppImage: the built program marked as one."""
    return copy_program(program, folder, name, mode, appimage=True)


def make_deb(program_bytes, folder, install_path):
    """The .deb (version 1.7.0) that the project's package builder makes of a tree that
    holds program_bytes at install_path; returns its path."""
    program = os.path.join(folder, "next-program")
    with open(program, "wb") as f:
        f.write(program_bytes)
    made = subprocess.run([SMALL_PACKAGES, os.path.join(folder, "packages"), program, install_path],
                          check=True, capture_output=True, text=True, timeout=120).stdout.split()
    return made[0]


def new_package(appimage_bytes, marker):
    """The "next release": the same program with a marker appended (an ELF file runs with
    trailing bytes), padded to a multiple of four bytes so that a quarter is whole."""
    data = appimage_bytes + b"\n" + marker.encode() + b"\n"
    return data + b"\0" * (-len(data) % 4)


# ---------------------------------------------------------------------------------------
# The update events as the page sees them

RECORDER_JS = """
if (!window.__updRec) {
  const rec = window.__updRec = {seq: 0};
  await Promise.all(%(names)s.map(name => window.__TRELLIS__.event.listen(name, e => {
    const seq = ++rec.seq;
    const q = new URLSearchParams({seq: String(seq), name: name, payload: JSON.stringify(e.payload)});
    fetch(%(path)s + "?" + q.toString(), {cache: "no-store"}).catch(() => {});
  })));
}
return true;
"""


class EventRecorder:
    """Subscribes the current document to the update events; each payload is reported
    with its sequence number in the page, so the order is the page's, not the order in
    which the reports happen to reach the stand-in."""

    def __init__(self, session):
        self.s = session
        self.standin = session.chat
        self.records = []  # dicts: seq, name, payload, when (monotonic, at the stand-in)
        self.standin.routes[RECORD_PATH] = self._report

    def _report(self, handler, req):
        q = req.query
        record = {"seq": int(q["seq"][0]), "name": q["name"][0], "payload": harness.loads(q["payload"][0]),
                  "when": req.when}
        with self.standin.cond:
            self.records.append(record)
            self.standin.cond.notify_all()
        handler._reply(204)

    def install(self):
        self.s.page.eval(RECORDER_JS % {"names": json.dumps(list(UPDATE_EVENTS)), "path": json.dumps(RECORD_PATH)})

    def seq_now(self):
        """The page's event count so far (events dispatched in the page)."""
        return self.s.page.eval("return window.__updRec.seq")

    def ordered(self, after_seq=0):
        with self.standin.cond:
            return sorted((r for r in self.records if r["seq"] > after_seq), key=lambda r: r["seq"])

    def wait(self, predicate, timeout, what):
        """Waits until predicate(records in page order) is truthy; returns its value."""
        return self.standin.wait(lambda: predicate(self.ordered()), timeout, what)

    def wait_complete(self, upto_seq, timeout=15):
        """Waits until the reports of every event up to the page's seq upto_seq are in."""
        def complete(records):
            seqs = {r["seq"] for r in records}
            return all(n in seqs for n in range(1, upto_seq + 1)) or None
        self.wait(complete, timeout, "the reports of the page's first %d update events" % upto_seq)
        return self.ordered()


TAIL = 4  # bytes held back to the end: the last chunk


def package_route(recorder, data, failures):
    """Serves data with its Content-Length in three parts: the first quarter; once the
    page has been told of 25 %, all but the last TAIL bytes; once the page has been told of
    99 % (what every byte but those already makes), the rest. So the page has seen every
    progress event up to there before the download ends. Wait failures are appended to
    failures (the download then goes on, and the test's checks tell what happened)."""
    parts = [(len(data) // 4, 25.0), (len(data) - TAIL, 99.0), (len(data), None)]

    def serve(handler, req):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(data)))
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        sent = 0
        for end, percent in parts:
            handler.wfile.write(data[sent:end])
            handler.wfile.flush()
            sent = end
            if percent is None:
                break
            try:
                recorder.wait(lambda records: any(r["when"] >= req.when and is_download(r)
                                                  and r["payload"].get("percent", 0) >= percent for r in records),
                              15, "the page to be told of %.1f %% downloaded" % percent)
            except harness.WaitTimeout as e:
                failures.append(str(e))

    return serve


def is_download(record):
    payload = record["payload"]
    return (record["name"] == "desktop-update-progress" and isinstance(payload, dict)
            and payload.get("status") == "download")
