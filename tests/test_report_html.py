# ctest-cost: 30
"""vexal-korvane-report --format html loaded in headless Chromium (over the
DevTools pipe): counts, rows, filters, the treemap's areas, and hostile
names that must stay text."""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import unittest

import cdp
from vkharness import TreeCase, read_manifest, raw_path
from test_report import REPORT, report

BROWSER = None


def setUpModule():
    global BROWSER
    if cdp.available():
        BROWSER = cdp.Browser()


def tearDownModule():
    if BROWSER:
        BROWSER.close()


VISIBLE = "Array.from(document.querySelectorAll('#rows tr')).filter(t => !t.hidden)"

HOSTILE = [
    b"<script>alert(1)</script>",        # a directory "<script>alert(1)<" and "script>" in it
    b'"><img src=x onerror=alert(2)>',
    b"</script>",
    b"x' onclick='alert(3)",
    b"<!-- ]]> &amp; &lt;",
    "line\u2028sep\u2029".encode(),
    b"bad\xff\xfe<b>bold</b>",
    b"tab\tnew\nline",
]


@unittest.skipUnless(cdp.available(), "no chromium")
class Page(TreeCase):
    def page(self, *extra):
        r = report("--workdir", self.out, "--format", "html", *extra)
        self.assertEqual(r.returncode, 1, r.stderr)
        path = os.path.join(self.tmp, "page.html")
        with open(path, "wb") as f:
            f.write(r.stdout)
        BROWSER.open(path)
        self.assertEqual(BROWSER.exceptions(), [])
        self.assertEqual(BROWSER.eval("document.body.dataset.ready"), "1")  # its script ran
        self.addCleanup(lambda: self.assertEqual(BROWSER.exceptions(), []))
        return r.stdout

    def visible(self):
        return BROWSER.eval(VISIBLE + ".length")

    def test_hostile_names_and_filters(self):
        for i in range(5):
            self.write(f"etc/conf{i}", b"x" * (10 + i))
        self.write("etc/old.name", b"moved content\n")
        self.write("var/gone", b"gone")
        self.begin("--hash")
        for i, n in enumerate(HOSTILE):
            self.write(b"new/" + n, b"y" * (100 * (i + 1)))
        self.write("etc/conf1", b"changed, longer")
        os.chmod(os.path.join(self.root, "etc/conf2"), 0o600)
        os.rename(os.path.join(self.root, "etc/old.name"), os.path.join(self.root, "etc/new.name"))
        os.unlink(os.path.join(self.root, "var/gone"))
        s = self.end("--hash").summary()
        html = self.page()

        # The policy: the page's own script and style by their digests, no
        # network, nothing inline otherwise.
        csp = re.search(rb'http-equiv="Content-Security-Policy" content="([^"]*)"', html).group(1)
        self.assertNotIn(b"unsafe", csp)
        self.assertIn(b"default-src 'none'", csp)
        scripts = re.findall(rb"<script>(.*?)</script>", html, re.S)
        self.assertEqual(len(scripts), 1)
        digest = base64.b64encode(hashlib.sha256(scripts[0]).digest())
        self.assertIn(b"script-src 'sha256-" + digest + b"'", csp)
        # Nothing of a name became markup or ran.
        self.assertEqual(BROWSER.eval("document.querySelectorAll('img,iframe,object,#rows b').length"), 0)
        self.assertEqual(BROWSER.eval("document.scripts.length"), 2)
        self.assertEqual(BROWSER.eval("document.title"), "vexal-korvane-report")
        self.assertEqual(BROWSER.dialogs(), [])
        self.assertEqual(BROWSER.eval(
            "Array.from(document.querySelectorAll('*')).filter(e => "
            "Array.from(e.attributes).some(a => a.name.startsWith('on'))).length"), 0)

        # The rows: one per line of the text form, each path shown as the
        # text form shows it.
        names = report("--workdir", self.out, "--name-only").stdout.decode().split("\n")[:-1]
        self.assertEqual(BROWSER.eval("Array.from(document.querySelectorAll('#rows .new'))"
                                      ".map(e => e.textContent)"), names)
        root = self.root
        for n in HOSTILE:
            if b"\n" in n or b"\t" in n or b"\xff" in n or b"\xe2\x80" in n:
                continue
            self.assertIn(root + "/new/" + n.decode(), names)
        self.assertIn(root + "/new/<script>alert(1)</script>", names)
        # Line separators and ill-formed UTF-8 in the quoted form, as text.
        self.assertIn('"' + root + '/new/line\\u2028sep\\u2029"', names)
        self.assertIn('"' + root + '/new/bad\\xff\\xfe<b>bold</b>"', names)
        self.assertEqual(BROWSER.eval("document.querySelectorAll('#rows .old').length"), 1)
        self.assertEqual(BROWSER.eval("document.querySelector('#rows .old').textContent"),
                         root + "/etc/old.name")

        # The counts: the end run's own.
        st = s["stats"]
        for k in ("added", "modified", "deleted"):
            self.assertEqual(BROWSER.eval(f"document.querySelector('#count-{k} b').textContent"),
                             str(st[k]), k)
        self.assertEqual(BROWSER.eval("document.querySelector('#count-properties b').textContent"), "1")
        self.assertEqual(BROWSER.eval("document.querySelector('#count-renamed b').textContent"), "1")

        # Filters: a kind off, a search, a directory of the treemap.
        kinds = BROWSER.eval("Array.from(document.querySelectorAll('#rows tr')).map(t => t.dataset.kind)")
        total = len(kinds)
        self.assertEqual(self.visible(), total)
        BROWSER.eval("document.querySelector('#kinds button[data-kind=A]').click()")
        self.assertEqual(self.visible(), total - kinds.count("A"))
        BROWSER.eval("document.querySelector('#kinds button[data-kind=A]').click()")
        BROWSER.eval("const s = document.getElementById('search'); s.value = 'script>';"
                     "s.dispatchEvent(new Event('input'))")
        self.assertEqual(self.visible(), sum("script>" in n for n in names))
        BROWSER.eval("const t = document.getElementById('search'); t.value = '';"
                     "t.dispatchEvent(new Event('input'))")

        # The treemap: one rectangle per directory written to, its area the
        # share of the bytes written there.
        want = {}
        for line in report("--workdir", self.out, "--format", "json").stdout.splitlines():
            j = json.loads(line)
            wrote = j["change"] in ("added", "modified") or (
                j["change"] == "renamed" and set(j.get("begin", {})) & {"t", "s", "m", "h"})
            if wrote and j["t"] == "f":
                p = base64.b64decode(j["pb"]) if "pb" in j else j["p"].encode()
                size = os.lstat(p).st_size
                d = os.path.dirname(p)
                want[d] = want.get(d, 0) + size
        rects = BROWSER.eval(
            "(() => { const d = JSON.parse(document.getElementById('vk-data').textContent).dirs;"
            "return Array.from(document.querySelectorAll('#map rect')).map(r => ["
            "d[+r.dataset.dir].n, +r.dataset.bytes, +r.getAttribute('width') * +r.getAttribute('height'),"
            "+r.dataset.dir]); })()")
        got = {n: b for n, b, _, _ in rects}
        self.assertEqual(sorted(got.values()), sorted(want.values()))
        for d, b in want.items():
            if b"\xff" in d:  # shown in the quoted form
                d = b'"' + d.replace(b"\xff\xfe", b"\\xff\\xfe") + b'"'
            self.assertEqual(got[d.decode()], b, d)
        all_bytes = sum(want.values())
        area = sum(a for _, _, a, _ in rects)
        self.assertAlmostEqual(area, 1000 * 420, delta=1)
        for n, b, a, _ in rects:
            self.assertAlmostEqual(a / area, b / all_bytes, delta=1e-6, msg=n)
        # A click on the rectangle of etc narrows the list to etc.
        etc = [d for n, _, _, d in rects if n == root + "/etc"][0]
        BROWSER.eval(f"document.querySelector('#map rect[data-dir=\"{etc}\"]')"
                     ".dispatchEvent(new MouseEvent('click'))")
        shown = BROWSER.eval(VISIBLE + ".map(t => t.querySelector('.new').textContent)")
        self.assertEqual(sorted(shown), sorted(n for n in names if os.path.dirname(n) == root + "/etc"))
        self.assertEqual(len(shown), 3)  # conf1, conf2 (properties), the rename
        BROWSER.eval("document.getElementById('all-dirs').click()")
        self.assertEqual(self.visible(), total)
        self.assertEqual(BROWSER.dialogs(), [])

    def test_script_throws_nothing(self):
        # The page's script runs to its end without an exception, as the
        # DevTools pipe reports them (Runtime.exceptionThrown); a throw in a
        # handler the page sets up is reported the same way.
        self.write("etc/a", b"a")
        self.begin()
        self.write("etc/a", b"changed")
        self.write("etc/b", b"new")
        self.end()
        self.page()
        self.assertEqual(BROWSER.exceptions(), [])
        BROWSER.eval("setTimeout(() => { throw new Error('thrown on purpose'); }, 0)")
        thrown = BROWSER.wait_event("Runtime.exceptionThrown")["params"]["exceptionDetails"]
        self.assertIn("thrown on purpose", thrown["exception"]["description"])

    def test_row_cap(self):
        self.write("keep", b"k")
        self.begin()
        for i in range(20005):
            self.write(f"many/d{i % 50:02}/f{i:05}", b"z")
        self.end()
        html = self.page()
        self.assertEqual(BROWSER.eval("document.querySelectorAll('#rows tr').length"), 20000)
        note = BROWSER.eval("document.getElementById('left-out').hidden ? '' : "
                            "document.getElementById('left-out').textContent")
        added = 20005 + 1 + 50
        self.assertIn(f"The list holds the first 20000 of {added} changes: {added - 20000} are left out.",
                      note)
        self.assertIn("vexal-korvane-report --format json " + self.out, note)
        # The directory view stays complete.
        self.assertEqual(BROWSER.eval("document.querySelectorAll('#map rect').length"), 50)
        self.assertEqual(BROWSER.eval("document.querySelector('#count-added b').textContent"), str(added))
        self.assertLess(len(html), 16 << 20)


