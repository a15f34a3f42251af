# ctest-cost: 6
"""The installed layout: `cmake --install BUILD --prefix P` puts the programs
in P/bin, their man pages (gzip -9n) in P/share/man/man1 and the documents in
P/share/doc/vexal-korvane, as the README says; the README's recipes run with
the installed binary and `man` reads the installed page. The Debian package
holds the same tree under /usr (CPack installs it the same way).

BUILD is $VK_BUILD_DIR, else the directory of $VK_BIN."""
import email.utils
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN  # noqa: E402

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.abspath(os.environ.get("VK_BUILD_DIR") or os.path.dirname(BIN))
DOCS = {"README.md": "README.md", "formats.md": "docs/formats.md", "NEWS.md": "NEWS.md",
        "copyright": "packaging/copyright"}


def release():
    """(version, date): the version of project() in CMakeLists.txt and the
    date of its entry in NEWS.md, read here independently of the build."""
    with open(os.path.join(TOP, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"^project\(vexal-korvane VERSION (\S+)", f.read(), re.M).group(1)
    with open(os.path.join(TOP, "NEWS.md"), encoding="utf-8") as f:
        date = re.search(r"^## %s \((\d{4}-\d\d-\d\d)\)$" % re.escape(version), f.read(),
                         re.M).group(1)
    return version, date


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="vk-install-")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       capture_output=True, timeout=120)
        cls.bin = os.path.join(cls.prefix, "bin")
        cls.man1 = os.path.join(cls.prefix, "share", "man", "man1")
        cls.doc = os.path.join(cls.prefix, "share", "doc", "vexal-korvane")
        cls.version, cls.date = release()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def mode(self, path):
        return stat.S_IMODE(os.lstat(path).st_mode)

    def gzip_9n(self, path):
        """The content of a file compressed as gzip -9n does it: no name, no
        time stamp, the maximum-compression flag."""
        with open(path, "rb") as f:
            head = f.read(10)
        self.assertEqual(head[:4], b"\x1f\x8b\x08\x00", path)  # no name, no other fields
        self.assertEqual(head[4:8], b"\0\0\0\0", path)  # no time stamp
        self.assertEqual(head[8], 2, path)  # maximum compression
        with gzip.open(path, "rb") as f:
            return f.read()

    def test_the_tree_holds_programs_pages_and_documents(self):
        self.assertEqual(sorted(os.listdir(self.prefix)), ["bin", "share"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.prefix, "share"))), ["doc", "man"])
        programs = sorted(os.listdir(self.bin))
        self.assertIn("vexal-korvane", programs)
        for p in programs:
            path = os.path.join(self.bin, p)
            self.assertEqual(self.mode(path), 0o755, p)
            with open(path, "rb") as f:
                self.assertEqual(f.read(4), b"\x7fELF", p)
        # One page for every program, and no other.
        self.assertEqual(sorted(os.listdir(self.man1)), sorted(p + ".1.gz" for p in programs))
        self.assertEqual(sorted(os.listdir(self.doc)),
                         sorted(list(DOCS) + ["changelog.gz", "rules"]))
        # The example rules files, byte for byte, and nothing else there.
        rules = os.path.join(self.doc, "rules")
        self.assertEqual(self.mode(rules), 0o755)
        self.assertEqual(sorted(os.listdir(rules)), ["build-confined.rules", "dpkg-install.rules"])
        for name in os.listdir(rules):
            self.assertEqual(self.mode(os.path.join(rules, name)), 0o644, name)
            with open(os.path.join(rules, name), "rb") as a, \
                    open(os.path.join(TOP, "packaging", "rules", name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        for name, source in DOCS.items():
            path = os.path.join(self.doc, name)
            self.assertEqual(self.mode(path), 0o644, name)
            with open(path, "rb") as a, open(os.path.join(TOP, source), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_man_pages_carry_the_version_and_date(self):
        for page in os.listdir(self.man1):
            path = os.path.join(self.man1, page)
            self.assertEqual(self.mode(path), 0o644, page)
            text = self.gzip_9n(path).decode()
            with open(os.path.join(BUILD, "man", page[:-3]), encoding="utf-8") as f:
                self.assertEqual(text, f.read(), page)
            title = re.search(r"^\.TH (.*)$", text, re.M).group(1)
            self.assertRegex(title, r'^\S+ 1 "%s" "vexal-korvane %s"' % (self.date, self.version))
            self.assertNotIn("@VK_", text)

    def test_man_reads_the_installed_pages(self):
        for prog in ("vexal-korvane", "vexal-korvane-report"):
            with self.subTest(prog):
                page = os.path.join(self.man1, prog + ".1.gz")
                env = dict(os.environ, MANWIDTH="80",
                           MANPATH=os.path.join(self.prefix, "share", "man"), LC_ALL="C.UTF-8")
                r = subprocess.run(["man", "-w", prog], env=env, capture_output=True, timeout=60)
                self.assertEqual(r.stdout.decode().strip(), page)
                # What lintian runs: no warning at all.
                r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                                   env=env, capture_output=True, timeout=60)
                self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
                r = subprocess.run(["man", "-P", "cat", "-l", page], env=env, capture_output=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = [l.split() for l in r.stdout.decode().splitlines() if l.strip()]
                title = prog.upper() + "(1)"
                self.assertEqual(lines[0], [title, "User", "Commands", title])
                self.assertEqual(lines[-1], ["vexal-korvane", self.version, self.date, title])

    def test_report_prints_the_release_version(self):
        r = subprocess.run([os.path.join(self.bin, "vexal-korvane-report"), "--version"],
                           capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, b"vexal-korvane-report %s\n" % self.version.encode()))

    def test_changelog_is_a_debian_changelog_of_the_release(self):
        text = self.gzip_9n(os.path.join(self.doc, "changelog.gz")).decode()
        self.assertEqual(self.mode(os.path.join(self.doc, "changelog.gz")), 0o644)
        first = text.split("\n", 1)[0]
        self.assertEqual(first, "vexal-korvane (%s) unstable; urgency=medium" % self.version)
        trailer = re.search(r"^ -- (.+ <.+>)  (.+)$", text, re.M)
        when = email.utils.parsedate_to_datetime(trailer.group(2))
        self.assertEqual(when.date().isoformat(), self.date)
        # The day of the week agrees with the date.
        self.assertEqual(trailer.group(2)[:3], when.strftime("%a"))
        if shutil.which("dpkg-parsechangelog"):
            r = subprocess.run(["dpkg-parsechangelog", "-l", "-", "-S", "Version"],
                               input=text.encode(), capture_output=True, timeout=60)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, self.version.encode() + b"\n",
                                                                  b""))

    def test_copyright_names_the_project_and_no_licence(self):
        with open(os.path.join(self.doc, "copyright"), encoding="utf-8") as f:
            text = f.read()
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        fields = [dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", p, re.M)) for p in paragraphs]
        self.assertEqual(fields[0]["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(fields[0]["Upstream-Name"], "vexal-korvane")
        files = [f for f in fields if "Files" in f]
        self.assertEqual([f["Files"] for f in files], ["*"])
        self.assertTrue(files[0]["Copyright"])
        self.assertNotRegex(text, r"(?i)\b(GPL|LGPL|MIT|BSD|Apache|MPL|ISC|Expat|Artistic|"
                                  r"public domain|CC-BY|CC0|Unlicense|WTFPL|Zlib)\b")

    def test_readme_recipes_run_with_the_installed_binary(self):
        env = dict(os.environ, VK_BIN=os.path.join(self.bin, "vexal-korvane"))
        r = subprocess.run([sys.executable, os.path.join(TOP, "tests", "test_recipes.py")],
                           env=env, capture_output=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertRegex(r.stderr.decode(), r"\nOK\n$")


if __name__ == "__main__":
    unittest.main()
