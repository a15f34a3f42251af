# ctest-cost: 60
"""vexal-korvane-report --format html loaded in headless Chromium (over the
DevTools pipe): counts, rows, the directory tree, filters, keys, the
treemap's areas and labels at two window sizes, and hostile names that must
stay text."""
import base64
import datetime
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import time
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


VISIBLE = "Array.from(document.querySelectorAll('#rows tr'))"
# Opens every directory of the tree, then gives each as [names from the top
# down, {kind: count}, bytes written, bytes deleted, depth].
TREE = """(() => {
  for (;;) {
    const closed = Array.from(document.querySelectorAll('#tree .node[aria-expanded=false]'))
        .map(n => n.querySelector('.toggle')).filter(t => !t.disabled);
    const more = Array.from(document.querySelectorAll('#tree .more-kids'));
    if (closed.length + more.length === 0) break;
    closed.concat(more).forEach(b => b.click());
  }
  return Array.from(document.querySelectorAll('#tree .node')).map(n => {
    const names = [];
    for (let m = n; m && m.classList.contains('node'); m = m.parentElement.parentElement)
      names.unshift(m.querySelector('.name').textContent);
    const counts = {};
    n.querySelectorAll(':scope > .line .fig[data-kind]').forEach(f => counts[f.dataset.kind] = +f.dataset.n);
    const b = n.querySelector(':scope > .line .bytes');
    return [names, counts, +b.dataset.written, +b.dataset.deleted, names.length - 1];
  });
})()"""
# Each label of the map with the rectangle of its cell, as drawn.
LABELS = """Array.from(document.querySelectorAll('#map text')).map(t => {
  const r = document.querySelector('#map rect[data-dir="' + t.dataset.dir + '"]');
  const a = t.getBoundingClientRect(), b = r.getBoundingClientRect();
  return [t.textContent, [a.left, a.top, a.right, a.bottom], [b.left, b.top, b.right, b.bottom]];
})"""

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
        # In the tree and the map too: their names are text of their own
        # elements only.
        tree = BROWSER.eval(TREE)
        self.assertIn("<script>alert(1)<", [t[0][-1] for t in tree])
        self.assertIn('"bad\\xff\\xfe<b>bold<"', [t[0][-1] for t in tree])
        self.assertEqual(BROWSER.eval("Array.from(new Set(Array.from(document.querySelectorAll("
                                      "'#tree *')).map(e => e.tagName)))"), ["DIV", "BUTTON", "SPAN"])
        self.assertTrue(set(BROWSER.eval("Array.from(document.querySelectorAll('#map *'))"
                                         ".map(e => e.tagName)")) <= {"rect", "title", "text"})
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
            "return Array.from(document.querySelectorAll('#map rect[data-dir]')).map(r => ["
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
        w, h = BROWSER.eval("[+document.getElementById('map').getAttribute('width'),"
                            "+document.getElementById('map').getAttribute('height')]")
        self.assertAlmostEqual(area, w * h, delta=1)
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
        self.assertEqual(BROWSER.eval("document.getElementById('shown').textContent"),
                         "20000 of 20000 rows shown")
        self.assertEqual(BROWSER.eval("document.querySelectorAll('#rows tr').length"), 500)
        note = BROWSER.eval("document.getElementById('left-out').hidden ? '' : "
                            "document.getElementById('left-out').textContent")
        added = 20005 + 1 + 50
        self.assertIn(f"The list holds 20000 of {added} changes: {added - 20000} are left out.",
                      note)
        self.assertIn("vexal-korvane-report --format json " + self.out, note)
        # The directory view stays complete.
        self.assertEqual(BROWSER.eval("document.querySelectorAll('#map rect[data-dir]').length"), 50)
        self.assertEqual(BROWSER.eval("document.querySelector('#count-added b').textContent"), str(added))
        self.assertLess(len(html), 16 << 20)


def read(case, rel):
    with open(os.path.join(case.root, rel), "rb") as f:
        return f.read()


