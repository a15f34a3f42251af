"""Which files belong to a run: the report against saved summary lines, an
output directory used twice, a run that failed, two spellings of one root,
the per-directory table under every spelling of a root, and names that
show as nothing."""
import gzip
import hashlib
import json
import os
import subprocess
import unittest

from vkharness import TreeCase, read_manifest, run

REPORT = os.path.abspath(os.environ.get("VK_REPORT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "vexal-korvane-report"))
PREFIX = "vexal-korvane-report: "


def report(*args, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run([REPORT, *args], capture_output=True, **kw)


def digest(path):
    with open(path, "rb") as f:
        data = f.read()
    return "%d bytes with SHA-256 %s" % (len(data), hashlib.sha256(data).hexdigest())


class Runs(TreeCase):
    def paths(self):
        return (os.path.join(self.out, "begin-manifest.jsonl.gz"),
                os.path.join(self.out, "end-manifest.jsonl.gz"))

    def save(self, name, *results):
        p = os.path.join(self.tmp, name)
        with open(p, "wb") as f:
            for r in results:
                f.write(r.out)
        return p

    def test_reused_output_directory(self):
        """A second begin beside the first pair's end manifest: without
        summaries a note, with them a refusal; after the second end, the
        report is plain."""
        self.write("a", b"1")
        b1 = self.begin()
        e1 = self.end()
        self.write("b", b"22")
        b2 = self.begin()
        bm, em = self.paths()
        # The times as they would be; copies and clocks may move them.
        os.utime(em, (1000, 1000))
        os.utime(bm, (2000, 2000))
        # A refusal is the one line on standard error; notes come with a report.
        stale_note = (PREFIX + "note: end manifest " + em + " was last modified before begin "
                      "manifest " + bm + ": it may be left from an earlier run (the runs' summary "
                      "lines, given with --summary, tell)\n")
        r = report("--workdir", self.out)
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                         (1, "D f - " + self.root + "/b\n", stale_note))
        log = self.save("log", b1, e1, b2)
        before = (PREFIX + "end manifest " + em + " comes from a run before the one that wrote " +
                  bm + ": its summary (summary " + log + " line 2) comes before the begin "
                  "summary (line 3)\n")
        ends = self.save("ends", e1)
        counts = (PREFIX + "end manifest " + em + " was made against another begin manifest "
                  "than " + bm + ": its summary (summary " + ends + " line 1) counts "
                  "begin_entries 2, added 0, deleted 0; this pair gives 3, 0, 1\n")
        b2file = self.save("b2", b2)
        cases = [
            (["--summary", log], before),
            # Kept apart, the order of the runs is unknown: their counts tell.
            (["--summary", ends], counts),
            (["--summary", b2file, "--summary", ends], counts),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = report(*args, "--workdir", self.out)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", err))
        # The second end: the log of all four runs ties the pair.
        e2 = self.end()
        log = self.save("log", b1, e1, b2, e2)
        for fmt in ("text", "json"):
            r = report("--summary", log, "--workdir", self.out, "--format", fmt)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
        # Another root in the reused directory: both spellings are said.
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        run("begin", "--workdir", self.out, "--root", other)
        os.utime(em, (1000, 1000))
        r = report("--workdir", self.out)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), stale_note + PREFIX + "note: the manifests were "
                         "taken at different roots: begin \"" + other + "\", end \"" + self.root +
                         "\"; a path under one is never the same path under the other\n")

    def test_manifest_not_its_summarys(self):
        """A manifest rewritten with the same records, and summary files that
        are none."""
        self.write("a", b"1")
        b = self.begin()
        e = self.end()
        bm, em = self.paths()
        both = self.save("both", b, e)
        with gzip.open(bm, "rb") as f:
            records = f.read()
        with open(bm, "wb") as f:
            f.write(gzip.compress(records, mtime=0))
        r = report("--summary", both, "--workdir", self.out)
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertEqual(r.stderr.decode(), PREFIX + "begin manifest " + bm + " does not match "
                         "the summary of its run (summary " + both + " line 1): it is " +
                         digest(bm) + ", the summary names %d bytes with SHA-256 %s\n" % (
                             b.summary()["files"]["begin-manifest.jsonl.gz"]["size_bytes"],
                             b.summary()["files"]["begin-manifest.jsonl.gz"]["sha256"]))
        # Two end summaries, neither naming the end manifest.
        with open(em, "ab") as f:
            f.write(b"\0")
        ends = self.save("ends", e, e)
        r = report("--summary", ends, "--workdir", self.out)
        self.assertEqual(r.stderr.decode(), PREFIX + "end manifest " + em + " does not match the "
                         "summary of its run: it is " + digest(em) + ", which none of the 2 end "
                         "summaries given names\n")
        junk = os.path.join(self.tmp, "junk")
        with open(junk, "wb") as f:
            f.write(b"begin ok\n")
        cut = os.path.join(self.tmp, "cut")
        with open(cut, "wb") as f:
            f.write(b"log line\n" + b.out[:40] + b"\n")
        other = os.path.join(self.tmp, "other")
        with open(other, "wb") as f:
            f.write(b.out.replace(b"vexal.korvane-trailer/1", b"vexal.korvane-trailer/2"))
        cases = [
            (junk, "summary " + junk + " holds no summary line (VKRN1 ...)"),
            (cut, "summary " + cut + " line 2: not a summary line: want the end of a string at byte 35"),
            (other, "summary " + other + " line 1: not a summary line: want \"schema\" "
             "\"vexal.korvane-trailer/1\""),
            (os.path.join(self.tmp, "none"), "summary: open " + os.path.join(self.tmp, "none") +
             ": no such file or directory"),
        ]
        for path, msg in cases:
            with self.subTest(path=path):
                r = report("--summary", path, "--workdir", self.out)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                 (2, b"", PREFIX + msg + "\n"))

    def test_summaries_of_their_own_runs_pass(self):
        """A truncated end, digests on one phase only, a begin manifest out of
        walk order: the counts of paths still agree."""
        for i in range(12):
            self.write("f%02d" % i, b"x")
        b = self.begin("--hash")
        self.write("f03", b"changed")
        os.unlink(os.path.join(self.root, "f07"))
        e = self.end("--max-files", "6")
        self.assertTrue(e.summary()["truncated"])
        both = self.save("both", b, e)
        plain = report("--workdir", self.out)
        r = report("--summary", both, "--workdir", self.out)
        # The count check passes; the deleted paths past the end manifest's
        # last path are the ones the stopped end did not reach.
        last = read_manifest(self.paths()[1])[-1]["p"]
        gone = [l.split(" ", 3) for l in plain.stdout.decode().splitlines()]
        want = "".join("N %s stopped=end %s\n" % (t, p) if c == "D" and p > last else
                       "%s %s %s %s\n" % (c, t, f, p) for c, t, f, p in gone)
        note = "note: the end run stopped early after %s: %d paths past it not reached\n" % (
            last, sum(1 for c, _, _, p in gone if c == "D" and p > last))
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                         (1, want, PREFIX + note))
        self.assertIn("N f stopped=end", want)
        # The begin manifest reversed but for its root, compared through the
        # table.
        bm, em = self.paths()
        with gzip.open(bm, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        odd = os.path.join(self.tmp, "odd.gz")
        with open(odd, "wb") as f:
            f.write(gzip.compress(b"".join(lines[:1] + lines[:0:-1])))
        out2 = os.path.join(self.tmp, "o2")
        e2 = run("end", "--workdir", out2, "--root", self.root, "--begin-manifest", odd)
        self.assertIsNone(e2.summary()["errors"])
        em2 = os.path.join(out2, "end-manifest.jsonl.gz")
        r = report("--summary", self.save("e2", e2), odd, em2)
        self.assertEqual((r.returncode, r.stderr), (1, b""))

    def test_failed_end_leaves_an_empty_manifest(self):
        self.write("a", b"1")
        self.begin()
        self.end()
        r = self.end("--max-seconds", "0.000001", check=False)
        self.assertEqual(r.code, 1)
        bm, em = self.paths()
        self.assertEqual(os.path.getsize(em), 0)
        for args, path in [((bm, em), em), ((em, bm), em)]:
            r = report(*args)
            which = "end" if args[1] == em else "begin"
            self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (
                2, b"", PREFIX + which + " manifest " + path +
                " is empty: the run that writes it did not finish\n"))

    def test_two_spellings_of_the_root(self):
        """begin --root t2, end --root $PWD/t2: one line first in "errors",
        the counts as they are, a note from the report."""
        t2 = os.path.join(self.tmp, "t2")
        os.makedirs(os.path.join(t2, "d"))
        for n in ("x", "d/y"):
            with open(os.path.join(t2, n), "wb") as f:
                f.write(b"1")
        bm = os.path.join(self.out, "begin-manifest.jsonl.gz")
        r = run("begin", "--workdir", self.out, "--root", "t2/", cwd=self.tmp)
        self.assertEqual(r.code, 0, r.err)
        s = run("end", "--workdir", self.out, "--root", t2, "--begin-manifest", bm).summary()
        self.assertEqual(s["errors"], ['root "%s": the begin manifest\'s root is "t2"' % t2])
        self.assertEqual((s["stats"]["added"], s["stats"]["deleted"], s["stats"]["modified"],
                          s["stats"]["begin_entries"], s["truncated"]), (4, 4, 0, 4, False))
        r = report("--workdir", self.out)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), PREFIX + 'note: the manifests were taken at different '
                         'roots: begin "t2", end "' + t2 + '"; a path under one is never the '
                         'same path under the other\n')
        # The same spelling, cleaned alike: no line.
        s = run("end", "--workdir", self.out, "--root", "./t2//", "--begin-manifest", bm,
                cwd=self.tmp).summary()
        self.assertIsNone(s["errors"])
        self.assertEqual(report("--workdir", self.out).stderr, b"")


