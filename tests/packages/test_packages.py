"""The release packages of the production build, as a user's machine gets them: their
fields and files read back with dpkg-deb and rpm, the desktop entry and the metainfo
through the desktop's own validators, and the program of the unpacked deb started on a
private display until its setup completes. Nothing is installed into the machine's
package databases."""

import argparse
import configparser
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from harness import Session  # noqa: E402

ARGS = None
TOOL_TIMEOUT = 60
ICON_SIZES = (32, 128, 256)


def run(argv, check=True, **kw):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=TOOL_TIMEOUT, **kw)
    if check and done.returncode != 0:
        raise AssertionError("%s failed (%d): %s%s" % (" ".join(argv), done.returncode, done.stdout, done.stderr))
    return done


def manifest_values():
    """The values zephyn-package-info prints: key -> value, icon files as a list."""
    values = {"icon_file": []}
    for line in run([ARGS.info]).stdout.splitlines():
        key, _, value = line.partition("=")
        if key == "icon_file":
            values[key].append(value)
        else:
            values[key] = value
    return values


def control_fields(text):
    """The fields of a deb's control file (dpkg-deb --field output)."""
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    return fields


def depends_names(value):
    """The package names a Depends/Recommends value mentions (alternatives included)."""
    return {re.sub(r"[\s(:].*", "", alt.strip()) for dep in value.split(",") for alt in dep.split("|")}


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return dict(parser["Desktop Entry"])


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path + " is not a PNG"
    return struct.unpack(">II", head[16:24])


def needed_libraries(program):
    out = run(["readelf", "-d", program]).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def owner_package(soname):
    """The installed Debian package that holds the library with this soname, or None."""
    for line in run(["ldconfig", "-p"]).stdout.splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)$", line)
        if m and m.group(1) == soname and "x86-64" in m.group(2):
            # dpkg knows a file by the path its package ships, with /lib or /usr/lib.
            for path in (m.group(3), os.path.realpath(m.group(3))):
                found = run(["dpkg-query", "-S", path], check=False)
                if found.returncode == 0:
                    return found.stdout.split(":", 1)[0]
    return None


class ReleasePackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m = manifest_values()
        cls.deb = os.path.join(ARGS.dir, "zephyn-chat_%s_amd64.deb" % cls.m["package_version"])
        cls.rpm = os.path.join(ARGS.dir, "zephyn-chat-%s.x86_64.rpm" % cls.m["package_version"])
        for path in (cls.deb, cls.rpm):
            assert os.path.isfile(path), "no package at %s (make package)" % path
        cls.tmp = tempfile.TemporaryDirectory(prefix="zephyn-packages-")
        cls.root = os.path.join(cls.tmp.name, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])
        m = cls.m
        cls.entry_path = os.path.join(cls.root, "usr/share/applications", m["desktop_entry"])
        cls.metainfo_path = os.path.join(cls.root, "usr/share/metainfo", m["identifier"] + ".metainfo.xml")
        cls.program = os.path.join(cls.root, "usr/bin", m["program"])
        cls.files = sorted(["usr/bin/" + m["program"], "usr/share/applications/" + m["desktop_entry"],
                            "usr/share/metainfo/%s.metainfo.xml" % m["identifier"]] +
                           ["usr/share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, m["identifier"]) for n in ICON_SIZES])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_desktop_entry_is_the_badges_and_validates(self):
        # The badge is sent for the product name + ".desktop" (the manifest's entry name).
        self.assertEqual(self.m["desktop_entry"], self.m["name"] + ".desktop")
        done = run(["desktop-file-validate", self.entry_path], check=False)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""), "desktop-file-validate says nothing")
        self.assertEqual(desktop_entry(self.entry_path), {
            "Type": "Application",
            "Name": self.m["name"],
            "Exec": self.m["program"],  # no %U: the program takes no URLs
            "Icon": self.m["identifier"],
            "Terminal": "false",
            "Categories": "Network;InstantMessaging;Chat;",
            "StartupWMClass": self.m["program"],
        })

    def test_the_metainfo_validates_and_names_the_release(self):
        done = run(["appstreamcli", "validate", "--no-net", self.metainfo_path], check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout, r"(?m)^[EW]:", "no errors or warnings")
        c = ET.parse(self.metainfo_path).getroot()
        self.assertEqual(c.get("type"), "desktop-application")
        self.assertEqual(c.findtext("id"), self.m["identifier"])
        self.assertEqual(c.findtext("name"), self.m["name"])
        self.assertEqual(c.findtext("summary"), self.m["description"])
        self.assertEqual(c.findtext("description/p"), self.m["description"])
        launchable = c.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text), ("desktop-id", self.m["desktop_entry"]))
        releases = c.findall("releases/release")
        self.assertEqual([r.get("version") for r in releases], [self.m["version"]])
        self.assertRegex(releases[0].get("date"), r"^\d{4}-\d{2}-\d{2}$")
        self.assertIsNotNone(c.find("content_rating[@type='oars-1.1']"))
        self.assertEqual(c.findtext("project_license"), "LicenseRef-proprietary")

    def test_the_icons_are_made_at_their_sizes(self):
        for n in ICON_SIZES:
            path = os.path.join(self.root, "usr/share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, self.m["identifier"]))
            self.assertEqual(png_size(path), (n, n), path)
        # The manifest's icon files exist in the build, the @2x one at twice the size.
        icons = os.path.join(ARGS.dir, "icons")
        made = {"icons/32x32.png": 32, "icons/128x128.png": 128, "icons/128x128@2x.png": 256}
        self.assertEqual([f for f in self.m["icon_file"] if f.endswith(".png")], list(made))
        for name, n in made.items():
            self.assertEqual(png_size(os.path.join(icons, os.path.basename(name))), (n, n), name)

    def test_deb_fields_and_files(self):
        fields = control_fields(run(["dpkg-deb", "--field", self.deb]).stdout)
        self.assertEqual({k: fields.get(k) for k in ("Package", "Version", "Architecture", "Maintainer",
                                                        "Recommends", "Section", "Description")}, {
            "Package": "zephyn-chat",
            "Version": self.m["package_version"],
            "Architecture": "amd64",
            "Maintainer": self.m["authors"],
            "Recommends": "libayatana-appindicator3-1 | libappindicator3-1, libunity9",
            "Section": "net",
            "Description": self.m["description"],
        })
        # Every library the program links comes from a package it depends on.
        depends = depends_names(fields["Depends"])
        for soname in needed_libraries(self.program):
            owner = owner_package(soname)
            self.assertIsNotNone(owner, soname)
            self.assertIn(owner, depends, "%s (of %s) in Depends: %s" % (owner, soname, fields["Depends"]))
        # So does the library that the updater loads by name when it first fetches.
        self.assertNotIn("libcurl.so.4", needed_libraries(self.program))
        self.assertIn(owner_package("libcurl.so.4"), depends, fields["Depends"])
        # The libraries loaded at run time by name are recommended under their packages.
        recommended = depends_names(fields["Recommends"])
        for soname in ("libayatana-appindicator3.so.1", "libappindicator3.so.1", "libunity.so.9"):
            owner = owner_package(soname)
            if owner is not None:
                self.assertIn(owner, recommended, soname)

        info = run(["dpkg-deb", "--info", self.deb]).stdout
        self.assertIn("Package: zephyn-chat", info)
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout
        files = sorted(re.sub(r"^\./", "", line.split(None, 5)[5]) for line in listing.splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, self.files)
        for line in listing.splitlines():
            self.assertRegex(line, r"^\S+ root/root ", "owned by root")
        self.assertRegex(listing, r"(?m)^-rwxr-xr-x .* \./usr/bin/%s$" % re.escape(self.m["program"]))

    def test_rpm_fields_and_files_match_the_deb(self):
        info = run(["rpm", "-qpi", self.rpm]).stdout
        fields = {k.strip(): v.strip() for k, _, v in (l.partition(":") for l in info.splitlines()) if v}
        self.assertEqual({k: fields.get(k) for k in ("Name", "Version", "Release", "Architecture", "License",
                                                        "Summary", "Packager")}, {
            "Name": "zephyn-chat",
            "Version": self.m["package_version"],
            "Release": "1",
            "Architecture": "x86_64",
            "License": "LicenseRef-proprietary",
            "Summary": self.m["description"],
            "Packager": self.m["authors"],
        })
        listed = run(["rpm", "-qpl", self.rpm]).stdout.splitlines()
        self.assertEqual(listed, ["/" + f for f in self.files])

        # The same bytes and modes as the deb's files: rpmbuild changed nothing.
        out = run(["rpm", "-qp", "--qf", "[%{FILEDIGESTS} %{FILEMODES:octal} %{FILENAMES}\\n]", self.rpm]).stdout
        for line in out.splitlines():
            digest, mode, name = line.split(" ", 2)
            with open(os.path.join(self.root, name.lstrip("/")), "rb") as f:
                self.assertEqual(digest, hashlib.sha256(f.read()).hexdigest(), name)
            self.assertEqual(int(mode, 8) & 0o7777, os.stat(os.path.join(self.root, name.lstrip("/"))).st_mode & 0o7777,
                             name)

        requires = set(run(["rpm", "-qpR", self.rpm]).stdout.split())
        for soname in needed_libraries(self.program) + ["libcurl.so.4"]:
            self.assertIn(soname + "()(64bit)", requires)
        recommends = run(["rpm", "-qp", "--recommends", self.rpm]).stdout.splitlines()
        self.assertEqual(recommends, ["(libayatana-appindicator3.so.1()(64bit) or libappindicator3.so.1()(64bit))",
                                      "libunity.so.9()(64bit)"])
        # The program loads exactly these by name.
        with open(self.program, "rb") as f:
            program = f.read()
        for soname in re.findall(r"lib[\w.+-]+\.so\.\d+", " ".join(recommends)) + ["libcurl.so.4"]:
            self.assertIn(soname.encode() + b"\0", program, soname)
        for provide in run(["rpm", "-qp", "--provides", self.rpm]).stdout.split("\n"):
            self.assertEqual(provide.count("("), provide.count(")"), "a whole capability: %r" % provide)

    def test_the_unpacked_program_starts_and_its_window_matches_the_entry(self):
        self.assertTrue(os.access(self.program, os.X_OK))
        with Session(program=self.program, chat=False, test=self) as s:
            log = harness.wait_for(s.log_files, 30, "a startup log")[0]
            s.wait_log_line(log, "setup: complete", timeout=30)
            self.assertIn("appVersion=" + self.m["version"], s.read_log(log))
            window = s.main_window()
            # WM_CLASS is "instance", "class"; the entry names the instance, which is also
            # the app id GTK gives the window on Wayland.
            wm_class = re.findall(r'"([^"]*)"', s.x.prop(window, "WM_CLASS") or "")
            self.assertEqual(len(wm_class), 2, wm_class)
            self.assertEqual(desktop_entry(self.entry_path)["StartupWMClass"], wm_class[0])


class BuildPackagesTest(unittest.TestCase):
    """The package builder on a small tree, as the updater's tests use it."""

    def test_small_packages_are_real_and_nothing_is_installed(self):
        name = "zephyn-chat-packaging-probe"
        version = run([ARGS.info, "--map", "1.7.0-zephyn.1"]).stdout.strip()
        self.assertEqual(version, "1.7.0~zephyn.1")
        with tempfile.TemporaryDirectory(prefix="zephyn-small-package-") as tmp:
            tree = os.path.join(tmp, "tree", "usr", "share", name)
            os.makedirs(tree)
            with open(os.path.join(tree, "payload.txt"), "w") as f:
                f.write("payload\n")
            out = os.path.join(tmp, "out")
            made = run([ARGS.build_packages, "--root", os.path.join(tmp, "tree"), "--out", out, "--name", name,
                        "--version", version, "--summary", "A probe", "--maintainer", "Nobody <nobody@example.org>",
                        "--license", "CC0-1.0"]).stdout.split()
            deb = os.path.join(out, "%s_%s_amd64.deb" % (name, version))
            rpm = os.path.join(out, "%s-%s.x86_64.rpm" % (name, version))
            self.assertEqual(made, [deb, rpm])
            self.assertEqual(sorted(os.listdir(out)), sorted(os.path.basename(p) for p in made), "no work files left")
            with open(deb, "rb") as f:
                self.assertEqual(f.read(21), b"!<arch>\ndebian-binary")
            with open(rpm, "rb") as f:
                self.assertEqual(f.read(4), b"\xed\xab\xee\xdb")
            fields = control_fields(run(["dpkg-deb", "--field", deb]).stdout)
            self.assertEqual((fields["Package"], fields["Version"]), (name, version))
            self.assertNotIn("Depends", fields, "no ELF file, no library dependencies")
            self.assertEqual(run(["rpm", "-qp", "--qf", "%{NAME} %{VERSION}", rpm]).stdout, "%s %s" % (name, version))
            self.assertEqual(run(["rpm", "-qpl", rpm]).stdout.split(), ["/usr/share/%s/payload.txt" % name])
        self.assertNotEqual(run(["dpkg-query", "-W", name], check=False).returncode, 0, "not in dpkg's database")
        self.assertNotEqual(run(["rpm", "-q", name], check=False).returncode, 0, "not in rpm's database")

    def test_values_that_would_change_the_package_are_refused(self):
        with tempfile.TemporaryDirectory(prefix="zephyn-small-package-") as tmp:
            os.makedirs(os.path.join(tmp, "tree", "usr"))
            with open(os.path.join(tmp, "tree", "usr", "f"), "w") as f:
                f.write("x")
            base = [ARGS.build_packages, "--root", os.path.join(tmp, "tree"), "--out", os.path.join(tmp, "out"),
                    "--name", "probe", "--maintainer", "N <n@example.org>", "--license", "CC0-1.0"]
            for extra in (["--version", "1.0", "--summary", "two\nlines"],
                          ["--version", "1.0", "--summary", "%{expand:x}"],
                          ["--version", "1.0-1", "--summary", "s"],
                          ["--version", "1.0", "--summary", "s", "--rpm-recommends", "a\nRequires: b"],
                          ["--version", "1.0", "--summary", "s", "--needs-library", "libc.so.6\nRequires: b"],
                          ["--version", "1.0", "--summary", "s", "--needs-library", "libnowhere-at-all.so.1"]):
                with self.subTest(extra=extra):
                    done = run(base + extra, check=False)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn("build-packages:", done.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "out")), "nothing made")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description="Zephyn Chat release package checks")
    parser.add_argument("--dir", required=True, help="the production build folder that holds the packages")
    parser.add_argument("--info", required=True, help="the zephyn-package-info of that build")
    parser.add_argument("--build-packages", required=True, help="packaging/build-packages")
    parser.add_argument("--artefacts", default=None, help="folder for logs and screenshots")
    ARGS, rest = parser.parse_known_args()
    harness.CONFIG["artefacts"] = ARGS.artefacts or os.path.join(tempfile.gettempdir(), "zephyn-package-artefacts")
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
