"""Renames with edits against git: the deleted and added files the report
pairs by the likeness of their contents are the pairs `git diff -M` finds
between two commits of the two trees, at several thresholds; the rename's
diff is git's, and `git apply` of the whole --diff output makes the end
tree of the begin tree. Without both archives nothing is paired that way."""
# ctest-cost: 6
import json
import os
import re
import shutil
import subprocess

import vkharness
from vkharness import TreeCase
from test_report import REPORT, report


def body(tag, n, changed=()):
    """n lines led by tag; the lines whose numbers are in `changed` rewritten."""
    return b"".join((b"%s rewritten %d, not what it was\n" if i in changed else
                     b"%s line %d of the file\n") % (tag, i) for i in range(n))


BEGIN = {
    "conf/app.conf": body(b"app", 40),
    "lib/old.txt": body(b"lib", 20),
    "src/main.c": body(b"main", 50),
    "data/orig": body(b"dup", 30),
    "keep": body(b"keep", 5),
}
# rel: new content, or None for a deletion.
CHANGES = {
    # about 92 % kept, under another name
    "conf/app.conf": None, "etc/app.conf": body(b"app", 40, {3, 17, 30}),
    # about 20 % kept
    "lib/old.txt": None, "lib/new.txt": body(b"lib", 20, set(range(4, 20))),
    # two candidates: about 90 % and about 72 % kept
    "src/main.c": None, "src/a/main.c": body(b"main", 50, set(range(45, 50))),
    "src/b/main2.c": body(b"main", 50, set(range(0, 14))),
    # one deleted file, two added with its content
    "data/orig": None, "copies/x": body(b"dup", 30), "copies/y": body(b"dup", 30),
    # modified: its begin side kept as the search reads the begin archive
    "keep": body(b"keep", 5, {2}),
}


def git(cwd, *args):
    return subprocess.run(["git", "-c", "core.quotePath=false", *args], cwd=cwd, check=True,
                          capture_output=True).stdout


def files(top):
    got = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                got[os.path.relpath(p, top)] = f.read()
    return got