def write_manifest(path, records):
    with open(path, "wb") as f:
        f.write(gzip.compress(b"".join(json.dumps(r).encode() + b"\n" for r in records)))


def expected_tally(label, changes, depth):
    """Rows (dir, added, added_bytes, modified, modified_bytes, deleted,
    deleted_bytes) for changes [(path below the root, kind, bytes)]."""
    rows = {}
    for rel, kind, size in changes:
        parts = rel.split("/")[:-1][:depth]
        if not parts:
            d = label
        elif label == ".":
            d = "/".join(parts)
        else:
            d = label.rstrip("/") + "/" + "/".join(parts)
        row = rows.setdefault(d, {"added": [0, 0], "modified": [0, 0], "deleted": [0, 0]})
        row[kind][0] += 1
        row[kind][1] += size
    return {d: tuple(v for k in ("added", "modified", "deleted") for v in r[k])
            for d, r in rows.items()}


class ByDir(TreeCase):
    # Below the root: the changes made between the runs.
    CHANGES = [("new", "added", 5), ("d1", "added", 0), ("d1/d2", "added", 0),
               ("d1/d2/y", "added", 3), ("m/f", "modified", 7), ("gone/x", "deleted", 4),
               ("m/deep/er/z", "added", 2)]

    def make(self, tree):
        for rel, data in [("top", b"t"), ("m/f", b"f"), ("gone/x", b"xxxx"), ("here/k", b"k"),
                          ("m/deep/er/old", b"o")]:
            p = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)

    def change(self, tree):
        for rel, data in [("new", b"55555"), ("d1/d2/y", b"333"), ("m/f", b"7777777"),
                          ("m/deep/er/z", b"22")]:
            p = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        os.unlink(os.path.join(tree, "gone", "x"))

    def check(self, out, label, changes):
        for depth in (0, 1, 2, 3):
            r = report("--workdir", out, "--by-dir", str(depth), "--format", "json")
            self.assertEqual((r.returncode, r.stderr), (1, b""))
            got = {}
            for line in r.stdout.splitlines():
                x = json.loads(line)
                got[x["p"]] = (x["added"], x["added_bytes"], x["modified"], x["modified_bytes"],
                               x["deleted"], x["deleted_bytes"])
            self.assertEqual(got, expected_tally(label, changes, depth), (label, depth))

    def test_every_spelling_of_the_root(self):
        base = os.path.join(self.tmp, "base")
        tree = os.path.join(base, "tree")
        # (root as given, working directory, the root's record)
        spellings = [(".", tree, "."), ("..", os.path.join(tree, "here"), ".."),
                     ("tree", base, "tree"), ("tree/", base, "tree"), ("./tree/", base, "tree"),
                     ("../base/tree", base, "../base/tree"), (tree, "/", tree),
                     (tree + "/", "/", tree)]
        for i, (root, cwd, label) in enumerate(spellings):
            with self.subTest(root=root):
                subprocess.run(["rm", "-rf", base], check=True)
                self.make(tree)
                out = os.path.join(self.tmp, "out%d" % i)
                bm = os.path.join(out, "begin-manifest.jsonl.gz")
                r = run("begin", "--workdir", out, "--root", root, cwd=cwd)
                self.assertEqual(r.code, 0, r.err)
                self.assertEqual(read_manifest(bm)[0]["p"], label)
                self.change(tree)
                s = run("end", "--workdir", out, "--root", root, "--begin-manifest", bm,
                        cwd=cwd).summary()
                self.assertIsNone(s["errors"])
                self.check(out, label, self.CHANGES)

    def test_the_file_system_root(self):
        """Records under "/" as the walk writes them, in manifests made here."""
        def rec(p, t="f", s=0):
            return {"p": p, "t": t, "s": s, "m": 1, "mode": "100644" if t == "f" else "40755"}
        begin = [rec("/", "d"), rec("/etc", "d"), rec("/etc/a", s=1), rec("/etc/gone", s=4),
                 rec("/top", s=1)]
        end = [rec("/", "d"), rec("/etc", "d"), rec("/etc/a", s=5), rec("/etc/b/c", s=3),
               rec("/new", s=2), rec("/top", s=1)]
        out = os.path.join(self.tmp, "fs")
        os.mkdir(out)
        write_manifest(os.path.join(out, "begin-manifest.jsonl.gz"), begin)
        write_manifest(os.path.join(out, "end-manifest.jsonl.gz"), end)
        self.check(out, "/", [("etc/a", "modified", 5), ("etc/gone", "deleted", 4),
                              ("etc/b/c", "added", 3), ("new", "added", 2)])


