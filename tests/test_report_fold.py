"""vexal-korvane-report folds, in its text list, the directories changed only
in their times by entries added, deleted or renamed directly in them; every
other form lists them. Checked on real runs against the JSON lines and the
manifests read here with Python's gzip and json."""
import json
import os
import re
import subprocess
import unittest

from vkharness import TreeCase, raw_path, read_manifest, run_on_terminal
from test_report import REPORT, report

T0 = 1_600_000_000


class Fold(TreeCase):

    def make_pair(self):
        r = self.root
        for rel in ("add/keep", "rm/gone", "ren/old", "mode/keep", "touched/keep", "par/sub/f",
                    "par2/keep", "deep/a/b/c", "quiet/keep", "saved/conf"):
            self.write(rel, rel.encode())
        self.begin("--strict")
        self.write("add/new1", b"1")                  # added
        self.write("add/new2", b"2")
        os.unlink(os.path.join(r, "rm/gone"))         # deleted
        os.rename(os.path.join(r, "ren/old"), os.path.join(r, "ren/new"))  # renamed in place
        self.write("mode/new", b"m")                  # added, and the mode changed too
        os.chmod(os.path.join(r, "mode"), 0o700)
        os.utime(os.path.join(r, "touched"), (T0, T0))  # its times alone, no entry came or went
        os.rename(os.path.join(r, "par/sub"), os.path.join(r, "par2/sub"))  # moved whole
        self.write("deep/a/b/c", b"changed")          # modified deep below
        self.write("deep/z", b"z")                    # added after that subtree
        self.write("saved/conf.tmp", b"edited")       # saved through a new file
        os.rename(os.path.join(r, "saved/conf.tmp"), os.path.join(r, "saved/conf"))
        self.end("--strict")

    def lines(self, *args):
        r = report("--workdir", self.out, *args)
        self.assertEqual((r.returncode, r.stderr), (1, b""))
        return r.stdout

    def test_fold_and_every_other_form(self):
        self.make_pair()
        root = self.root.encode()
        folded = {root + b"/" + d for d in (b"add", b"rm", b"ren", b"par", b"par2", b"deep",
                                                  b"saved")}
        # The JSON lines hold every change, as the manifests show it.
        objs = [json.loads(l) for l in self.lines("--format", "json").splitlines()]
        paths = [o["p"].encode() for o in objs]
        for d in folded | {root + b"/mode", root + b"/touched"}:
            o = objs[paths.index(d)]
            self.assertEqual((o["change"], o["t"]), ("modified", "d"), o)
        begin = {raw_path(e): e for e in read_manifest(os.path.join(self.out,
                                                                    "begin-manifest.jsonl.gz"))}
        end = {raw_path(e): e for e in read_manifest(os.path.join(self.out,
                                                                  "end-manifest.jsonl.gz"))}
        for d in folded:
            self.assertNotEqual(begin[d]["m"], end[d]["m"], d)
            self.assertEqual(begin[d]["mode"], end[d]["mode"], d)
        # The text list: the JSON's changes less the folded directories, in
        # the same order, then one count line.
        text = self.lines().split(b"\n")
        self.assertEqual(text[-2:], [b"# folded 7 directories changed only in their times by "
                                     b"entries added, deleted or renamed in them; --all-dirs "
                                     b"lists them", b""])
        listed = [l.split(b" ", 3)[3] for l in text[:-2]]
        want = [(o["op"].encode() + b" -> " + p) if o["change"] == "renamed" else p
                for o, p in zip(objs, paths) if p not in folded]
        self.assertEqual(listed, want)
        for kept in (b"mode", b"touched"):
            self.assertIn(b"M d ", text[listed.index(root + b"/" + kept)])
        # --all-dirs lists every change, as JSON does.
        every = self.lines("--all-dirs").split(b"\n")[:-1]
        self.assertEqual(len(every), len(objs))
        self.assertEqual([l for l in every if l.split(b" ", 3)[3] not in folded], text[:-2])
        # The lists for scripts name every path; the counts stay.
        # (and the file moved with par/sub, which has no line of its own).
        along = root + b"/par2/sub/f"
        names = self.lines("--name-only").split(b"\n")[:-1]
        self.assertEqual([n for n in names if n != along], paths)
        self.assertEqual(self.lines("-z", "--name-only").split(b"\0")[:-1], names)
        self.assertEqual(self.lines("--by-dir", "1"), self.lines("--by-dir", "1", "--all-dirs"))
        out, code = run_on_terminal(REPORT, "--workdir", self.out, "--color=never")
        every_t, code_t = run_on_terminal(REPORT, "--workdir", self.out, "--all-dirs")
        self.assertEqual((code, code_t), (1, 1))
        self.assertEqual(out.split(b"\n")[0], every_t.split(b"\n")[0])
        self.assertTrue(out.split(b"\n")[0].startswith(b"added 7, modified 11, deleted 4,"), out)
        # A filter that leaves the entries out still folds their directories.
        self.assertEqual(self.lines("--filter", "M").split(b"\n")[-2], text[-2])
        # A violation is never folded.
        rules = os.path.join(self.tmp, "r.rules")
        with open(rules, "w") as f:
            f.write("allow *\ndeny /rm\n")
        judged = report("--workdir", self.out, "--rules", rules)
        self.assertEqual(judged.returncode, 1, judged.stderr)
        # The times' values aside: keys only.
        got = [re.sub(rb"\b([mc])=[^, ]*", rb"\1", l) for l in judged.stdout.split(b"\n")]
        self.assertEqual(got[:2], [b"deny@%s:2 M d m,c %s/rm" % (rules.encode(), root),
                                   b"deny@%s:2 D f - %s/rm/gone" % (rules.encode(), root)])
        self.assertEqual(got[-2], text[-2].replace(b"folded 7", b"folded 6"))

    def test_nothing_to_fold(self):
        """A directory whose times alone changed, with no entry added or
        deleted in it, keeps its line, and no count line is written."""
        self.write("d/f", b"x")
        self.begin("--strict")
        os.utime(os.path.join(self.root, "d"), (T0, T0))
        self.end("--strict")
        self.assertEqual(re.sub(rb"\b([mc])=[^, ]*", rb"\1", self.lines()),
                         b"M d m,c " + self.root.encode() + b"/d\n")


if __name__ == "__main__":
    unittest.main()
