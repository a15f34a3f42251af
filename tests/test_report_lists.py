"""vexal-korvane-report's lists for scripts (--name-only, -z, --filter) and
renames, checked with xargs, Python's json and the manifests read here."""
import gzip
import json
import os
import shutil
import subprocess
import unittest

from vkharness import TreeCase, raw_path, read_manifest, reason_keys
from test_report import REPORT, report


def nul_records(data):
    assert data == b"" or data.endswith(b"\0"), data
    return data.split(b"\0")[:-1]


class Lists(TreeCase):
    NAMES = [b"plain", b"two\nlines", b"\nleading", b"trailing\n", b"-dash", b"sp ace",
             b"bad\xff\xfe", b'"quoted"', b"tab\there"]

    def make_pair(self):
        for i, n in enumerate(self.NAMES):
            self.write(b"keep/" + n, b"k%d" % i)
            self.write(b"gone/" + n, b"g%d" % i)
        self.write("mode", b"m")
        self.begin()
        for i, n in enumerate(self.NAMES):
            self.write(b"new/" + n, n)  # each added file holds its own name
            self.write(b"keep/" + n, b"changed %d" % i)
        shutil.rmtree(os.path.join(self.root, "gone"))
        os.chmod(os.path.join(self.root, "mode"), 0o600)
        self.end()

    def test_names_through_xargs(self):
        self.make_pair()
        root = self.root.encode()
        r = report("--workdir", self.out, "-z", "--name-only", "--filter", "A")
        self.assertEqual(r.returncode, 1, r.stderr)
        got = nul_records(r.stdout)
        added = sorted(root + b"/new/" + n for n in self.NAMES)
        self.assertEqual(sorted(got), sorted([root + b"/new"] + added))
        # Every name, newlines included, reaches the command whole.
        files = subprocess.run(
            ["sh", "-c", f"'{REPORT}' --workdir '{self.out}' -z --name-only --filter A | "
             "xargs -0 sh -c 'for f; do [ -f \"$f\" ] && printf \"%s\\0\" \"$f\"; done' sh"],
            capture_output=True, check=True).stdout
        self.assertEqual(sorted(nul_records(files)), added)
        cat = subprocess.run(
            ["sh", "-c", f"'{REPORT}' --workdir '{self.out}' -z --name-only --filter M | "
             "grep -az /keep/ | xargs -0 cat --"], capture_output=True, check=True).stdout
        self.assertEqual(cat, b"".join(
            b"changed %d" % self.NAMES.index(n) for n in sorted(self.NAMES)))

    def test_filter_and_forms(self):
        self.make_pair()
        root = self.root.encode()
        full = report("--workdir", self.out, "-z").stdout
        recs = nul_records(full)
        by_kind = {}
        for rec in recs:
            kind, typ, fields, path = rec.split(b" ", 3)
            by_kind.setdefault(kind, []).append(path)
        self.assertEqual(sorted(by_kind), [b"A", b"D", b"M", b"P"])
        self.assertIn(root + b"/gone/two\nlines", by_kind[b"D"])
        self.assertEqual(by_kind[b"P"], [root + b"/mode"])
        for letters in ("A", "D", "M", "P", "R", "AM", "MA", "DP", "ADMPR"):
            with self.subTest(filter=letters):
                r = report("--workdir", self.out, "-z", "--name-only", "--filter", letters)
                want = [p for k in letters.encode() for p in by_kind.get(bytes([k]), [])]
                self.assertEqual(sorted(nul_records(r.stdout)), sorted(want))
                # The exit status still tells whether anything changed.
                self.assertEqual(r.returncode, 1)
                j = report("--workdir", self.out, "--format", "json", "--filter", letters)
                kinds = {json.loads(l)["change"][0].upper() for l in j.stdout.splitlines()}
                self.assertEqual(kinds, set(letters) & set("ADMP"))
        # Without -z: paths as the text lines show them, one a line.
        r = report("--workdir", self.out, "--name-only", "--filter", "P")
        self.assertEqual(r.stdout, root + b"/mode\n")
        r = report("--workdir", self.out, "--name-only", "--filter", "D")
        self.assertIn(b'"' + root + b'/gone/two\\nlines"\n', r.stdout)
        self.assertEqual(r.stdout.count(b"\n"), len(self.NAMES) + 1)
        for bad, msg in [
            (("--filter", "x"), b'invalid --filter "x": want letters of A, D, M, P, R, N'),
            (("--filter", ""), b'invalid --filter "": want letters of A, D, M, P, R, N'),
            (("-z", "--format", "json"),
             b"--name-only and -z make lists of the text form, without --by-dir"),
            (("--name-only", "--by-dir", "1"),
             b"--name-only and -z make lists of the text form, without --by-dir"),
        ]:
            r = report("--workdir", self.out, *bad)
            self.assertEqual((r.returncode, r.stderr), (2, b"vexal-korvane-report: " + msg + b"\n"))