class InvisibleNames(TreeCase):
    def test_text_form_quotes_what_shows_as_nothing(self):
        """Each name is added; the text line shows it quoted with the
        character escaped, or as it is; JSON keeps the name's bytes."""
        table = [
            ("z\u115fz", '"z\\u115fz"'),  # Hangul fillers
            ("z\u1160z", '"z\\u1160z"'),
            ("z\u3164z", '"z\\u3164z"'),
            ("z\uffa0z", '"z\\uffa0z"'),
            ("z\u034fz", '"z\\u034fz"'),  # combining grapheme joiner
            ("z\u17b4z", '"z\\u17b4z"'),
            ("z\u180bz", '"z\\u180bz"'),
            ("z\ufe0fz", '"z\\ufe0fz"'),  # variation selectors
            ("z\U000e0100z", '"z\\U000e0100z"'),
            ("z\u200bz", '"z\\u200bz"'),  # escaped before too
            ("z\u00adz", '"z\\u00adz"'),
            ("z\U000e0041z", '"z\\U000e0041z"'),
            ("zz", "zz"),
            ("z\u1100z", "z\u1100z"),  # a Hangul letter is shown
            ("caf\u00e9", "caf\u00e9"),
            ("z\u3163z", "z\u3163z"),
        ]
        os.mkdir(os.path.join(self.root, "d"))
        self.begin()
        for name, _ in table:
            self.write("d/" + name, b"")
        self.end()
        r = report("--workdir", self.out)
        self.assertEqual((r.returncode, r.stderr), (1, b""))
        got = {}
        for line in r.stdout.decode().splitlines():
            self.assertTrue(line.startswith("A f - "), line)
            got[line[len("A f - "):]] = True
        base = self.root + "/d/"
        want = [('"' + base + shown[1:]) if shown.startswith('"') else base + shown
                for _, shown in table]
        self.assertEqual(sorted(got), sorted(want))
        js = report("--workdir", self.out, "--format", "json")
        names = {json.loads(l)["p"] for l in js.stdout.splitlines()}
        self.assertEqual(names, {base + n for n, _ in table})
        # The tool's own quoted form is unchanged: a filler stays as it is.
        r = run("b\u115f", "--workdir", self.out)
        self.assertEqual(r.err.decode(), 'vexal-korvane: unknown phase "b\u115f" (want begin|end)\n')
        # The per-directory table shows a directory by the same rule.
        os.mkdir(os.path.join(self.root, "e\u3164"))
        self.write("e\u3164/f", b"12")
        self.end()
        r = report("--workdir", self.out, "--by-dir", "1")
        self.assertIn(b'  "' + self.root.encode() + b'/e\\u3164"\n', r.stdout)


if __name__ == "__main__":
    unittest.main()