def package_install_before(case):
    """A tree like a system's before a package install."""
    rnd = random.Random(7)
    case.write("etc/passwd", b"".join(b"user%d:x:%d:%d::/home/u%d:/bin/sh\n" % (i, 1000+i, 1000+i, i) for i in range(30)))
    case.write("etc/group", b"".join(b"group%d:x:%d:\n" % (i, 1000+i) for i in range(30)))
    case.write("etc/shadow", b"root:*:19000:0:99999:7:::\n", mode=0o640)
    for i in range(40):
        case.write(f"var/lib/dpkg/info/pkg{i:02}.list", b"/usr/share/doc/pkg%d\n" % i * 20)
    case.write("var/lib/dpkg/status", b"".join(b"Package: pkg%d\nStatus: install ok installed\nVersion: 1.%d\n\n" % (i, i) for i in range(60)))
    for i in range(30):
        case.write(f"var/cache/man/cat{i % 8}/old{i:02}.gz", rnd.randbytes(2000 + 100 * i))
    case.write("usr/bin/tool", b"\x7fELF" + bytes(5000))
    case.write("var/log/syslog", b"Dec 18 boot\n" * 40)


def package_install(case):
    """What installing a web server does to it: a few hundred changes in a
    dozen directories (binaries, modules, documentation, caches, lists)."""
    rnd = random.Random(8)
    w = case.write
    w("etc/passwd", read(case, "etc/passwd") + b"www-data:x:33:33::/var/www:/usr/sbin/nologin\n")
    w("etc/group", read(case, "etc/group") + b"www-data:x:33:\nnginx:x:990:\n")
    w("etc/nginx/nginx.conf", b"user www-data;\nworker_processes auto;\nevents { worker_connections 768; }\nhttp {\n  include /etc/nginx/mime.types;\n  sendfile on;\n}\n")
    w("etc/nginx/mime.types", b"types {\n" + b"".join(b"  text/x%d  x%d;\n" % (i, i) for i in range(80)) + b"}\n")
    for n in ("default", "example.org", "static"):
        w(f"etc/nginx/sites-available/{n}", b"server {\n  listen 80;\n  root /var/www/html;\n}\n")
    w("etc/nginx/sites-enabled/default", b"server { listen 80; }\n")
    for i in range(12):
        w(f"etc/nginx/modules-available/mod-{i:02}.conf", b"load_module modules/ngx_%d.so;\n" % i)
    w("usr/sbin/nginx", b"\x7fELF" + rnd.randbytes(300000), mode=0o755)
    w("usr/sbin/nginx-debug", b"\x7fELF" + rnd.randbytes(120000), mode=0o4755)
    for i in range(60):
        w(f"usr/lib/nginx/modules/ngx_mod_{i:02}.so", b"\x7fELF" + rnd.randbytes(3000 + 400 * i))
    for i in range(70):
        w(f"usr/share/doc/nginx/file{i:02}.txt", b"documentation line\n" * (20 + i))
    for i in range(50):
        w(f"usr/share/man/man8/nginx-{i:02}.8.gz", rnd.randbytes(900 + 50 * i))
    for i in range(45):
        w(f"usr/share/nginx/html/page{i:02}.html", b"<html><body>page %d</body></html>\n" % i)
    for i in range(30):
        p = os.path.join(case.root, f"var/cache/man/cat{i % 8}/old{i:02}.gz")
        if i % 3 == 0:
            os.unlink(p)
        else:
            w(f"var/cache/man/cat{i % 8}/old{i:02}.gz", rnd.randbytes(2500 + 90 * i))
    for i in range(60):
        w(f"var/cache/man/index/idx{i:02}", b"i" * (40 + i))
    for i in range(0, 40, 3):
        w(f"var/lib/dpkg/info/pkg{i:02}.list", b"/usr/share/doc/pkg%d\n" % i * 22)
    for i in range(10):
        w(f"var/lib/dpkg/info/nginx-{i}.list", b"/usr/sbin/nginx\n")
    st = read(case, "var/lib/dpkg/status")
    w("var/lib/dpkg/status", st.replace(b"Version: 1.7\n", b"Version: 1.8\n") + b"Package: nginx\nStatus: install ok installed\nVersion: 1.24\n\n")
    w("var/log/nginx/access.log", b"")
    w("var/log/nginx/error.log", b"")
    w("var/log/syslog", read(case, "var/log/syslog") + b"Dec 18 nginx installed\n")
    os.chmod(os.path.join(case.root, "etc/shadow"), 0o644)
    os.chmod(os.path.join(case.root, "usr/bin/tool"), 0o2755)