class Renames(TreeCase):
    def pair(self, scan, change):
        self.write("stay", b"s")
        for i in range(40):
            self.write(f"lib/many/f{i:02}", b"content %d\n" % i)
        self.write("lib/many/sub/deep", b"deep")
        self.write("a.conf", b"alpha\n")
        self.write("grow.log", b"line 1\n")
        self.write("license", b"same text\n")
        self.write("empty", b"")
        os.symlink("stay", os.path.join(self.root, "link"))
        self.begin(*scan)
        change()
        s = self.end(*scan).summary()
        return s

    def move(self, a, b):
        os.rename(os.path.join(self.root, a), os.path.join(self.root, b))

    def changes(self):
        self.move("lib/many", "lib/moved")
        self.move("a.conf", "b.conf")
        self.move("grow.log", "grow.log.1")
        with open(os.path.join(self.root, "grow.log.1"), "ab") as f:
            f.write(b"line 2\n")
        self.move("link", "link2")
        # One file deleted, its content at two new paths: no proof of which.
        self.move("license", "copy1")
        shutil.copy(os.path.join(self.root, "copy1"), os.path.join(self.root, "copy2"))
        self.move("empty", "empty2")

    def lines(self, *extra):
        r = report("--workdir", self.out, *extra)
        self.assertEqual(r.returncode, 1, r.stderr)
        root = self.root.encode() + b"/"
        return r.stdout.replace(root, b"").decode().splitlines()

    def strict_works(self):
        return all("bt" in rec for rec in read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz")))

    def test_strict(self):
        s = self.pair(("--strict",), self.changes)
        if not self.strict_works():
            self.skipTest("this file system keeps no birth time")
        got = self.lines()
        self.assertIn("R d entries=42 lib/many -> lib/moved", got)
        self.assertIn("R f - a.conf -> b.conf", got)
        grown = [l for l in got if l.endswith(" grow.log -> grow.log.1")]  # renamed and modified
        self.assertEqual([reason_keys(l.split(" ")[2]) for l in grown], [{"s", "m"}])
        self.assertTrue(grown[0].startswith("R f s=7>14,m="), grown)
        self.assertIn("R l - link -> link2", got)
        self.assertIn("R f - license -> copy1", got)  # the inode tells which
        self.assertIn("A f - copy2", got)
        self.assertIn("R f - empty -> empty2", got)
        self.assertFalse([l for l in got if "lib/many/" in l or "lib/moved/" in l], got)
        # The counters and the plain list stay what they were.
        st = s["stats"]
        plain = self.lines("--no-renames")
        self.assertEqual(sum(l.startswith("A ") for l in plain), st["added"])
        self.assertEqual(sum(l.startswith("D ") for l in plain), st["deleted"])
        self.assertEqual(len([l for l in plain if l.startswith("A ")]), 1 + 42 + 6)
        self.assertNotIn("R", {l[0] for l in plain})
        # The lists for scripts name every entry below the moved directory
        # (by its new path, in walk order), which the text form leaves out.
        below = []
        for d, dirs, files in os.walk(os.path.join(self.root, "lib/moved")):
            below += [os.path.relpath(os.path.join(d, n), self.root) for n in dirs + files]
        below.sort(key=lambda p: p.replace("/", "\0"))
        self.assertEqual(len(below), 42)
        self.assertEqual(self.lines("--name-only", "--filter", "R"),
                         ["b.conf", "copy1", "empty2", "grow.log.1", "lib/moved"] + below +
                         ["link2"])
        js = [json.loads(l) for l in report("--workdir", self.out, "--format", "json").stdout.splitlines()]
        moved = [j for j in js if j["change"] == "renamed" and j["t"] == "d"]
        self.assertEqual(len(moved), 1)
        self.assertEqual(moved[0]["p"], os.path.join(self.root, "lib/moved"))
        self.assertEqual(moved[0]["op"], os.path.join(self.root, "lib/many"))
        self.assertEqual(moved[0]["entries"], 42)
        grow = [j for j in js if j.get("op", "").endswith("/grow.log")][0]
        self.assertEqual(set(grow["begin"]), {"s", "m"})
        self.assertEqual(grow["begin"]["s"], 7)
        self.assertEqual(grow["end"]["s"], 14)

    def test_hash(self):
        self.pair(("--hash",), self.changes)
        got = self.lines()
        self.assertIn("R f - a.conf -> b.conf", got)
        self.assertIn("R l - link -> link2", got)
        # The same tree below a deleted and an added directory.
        self.assertIn("R d entries=42 lib/many -> lib/moved", got)
        self.assertFalse([l for l in got if "lib/many/" in l or "lib/moved/" in l], got)
        # Modified: no longer the same content. Two copies, empty files:
        # not one to one, or no content to prove anything.
        for l in ("D f - grow.log", "A f - grow.log.1", "D f - license", "A f - copy1",
                  "A f - copy2", "D f - empty", "A f - empty2"):
            self.assertIn(l, got)

    def test_hash_directory_not_the_same_tree(self):
        def change():
            self.move("lib/many", "lib/moved")
            self.write("lib/moved/extra", b"arrived with it")
        self.pair(("--hash",), change)
        got = self.lines()
        self.assertIn("D d - lib/many", got)
        self.assertIn("A d - lib/moved", got)
        self.assertIn("A f - lib/moved/extra", got)
        self.assertIn("R f - lib/many/f07 -> lib/moved/f07", got)
        self.assertIn("R d entries=1 lib/many/sub -> lib/moved/sub", got)

    def test_no_proof(self):
        self.pair((), self.changes)
        got = self.lines()
        self.assertFalse([l for l in got if l.startswith("R ")], got)
        self.assertEqual(got, self.lines("--no-renames"))

    def test_second_pass(self):
        # Lines that come from a second pass and manifests out of walk order
        # give the same renames.
        self.pair(("--hash",), lambda: self.move("a.conf", "z.conf"))
        want = self.lines()
        self.assertIn("R f - a.conf -> z.conf", want)
        bm = os.path.join(self.out, "begin-manifest.jsonl.gz")
        recs = read_manifest(bm)
        with gzip.open(os.path.join(self.tmp, "rev.gz"), "wb") as f:
            for rec in reversed(recs):
                f.write(json.dumps(rec).encode() + b"\n")
        r = report(os.path.join(self.tmp, "rev.gz"), os.path.join(self.out, "end-manifest.jsonl.gz"))
        self.assertEqual(sorted(r.stdout.replace(self.root.encode() + b"/", b"").decode().splitlines()),
                         sorted(want))


class SameBytes(TreeCase):
    """The report hashes names under a key drawn afresh each run; nothing it
    writes may follow the order of such a table."""

    def test_every_format_twice(self):
        for d in range(12):
            for f in range(4):
                self.write(f"d{d}/sub{f % 2}/f{f}", b"line %d %d\n" % (d, f) * (d + 1))
                self.write(f"moved{d}/x{f}", b"same %d %d\n" % (d, f))
        self.begin("--bytes", "--hash")
        for d in range(12):
            self.write(f"d{d}/sub0/f0", b"changed %d\n" % d)
            self.write(f"d{d}/new{d}", b"n" * (100 * d + 1))
            os.rename(os.path.join(self.root, f"d{d}/sub1/f1"),
                      os.path.join(self.root, f"d{d}/sub1/r{d}"))
            os.chmod(os.path.join(self.root, f"d{d}/sub1/f3"), 0o600)
            os.rename(os.path.join(self.root, f"moved{d}"), os.path.join(self.root, f"to{d}"))
            os.remove(os.path.join(self.root, f"d{d}/sub0/f2"))
        self.end("--hash")
        forms = [[], ["--format", "json"], ["--format", "html"], ["--name-only"], ["-z"],
                 ["--no-renames"], ["--filter", "RM"], ["--diff", "--color=always"],
                 ["--diff", "--format", "json"], ["--diff", "--format", "html"],
                 ["--stat"], ["--numstat"]]
        forms += [["--by-dir", str(n)] for n in range(4)]
        forms += [["--by-dir", "2", "--format", "json"]]
        for form in forms:
            with self.subTest(form=form):
                a = report("--workdir", self.out, *form)
                b = report("--workdir", self.out, *form)
                self.assertEqual(a.returncode, 1, a.stderr)
                self.assertEqual((a.stdout, a.stderr), (b.stdout, b.stderr))


if __name__ == "__main__":
    unittest.main()