class AllOfThem(TreeCase):
    """The command the page prints for everything it leaves out is pasted
    into a shell as it is: it runs nothing but the report, on the same two
    manifests, whatever their names."""

    def test_paths_are_shell_words(self):
        self.write("etc/a", b"a")
        self.begin()
        self.write("etc/a", b"changed")
        self.write("etc/b", b"new")
        self.end()
        manifests = [os.path.join(self.out, n).encode()
                     for n in ("begin-manifest.jsonl.gz", "end-manifest.jsonl.gz")]
        want = report("--format", "json", *manifests).stdout
        self.assertIn(b'"change":"added"', want)
        bindir = os.path.join(self.tmp, "bin")
        os.mkdir(bindir)
        os.symlink(REPORT, os.path.join(bindir, "vexal-korvane-report"))
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        cases = [  # (directory, begin manifest's name, end manifest's name)
            (b"run $(touch PWNED)", b"b", b"e"),
            (b"a b", b"begin manifest", b"end manifest"),
            (b"it's `touch PWNED` \\ \"$HOME\" *", b"b;touch PWNED", b"e|touch PWNED"),
            (b"tab\there", b"nl\nb", b"e"),
            (b"\x1b[2J\x1b[31mred", b"\x9bc1", "zw\u200b".encode()),
            (b"bad\xff\xfe", b"b\n", b"e\n\n"),
            (b"-dash", b"-b", b"-e"),
        ]
        for i, (d, b, e) in enumerate(cases):
            with self.subTest(dir=d):
                top = os.path.join(self.tmp.encode(), b"case%d" % i)
                os.makedirs(os.path.join(top, d))
                rel = [os.path.join(d, b), os.path.join(d, e)]
                for src, dst in zip(manifests, rel):
                    shutil.copyfile(src, os.path.join(top, dst))
                r = report("--format", "html", "--", *rel, cwd=top)
                self.assertEqual(r.returncode, 1, r.stderr)
                data = re.search(rb'<script type="application/json" id="vk-data">(.*?)</script>',
                                 r.stdout, re.S).group(1)
                again = json.loads(data)["again"]
                self.assertTrue(again.startswith("vexal-korvane-report --format json "), again)
                # Printable characters only, but for line feeds that end a
                # path, which stand in quotes.
                self.assertTrue(again.replace("\n' ", "").rstrip("\n'").isprintable(), again)
                run = subprocess.run(["sh", "-c", again.encode()], cwd=top, env=env,
                                     capture_output=True, timeout=60)
                created = [f for _, _, fs in os.walk(self.tmp.encode()) for f in fs
                           if b"PWNED" in f and b"touch" not in f]
                self.assertEqual(created, [])
                self.assertEqual((run.returncode, run.stderr), (1, b""), again)
                self.assertEqual(run.stdout, want, again)
                self.assertEqual(sorted(os.listdir(top)), sorted([d.split(b"/")[0]]))


if __name__ == "__main__":
    unittest.main()