class SimilarRenames(TreeCase):
    def setUp(self):
        super().setUp()
        for rel, data in BEGIN.items():
            self.write(rel, data)

    def change(self):
        for rel, data in CHANGES.items():
            if data is None:
                os.unlink(os.path.join(self.root, rel))
            else:
                self.write(rel, data)

    def repo(self):
        """A scratch repository with the begin tree in one commit and the end
        tree in the next (the tree is at its top)."""
        g = os.path.join(self.tmp, "git")
        shutil.copytree(self.root, g)
        git(g, "init", "-q")
        git(g, "add", "-A")
        git(g, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "begin")
        return g

    def finish_repo(self, g):
        for rel in list(files(g)):
            if not rel.startswith(".git/"):
                os.unlink(os.path.join(g, rel))
        for rel, data in files(self.root).items():
            p = os.path.join(g, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        git(g, "add", "-A")
        git(g, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "end")

    def ours(self, *args):
        r = report("--workdir", self.out, "--format", "json", *args)
        self.assertEqual(r.returncode, 1, r.stderr)
        got = {}
        for line in r.stdout.splitlines():
            j = json.loads(line)
            if j["t"] != "f":
                continue
            rel = os.path.relpath(j["p"], self.root)
            if j["change"] == "renamed":
                got[rel] = ("R", os.path.relpath(j["op"], self.root), j["similarity"])
            else:
                got[rel] = (j["change"][0].upper(), None, None)
        return got, r.stderr

    def theirs(self, g, *args):
        out = git(g, "diff", "--name-status", "-z", *args, "HEAD~", "HEAD").split(b"\0")[:-1]
        got, i = {}, 0
        while i < len(out):
            status = out[i].decode()
            if status.startswith("R"):
                got[out[i + 2].decode()] = ("R", out[i + 1].decode(), int(status[1:]))
                i += 3
            else:
                got[out[i + 1].decode()] = (status, None, None)
                i += 2
        return got

    def test_pairs_are_git_diff_m_pairs(self):
        self.begin("--bytes")
        g = self.repo()
        self.change()
        self.end()
        self.finish_repo(g)
        for ours, theirs in [((), ("-M",)), (("-M95%",), ("-M95%",)), (("-M8",), ("-M8",)),
                             (("--find-renames=75%",), ("--find-renames=75%",)),
                             (("-M",), ("-M50%",))]:
            with self.subTest(threshold=ours):
                got, err = self.ours(*ours)
                self.assertEqual(err, b"")
                self.assertEqual(got, self.theirs(g, *theirs))
        got, _ = self.ours()
        # The clear cases as they read: paired, left, and the nearer candidate.
        self.assertEqual(got["etc/app.conf"], ("R", "conf/app.conf", 89))
        self.assertEqual((got["lib/new.txt"], got["lib/old.txt"]),
                         (("A", None, None), ("D", None, None)))
        self.assertEqual((got["src/a/main.c"], got["src/b/main2.c"]),
                         (("R", "src/main.c", 86), ("A", None, None)))
        self.assertEqual((got["copies/x"], got["copies/y"]),
                         (("R", "data/orig", 100), ("A", None, None)))
        self.assertEqual(self.ours("--no-renames")[0]["etc/app.conf"], ("A", None, None))

        # The text line: the similarity beside the other reasons; a rename
        # of the same bytes is 100.
        r = report("--workdir", self.out)
        # The times' values aside: keys only.
        text = re.sub(r"\bm=[^, ]*", "m", r.stdout.decode().replace(self.root + "/", ""))
        text = text.splitlines()
        self.assertIn("R f s=950>980,m,similarity=89 conf/app.conf -> etc/app.conf", text)
        self.assertIn("R f m,similarity=100 data/orig -> copies/x", text)

        # The rename's part of the diff is git's, byte for byte, and the
        # whole output replays with git apply on the begin tree.
        r = report("--workdir", self.out, "--diff", "--color=never")
        self.assertEqual(r.returncode, 1, r.stderr)
        member = self.root.lstrip("/") + "/"
        plain = r.stdout.replace(member.encode(), b"")
        # (git names the enclosing line in its hunk headers; the report does not)
        want = re.sub(rb"(?m)^(@@ [^@]* @@).+$", rb"\1",
                      git(g, "diff", "-M", "--full-index", "HEAD~", "HEAD", "--",
                          "conf/app.conf", "etc/app.conf"))
        self.assertIn(b"\n" + want, plain)
        self.assertTrue(want.startswith(b"diff --git a/conf/app.conf b/etc/app.conf\n"
                                        b"similarity index 89%\nrename from conf/app.conf\n"
                                        b"rename to etc/app.conf\nindex "), want)
        patch = b"".join(l + b"\n" for l in r.stdout.split(b"\n")[:-1]
                         if not l.startswith((b"A f ", b"D f ", b"R f ", b"M d ", b"M f ")))
        work = os.path.join(self.tmp, "replay")
        os.mkdir(work)
        subprocess.run("git archive HEAD~ | tar -x -C " + work, shell=True, cwd=g, check=True)
        subprocess.run(["git", "apply", "-p%d" % (2 + self.root.strip("/").count("/"))],
                       cwd=work, input=patch, check=True, capture_output=True)
        self.assertEqual(files(work), files(self.root))

        # The header's count of renames and the exit status agree with the
        # lines.
        head, rest = vkharness.run_on_terminal(REPORT, "--workdir", self.out,
                                                "--color=never")[0].split(b"\n", 1)
        renamed = sum(1 for l in rest.splitlines() if l.startswith(b"R "))
        self.assertEqual(renamed, 3)
        self.assertIn(("shown as renames: %d added and %d deleted" % (renamed, renamed)).encode(),
                      head)

    def test_without_both_archives_nothing_is_paired_by_content(self):
        self.begin()  # no byte archive
        self.change()
        self.end()
        plain = report("--workdir", self.out, "--no-renames")
        r = report("--workdir", self.out)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, plain.stdout, b""))
        r = report("--workdir", self.out, "-M90%")
        self.assertEqual(r.stdout, plain.stdout)
        self.assertEqual(r.stderr.decode(), "vexal-korvane-report: note: renames with edits are "
                         "not looked for without both archives: cannot show: no begin archive "
                         "(begin ran without --bytes)\n")


if __name__ == "__main__":
    import unittest
    unittest.main()