def by_dir(out, depth):
    """The rows of the text form of --by-dir: {directory: (added, modified,
    deleted, bytes added and modified, bytes deleted)}."""
    lines = report("--workdir", out, "--by-dir", str(depth)).stdout.decode().splitlines()
    rows = {}
    for line in lines[1:]:
        f = line.split(None, 6)
        a, ab, m, mb, d, db = (int(x) for x in f[:6])
        rows[f[6]] = (a, m, d, ab + mb, db)
    return rows


def shown_token(token, begin, end):
    """A token of the text form's reasons as the page shows it."""
    m = re.fullmatch(r"([^=>]+)=([^>]*)>(.*)", token)
    if m:
        return f"{m[1]}: {m[2]} \u2192 {m[3]}"
    if token in begin:
        b, e = begin[token], end[token]
        if token == "m":
            fmt = "%Y-%m-%dT%H:%M:%S"
            iso = [datetime.datetime.fromtimestamp(int(t // 1), datetime.timezone.utc).strftime(fmt)
                   for t in (b, e)]
            if iso[0] == iso[1]:
                iso = [i + "." + f"{t:.6f}".split(".")[1] for i, t in zip(iso, (b, e))]
            b, e = iso[0] + "Z", iso[1] + "Z"
        return f"{token}: {b} \u2192 {e}"
    return token


@unittest.skipUnless(cdp.available(), "no chromium")
class Realistic(unittest.TestCase):
    """A package install read on the page at 1400x1000 and 800x600."""

    @classmethod
    def setUpClass(cls):
        # One run for the tests of the class.
        class Run(TreeCase):
            def runTest(self):
                pass
        run = cls.run_ = Run()
        run.setUp()
        package_install_before(run)
        run.begin("--bytes", "--strict")
        package_install(run)
        run.end("--strict")
        r = report("--workdir", run.out, "--format", "html", "--diff")
        run.assertEqual(r.returncode, 1, r.stderr)
        cls.html = os.path.join(run.tmp, "page.html")
        with open(cls.html, "wb") as f:
            f.write(r.stdout)
        cls.out, cls.root = run.out, run.root

    @classmethod
    def tearDownClass(cls):
        cls.run_.tearDown()

    def open(self, width, height):
        BROWSER.open(self.html, width, height)
        self.assertEqual(BROWSER.eval("document.body.dataset.ready"), "1")
        self.assertEqual(BROWSER.exceptions(), [])

    def test_tree_rows_and_map_at_two_sizes(self):
        lines = report("--workdir", self.out).stdout.decode().splitlines()
        folded = [l for l in lines if l.startswith("# folded ")]
        self.assertEqual(len(folded), 1)
        lines = [l for l in lines if not l.startswith("# ")]
        every = [l for l in report("--workdir", self.out, "--all-dirs").stdout.decode().splitlines()
                 if l not in lines]
        self.assertEqual(folded[0].split()[2], str(len(every)))
        self.assertGreater(len(every), 5)
        # The records of JSON, by path (the names here are all plain).
        objects = {o["p"]: o for o in map(json.loads, report(
            "--workdir", self.out, "--format", "json").stdout.splitlines())}
        self.assertGreater(len(lines), 300)
        shots = os.environ.get("VK_PAGE_SHOTS")
        for width, height in ((1400, 1000), (800, 600)):
            with self.subTest(size=(width, height)):
                self.open(width, height)
                # The legend: the colours of the map's kinds, each as the map
                # paints it.
                legend = BROWSER.eval(
                    "Array.from(document.querySelectorAll('#legend .key-item')).map(k => [k.dataset.kind,"
                    "k.textContent, getComputedStyle(k.querySelector('.swatch')).backgroundColor])")
                self.assertEqual([k[:2] for k in legend], [["A", "added"], ["M", "modified"], ["R", "renamed"]])
                for kind, _, colour in legend[:2]:
                    fill = BROWSER.eval(f"getComputedStyle(document.querySelector('#map rect.k-{kind}')).fill")
                    self.assertEqual(colour, fill, kind)

                # The rows: the text form's lines in its order, each token of
                # the reasons as "KEY: OLD -> NEW".
                rows = BROWSER.eval(VISIBLE + ".map(t => [t.querySelector('.kind').textContent,"
                                    "t.querySelector('.type').textContent,"
                                    "Array.from(t.querySelectorAll('.attr')).map(a => a.textContent),"
                                    "t.querySelector('.new').textContent])")
                want = []
                for line in lines:
                    k, t, reasons, path = line.split(" ", 3)
                    o = objects[path]
                    tokens = [] if reasons == "-" else [shown_token(x, o.get("begin", {}), o.get("end", {}))
                                                        for x in reasons.split(",")]
                    want.append([k, t, tokens, path])
                self.assertEqual(rows, want)
                # The folded directories on demand, as --all-dirs lists them;
                # out of the map's counts.
                note = BROWSER.eval("document.getElementById('folded-filter').hidden ? '' : "
                                    "document.getElementById('folded-note').textContent")
                self.assertEqual(note, f"show {len(every)} directories changed only in their times "
                                       "by entries added, deleted or renamed in them")
                BROWSER.eval("document.getElementById('show-folded').click()")
                shown = BROWSER.eval(VISIBLE + ".map(t => t.querySelector('.new').textContent)")
                self.assertEqual(sorted(shown), sorted(l.split(" ", 3)[3] for l in lines + every))
                BROWSER.eval("document.getElementById('show-folded').click()")
                self.assertEqual(BROWSER.eval(VISIBLE + ".length"), len(lines))
                self.assertEqual(BROWSER.eval(
                    "JSON.parse(document.getElementById('vk-data').textContent).dirs"
                    ".reduce((a, d) => a + d.e, 0)"), len(lines))
                # The security-relevant ones first, marked, as --security lists them.
                secure = [l.split(" ", 3)[3] for l in report(
                    "--workdir", self.out, "--security").stdout.decode().splitlines()]
                marked = BROWSER.eval(VISIBLE + ".filter(t => t.classList.contains('security'))"
                                      ".map(t => t.querySelector('.new').textContent)")
                self.assertEqual(marked, secure)
                self.assertEqual([r[3] for r in rows[:len(secure)]], secure)
                self.assertIn(self.root + "/usr/sbin/nginx-debug", secure)
                self.assertEqual(BROWSER.eval("document.querySelector('#count-security b').textContent"),
                                 str(len(secure)))

                # The tree: each directory's figures equal the text form of
                # --by-dir at every depth (a directory at the depth holds
                # everything below it, one above it its own changes).
                tree = BROWSER.eval(TREE)
                self.assertEqual(tree[0][0], [self.root])
                node = {tuple(n[0]): n for n in tree}
                for depth in (1, 2, 3):
                    got = {}
                    for names, counts, written, deleted, d in tree:
                        if d > depth:
                            continue
                        fig = [counts["A"], counts["M"], counts["D"], written, deleted]
                        if d < depth:  # less its children: its own changes
                            for other in tree:
                                if other[4] == d + 1 and tuple(other[0][:-1]) == tuple(names):
                                    o = other[1]
                                    fig = [x - y for x, y in zip(fig, [o["A"], o["M"], o["D"], other[2], other[3]])]
                        if any(fig):
                            got["/".join(names)] = tuple(fig)
                    self.assertEqual(got, by_dir(self.out, depth), depth)
                self.assertEqual(node[(self.root, "usr", "sbin")][1]["A"], 2)

                # Nothing wider than the window.
                self.assertLessEqual(BROWSER.eval("document.documentElement.scrollWidth"), width)
                # The map: scaled to its frame, never the whole window.
                frame = BROWSER.eval("(() => { const r = document.getElementById('map-frame')"
                                     ".getBoundingClientRect(); return [r.width, r.height]; })()")
                size = BROWSER.eval("[+document.getElementById('map').getAttribute('width'),"
                                    "+document.getElementById('map').getAttribute('height')]")
                self.assertLessEqual(abs(frame[0] - 2 - size[0]), 1)
                self.assertLess(size[1], height / 2)
                # Labels where they fit, none past its cell.
                labels = BROWSER.eval(LABELS)
                self.assertGreaterEqual(len([t for t in labels if "/" in t[0] or "cat" in t[0]]), 4)
                for text, a, b in labels:
                    self.assertTrue(b[0] - 0.5 <= a[0] and a[2] <= b[2] + 0.5 and
                                    b[1] - 0.5 <= a[1] and a[3] <= b[3] + 0.5, (text, a, b))
                self.assertIn("usr/lib/nginx/modules", [t[0] for t in labels])
                unlabelled = BROWSER.eval(
                    "Array.from(document.querySelectorAll('#map rect[data-dir]')).filter(r => "
                    "+r.getAttribute('width') >= 200 && +r.getAttribute('height') >= 40 && "
                    "!document.querySelector('#map text[data-dir=\"' + r.dataset.dir + '\"]')).length")
                self.assertEqual(unlabelled, 0)
                if shots:
                    BROWSER.screenshot(os.path.join(shots, f"page-{width}x{height}.png"), whole=False)

                # A click on a cell marks it and narrows the list to it.
                BROWSER.eval("document.querySelector('#map rect.k-M').dispatchEvent(new MouseEvent('click'))")
                ring = BROWSER.eval("(() => { const s = document.getElementById('map-sel'), "
                                    "c = document.querySelector('#map rect.k-M'); return [s.getAttribute('visibility'),"
                                    "['x','y','width','height'].every(a => s.getAttribute(a) === c.getAttribute(a))]; })()")
                self.assertEqual(ring, ["visible", True])
                self.assertFalse(BROWSER.eval("document.getElementById('dir-filter').hidden"))
                BROWSER.eval("document.getElementById('all-dirs').click()")

        # The tree sorted by changes or by bytes; a click on a directory
        # narrows the list to it and below.
        top_kids = ("Array.from(document.querySelectorAll('#tree > .node > .kids > .node')).map(n => ["
                    "Array.from(n.querySelectorAll(':scope > .line .fig[data-kind]')).reduce((a, f) => a + +f.dataset.n, 0),"
                    "+n.querySelector(':scope > .line .bytes').dataset.written])")
        for button, key in (("sort-count", 0), ("sort-bytes", 1)):
            BROWSER.eval(f"document.getElementById('{button}').click()")
            got = [k[key] for k in BROWSER.eval(top_kids)]
            self.assertEqual(got, sorted(got, reverse=True), button)
            self.assertEqual(len(got), 3)
        BROWSER.eval("Array.from(document.querySelectorAll('#tree .name')).find(n => n.textContent === 'etc').click()")
        shown = BROWSER.eval(VISIBLE + ".map(t => t.querySelector('.new').textContent)")
        self.assertEqual(shown, [p for p in (l.split(" ", 3)[3] for l in lines)
                                 if p.startswith(self.root + "/etc/")])
        self.assertTrue(BROWSER.eval("document.querySelector('#tree .node.sel .name').textContent === 'etc'"))

        # Wider than 1000 pixels when the window is: the map follows it.
        BROWSER.resize(2400, 1000)
        deadline = time.monotonic() + 10
        while BROWSER.eval("+document.getElementById('map').getAttribute('width')") < 1300:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        labels = BROWSER.eval(LABELS)
        for text, a, b in labels:
            self.assertTrue(b[0] - 0.5 <= a[0] and a[2] <= b[2] + 0.5, (text, a, b))

    def test_violations_first_as_in_the_list(self):
        rules = os.path.join(os.path.dirname(self.html), "rules")
        with open(rules, "w") as f:
            f.write("allow **\ndeny etc/**\ndeny usr/sbin/*\nignore var/cache/**\n")
        text = report("--workdir", self.out, "--rules", rules).stdout.decode().splitlines()
        page = report("--workdir", self.out, "--rules", rules, "--format", "html").stdout
        data = json.loads(re.search(rb'id="vk-data">(.*?)</script>', page, re.S).group(1))
        self.assertEqual([(r["verdict"], r["n"]) for r in data["rows"] if "fo" not in r],
                         [(l.split("@", 1)[0], l.split(" ", 4)[4]) for l in text if not l.startswith("# ")])
        self.assertEqual(data["rows"][0]["verdict"], "deny")
        self.assertEqual(data["rows"][-1]["verdict"], "allow")

    def test_keys_move_the_selection(self):
        self.open(800, 600)
        self.assertEqual(BROWSER.eval("document.getElementById('keys').textContent"),
                         "Keys: j or n next change, k or p previous, Enter or o open or close its diff, "
                         "/ search.")
        selected = "(() => { const s = document.querySelectorAll('#rows tr.sel'); return s.length === 1 ? " \
                   "Array.from(s[0].parentNode.children).indexOf(s[0]) : -1 - s.length; })()"
        in_view = "(() => { const r = document.querySelector('#rows tr.sel').getBoundingClientRect();" \
                  "return r.top >= -1 && r.top < innerHeight; })()"
        self.assertEqual(BROWSER.eval(selected), -1)  # nothing selected yet
        for key, want in (("j", 0), ("n", 1), ("j", 2), ("k", 1), ("p", 0), ("p", 0)):
            BROWSER.key(key)
            self.assertEqual(BROWSER.eval(selected), want, key)
        for _ in range(40):
            BROWSER.key("j")
        self.assertEqual(BROWSER.eval(selected), 40)
        self.assertTrue(BROWSER.eval(in_view))
        # Enter and o open and close the selected row's diff.
        first = BROWSER.eval("Array.from(document.querySelectorAll('#rows tr')).findIndex(t => "
                             "t.querySelector('.new').textContent.endsWith('/etc/group'))")
        self.assertGreaterEqual(first, 0)
        for _ in range(abs(40 - first)):
            BROWSER.key("k" if first < 40 else "j")
        self.assertEqual(BROWSER.eval(selected), first)
        is_open = "document.querySelector('#rows tr.sel details').open"
        was = BROWSER.eval(is_open)
        BROWSER.key("o")
        self.assertEqual(BROWSER.eval(is_open), not was)
        BROWSER.key("Enter")
        self.assertEqual(BROWSER.eval(is_open), was)
        self.assertTrue(BROWSER.eval(in_view))
        # The diff's lines, each styled by its kind, as text.
        kinds = BROWSER.eval("Array.from(document.querySelectorAll('#rows tr.sel pre span')).map(s => s.className)")
        self.assertEqual(kinds[0], "dh")
        self.assertTrue({"dh", "dk", "da"} <= set(kinds), kinds)
        self.assertEqual(BROWSER.eval("document.querySelectorAll('#rows pre *:not(span)').length"), 0)
        # Keys typed into the search are the search's.
        BROWSER.key("/")
        self.assertEqual(BROWSER.eval("document.activeElement.id"), "search")
        BROWSER.key("j")
        self.assertEqual(BROWSER.eval("document.getElementById('search').value"), "j")
        self.assertEqual(BROWSER.exceptions(), [])


class Bounded(TreeCase):
    """Long names that the page writes escaped five times over: the rows
    stop at their bound in bytes, long before 20000 of them, and the page
    counts the rest."""

    def test_long_names(self):
        self.begin()
        comp = b"\x01" * 250
        top = os.path.join(self.root.encode(), comp, comp, comp)
        os.makedirs(top)
        for i in range(4000):
            with open(os.path.join(top, b"%04d" % i + comp), "wb") as f:
                f.write(b"x")
        self.end()
        r = report("--workdir", self.out, "--format", "html")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertLess(len(r.stdout), 34 << 20)
        data = json.loads(re.search(rb'<script type="application/json" id="vk-data">(.*?)</script>',
                                    r.stdout, re.S).group(1))
        self.assertGreater(data["rowsLeft"], 500)
        self.assertEqual(len(data["rows"]) + data["rowsLeft"], 4003)
        self.assertEqual(sum(sum(d["c"]) for d in data["dirs"]), 4003)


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
