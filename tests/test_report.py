"""vexal-korvane-report against the end summary and the manifests, read here
with Python's gzip and json and classified by a rule of this file's own."""
import ast
import base64
import gzip
import json
import os
import subprocess
import unittest

import vkharness
from vkharness import TreeCase, raw_path, read_manifest, reason_keys, run

REPORT = os.path.abspath(os.environ.get("VK_REPORT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "vexal-korvane-report"))

LETTER = {"added": "A", "deleted": "D", "modified": "M", "properties": "P"}


def report(*args, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run([REPORT, *args], capture_output=True, **kw)


def walk_key(raw):
    # The walk hands out a directory before its entries and the names of a
    # directory in byte order: "/" sorts before every other byte.
    return raw.replace(b"/", b"\x00")


def expected_changes(begin, end):
    """{raw path: (change, type, differing fields)} by the classification rule:
    another type, or for files another size or modification time or two
    digests that differ, or for links another target, is modified; mode,
    owner or group alone is a change of properties."""
    b = {}
    for r in begin:
        b[raw_path(r)] = r
    out = {}
    seen = set()
    for e in end:
        p = raw_path(e)
        if p not in b:
            out[p] = ("added", e.get("t", ""), set())
            continue
        seen.add(p)
        r = b[p]
        t0, t1 = r.get("t", ""), e.get("t", "")
        diff = set()
        if t0 != t1:
            diff.add("t")
        if "f" in (t0, t1):
            for k in ("s", "m"):
                if r.get(k, 0) != e.get(k, 0):
                    diff.add(k)
        for k in ("mode", "u", "g", "lt"):
            if r.get(k, "") != e.get(k, ""):
                diff.add(k)
        if r.get("h") and e.get("h") and r["h"] != e["h"]:
            diff.add("h")
        if diff & {"t", "s", "m", "h"} or (t1 == "l" and "lt" in diff):
            out[p] = ("modified", t1, diff)
        elif diff & {"mode", "u", "g"}:
            out[p] = ("properties", t1, diff)
    for p, r in b.items():
        if p not in seen:
            out[p] = ("deleted", r.get("t", ""), set())
    return out


def parse_json_lines(data):
    got = {}
    order = []
    for line in data.split(b"\n")[:-1]:
        j = json.loads(line)
        p = base64.b64decode(j["pb"]) if "pb" in j else j["p"].encode()
        fields = set(j.get("begin", {}))
        assert fields == set(j.get("end", {})), line
        got[p] = (j["change"], j["t"], fields)
        order.append(p)
    return got, order


def parse_text_lines(data):
    got = {}
    for line in data.split(b"\n")[:-1]:
        letter, t, fields, shown = line.split(b" ", 3)
        if shown.startswith(b'"'):
            p = ast.literal_eval("b" + shown.decode())
        else:
            p = shown
        change = {v: k for k, v in LETTER.items()}[letter.decode()]
        # An added entry's reasons are its reviewed attributes (test_report_attrs.py).
        keys = set() if fields == b"-" or change == "added" else reason_keys(fields.decode())
        got[p] = (change, t.decode(), keys)
    return got


class Report(TreeCase):
    def manifests(self):
        return (os.path.join(self.out, "begin-manifest.jsonl.gz"),
                os.path.join(self.out, "end-manifest.jsonl.gz"))

    def build_tree(self):
        w = self.write
        w("edit.txt", b"one")
        w("same-size.txt", b"aaaa")
        w("gone.txt", b"bye")
        w("chmod.txt", b"c", mode=0o644)
        w("chown.txt", b"o")
        w("to-link", b"file")
        w("dir-to-file/inner", b"x")
        w("touched", b"t")
        w(b"new\nline", b"n")
        w(b"bad\xfe", b"1")
        w(b"bad\xff", b"2")
        w("quiet/keep", b"k")
        os.symlink("edit.txt", os.path.join(self.root, "link"))

    def change_tree(self):
        r = self.root
        with open(os.path.join(r, "edit.txt"), "wb") as f:
            f.write(b"two!")
        st = os.stat(os.path.join(r, "same-size.txt"))
        with open(os.path.join(r, "same-size.txt"), "wb") as f:
            f.write(b"bbbb")
        os.utime(os.path.join(r, "same-size.txt"), ns=(st.st_atime_ns, st.st_mtime_ns))
        os.unlink(os.path.join(r, "gone.txt"))
        os.chmod(os.path.join(r, "chmod.txt"), 0o600)
        os.chown(os.path.join(r, "chown.txt"), 1234, 5678)
        os.unlink(os.path.join(r, "to-link"))
        os.symlink("edit.txt", os.path.join(r, "to-link"))
        os.unlink(os.path.join(r, "dir-to-file", "inner"))
        os.rmdir(os.path.join(r, "dir-to-file"))
        self.write("dir-to-file", b"now a file")
        os.utime(os.path.join(r, "touched"), (1, 1))
        os.unlink(os.path.join(r, "link"))
        os.symlink("chmod.txt", os.path.join(r, "link"))
        os.unlink(os.path.join(r.encode(), b"bad\xfe"))
        self.write(b"added\n\xff", b"new")
        self.write("added-dir/file", b"new file")

    def check_pair(self, summary, extra=()):
        """The report's lines in both forms against the rule above, its counts
        against the summary; returns the JSON changes and their order."""
        bm, em = self.manifests()
        want = expected_changes(read_manifest(bm), read_manifest(em))
        js = report("--format", "json", *extra, bm, em)
        self.assertEqual(js.stderr, b"")
        self.assertEqual(js.returncode, 1 if want else 0)
        got, order = parse_json_lines(js.stdout)
        self.assertEqual(got, want)
        text = report(*extra, bm, em)
        self.assertEqual(text.returncode, js.returncode)
        self.assertEqual(parse_text_lines(text.stdout), want)
        stats = summary["stats"]
        for k in ("added", "modified", "deleted"):
            self.assertEqual(sum(1 for c in got.values() if c[0] == k), stats[k], k)
        return got, order

    def test_every_kind_of_change(self):
        for hashed in (False, True):
            with self.subTest(hash=hashed):
                self.tearDown()
                self.setUp()
                extra = ("--hash",) if hashed else ()
                self.build_tree()
                self.begin(*extra)
                self.change_tree()
                s = self.end(*extra).summary()
                got, order = self.check_pair(s)
                # The walk order of both manifests, kept.
                self.assertEqual(order, sorted(order, key=walk_key))
                rel = {p[len(self.root) + 1:]: c for p, c in got.items() if len(p) > len(self.root)}
                self.assertEqual(rel[b"edit.txt"], ("modified", "f", {"s", "m", "h"} if hashed else {"s", "m"}))
                self.assertEqual(rel[b"chmod.txt"], ("properties", "f", {"mode"}))
                self.assertEqual(rel[b"chown.txt"], ("properties", "f", {"u", "g"}))
                self.assertEqual(rel[b"to-link"][0:2], ("modified", "l"))
                self.assertEqual(rel[b"dir-to-file"][0:2], ("modified", "f"))
                self.assertEqual(rel[b"dir-to-file/inner"][0], "deleted")
                self.assertEqual(rel[b"touched"], ("modified", "f", {"m"}))
                self.assertEqual(rel[b"bad\xfe"][0], "deleted")
                self.assertNotIn(b"bad\xff", rel)
                self.assertEqual(rel[b"added\n\xff"][0], "added")
                self.assertNotIn(b"quiet", rel)  # a directory whose times alone changed
                if hashed:
                    self.assertEqual(rel[b"same-size.txt"], ("modified", "f", {"h"}))
                else:
                    self.assertNotIn(b"same-size.txt", rel)

    def test_text_lines_exactly(self):
        self.write("a", b"1")
        self.write("d/b", b"22")
        self.begin()
        os.chmod(os.path.join(self.root, "a"), 0o600)
        os.unlink(os.path.join(self.root, "d", "b"))
        self.write(b'd/"q', b"")
        self.write(b"d/tab\tname", b"")
        self.end()
        r = report("--workdir", self.out)
        self.assertEqual(r.returncode, 1)
        root = self.root.encode()
        self.assertEqual(r.stdout, b"".join([
            b"P f mode=100644>100600 " + root + b"/a\n",
            b'A f - ' + root + b'/d/"q\n',  # only a leading '"' asks for the quoted form
            b"D f - " + root + b"/d/b\n",
            b'A f - "' + root + b'/d/tab\\tname"\n',
        ]))

    def test_no_change_and_trouble(self):
        self.write("a", b"1")
        self.begin()
        self.end()
        r = report("--workdir", self.out)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        missing = os.path.join(self.tmp, "missing.gz")
        bm, em = self.manifests()
        junk = os.path.join(self.tmp, "junk.gz")
        with open(junk, "wb") as f:
            f.write(gzip.compress(b'{"p":"/x","t":"f"}\nnot json\n'))
        cut = os.path.join(self.tmp, "cut.gz")
        with open(em, "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[:-3])
        cases = [
            ((missing, em), "load begin manifest: open " + missing + ": no such file or directory"),
            ((bm, missing), "load end manifest: open " + missing + ": no such file or directory"),
            ((bm, self.tmp), "load end manifest: read " + self.tmp + ": is a directory"),
            ((junk, em), "load begin manifest: begin manifest line: invalid character 'o' in literal null (expecting 'u')"),
            ((bm, junk), "load end manifest: end manifest line: invalid character 'o' in literal null (expecting 'u')"),
            ((bm, cut), "load end manifest: unexpected EOF"),
            ((bm,), "want two manifests, BEGIN_MANIFEST END_MANIFEST, or --workdir DIR"),
            (("--workdir", self.out, bm), "give either --workdir or two manifests, not both"),
            (("--format", "xml", bm, em), 'invalid --format "xml": want text, json or html'),
            (("--by-dir", "-1", bm, em), 'invalid --by-dir "-1": want a depth from 0 to 999999999'),
            (("--frobnicate", bm, em), 'unknown option "--frobnicate"'),
            ((bm, em, "--format"), "option --format needs a value"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = report(*args)
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertEqual(r.stderr.decode(), "vexal-korvane-report: " + want + "\n")
        # The loader's texts are those of the end phase.
        r = run("end", "--workdir", os.path.join(self.tmp, "o2"), "--root", self.root,
                "--begin-manifest", junk)
        self.assertEqual(r.err.decode(), "vexal-korvane: " + cases[3][1] + "\n")
        with open("/dev/full", "wb") as full:
            os.unlink(os.path.join(self.root, "a"))
            self.end()
            r = subprocess.run([REPORT, "--workdir", self.out], stdout=full, stderr=subprocess.PIPE)
        self.assertEqual((r.returncode, r.stderr), (
            2, b"vexal-korvane-report: write standard output: no space left on device\n"))

    def test_help_and_version(self):
        r = report("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^vexal-korvane-report \d+\.\d+\.\d+\n$")
        for flag in ("-h", "--help", "-help"):
            r = report(flag)
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout.startswith(b"Usage: vexal-korvane-report [options] "))

    def test_manifests_out_of_walk_order(self):
        """Reordered and doctored begin manifests: the report and the end phase
        agree on the counts; every change is listed once."""
        self.build_tree()
        self.begin()
        self.change_tree()
        self.end()
        bm, em = self.manifests()
        with gzip.open(bm, "rb") as f:
            lines = f.read().split(b"\n")[:-1]
        first = json.loads(lines[1])
        changed = dict(first, s=first.get("s", 0) + 1, t="f")
        doctored = {
            "reversed": lines[::-1],
            "duplicate kept apart": lines + [lines[1]],
            "later duplicate wins": lines + [json.dumps(changed).encode()],
            "adjacent duplicate": lines[:2] + [lines[1]] + lines[2:],
        }
        for name, ls in doctored.items():
            with self.subTest(name):
                odd = os.path.join(self.tmp, "odd.gz")
                with open(odd, "wb") as f:
                    f.write(gzip.compress(b"".join(l + b"\n" for l in ls)))
                o2 = os.path.join(self.tmp, "o-" + name.replace(" ", "-"))
                s = run("end", "--workdir", o2, "--root", self.root,
                        "--begin-manifest", odd).summary()
                em2 = os.path.join(o2, "end-manifest.jsonl.gz")
                r = report("--format", "json", odd, em2)
                self.assertEqual(r.returncode, 1, r.stderr)
                got, order = parse_json_lines(r.stdout)
                self.assertEqual(len(order), len(got))
                self.assertEqual(got, expected_changes(read_manifest(odd), read_manifest(em2)))
                for k in ("added", "modified", "deleted"):
                    self.assertEqual(sum(1 for c in got.values() if c[0] == k), s["stats"][k])

    def test_truncated_end_scan(self):
        for i in range(20):
            self.write("f%02d" % i, b"x")
        self.begin()
        self.write("f05", b"changed")
        s = self.end("--max-files", "7").summary()
        self.assertTrue(s["truncated"])
        got, _ = self.check_pair(s)
        self.assertEqual(s["stats"]["deleted"], 14)

    def test_header_on_a_terminal(self):
        self.build_tree()
        self.begin()
        self.change_tree()
        self.end()
        data, status = vkharness.run_on_terminal(REPORT, "--workdir", self.out, "--color=never")
        self.assertEqual(status, 1)
        lines = data.split(b"\n")
        plain = report("--workdir", self.out).stdout.split(b"\n")
        letters = [l[:1] for l in plain if l]
        self.assertEqual(lines[0].decode(), "added %d, modified %d, deleted %d, properties only %d; "
                         "security-relevant 0" % (letters.count(b"A"), letters.count(b"M"),
                                                  letters.count(b"D"), letters.count(b"P")))
        self.assertEqual(lines[1:], plain)

    def test_by_dir(self):
        self.write("top", b"1")
        self.write("a/one", b"1")
        self.write("a/deep/two", b"22")
        self.write("b/three", b"333")
        self.begin()
        self.write("top", b"1111")
        self.write("a/deep/new", b"55555")
        self.write("a/deep/deeper/new2", b"666666")
        os.unlink(os.path.join(self.root, "b", "three"))
        self.write("a/one", b"7777777")
        os.chmod(os.path.join(self.root, "a", "one"), 0o600)
        self.end()
        root = self.root.encode()
        r = report("--workdir", self.out, "--by-dir", "1")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"".join([
            b"added  bytes  modified  bytes  deleted  bytes  directory\n",
            b"    3     11         1      7        0      0  " + root + b"/a\n",
            b"    0      0         1      4        0      0  " + root + b"\n",
            b"    0      0         0      0        1      3  " + root + b"/b\n",
        ]))
        r = report("--workdir", self.out, "--by-dir", "2", "--format", "json")
        rows = [json.loads(l) for l in r.stdout.split(b"\n")[:-1]]
        self.assertEqual([(x["p"][len(self.root):], x["added"], x["added_bytes"], x["modified"],
                           x["modified_bytes"], x["deleted"], x["deleted_bytes"]) for x in rows], [
            ("/a/deep", 3, 11, 0, 0, 0, 0),
            ("/a", 0, 0, 1, 7, 0, 0),
            ("", 0, 0, 1, 4, 0, 0),
            ("/b", 0, 0, 0, 0, 1, 3),
        ])


if __name__ == "__main__":
    unittest.main()
