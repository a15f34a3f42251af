"""vexal-korvane-report --stat and --numstat held to git: the two states of
a tree committed in a scratch repository, `git diff --stat=80` and
`git diff --numstat` between the commits (with --no-renames on both sides,
or renames that both find), byte for byte."""
import os
import shutil
import subprocess
import unittest

from vkharness import TreeCase
from test_report import report

# git as the oracle, away from any configuration of the machine's user.
GIT_ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null",
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", LC_ALL="C")


def lines(a, b):
    return b"".join(b"line %d\n" % i for i in range(a, b))


LONG = "a-rather-long-directory-name/with-a-longer-subdirectory-below-it/and-a-file-name.conf"


def wide_before(t):
    t.write("edit", lines(1, 20))
    t.write("edit-big", lines(1, 400))
    t.write("gone", lines(1, 7))
    t.write("gone-empty")
    t.write("emptied", lines(1, 4))
    t.write("bin", b"\0\1\2abc")
    t.write("bin-gone", b"\0" * 9)
    t.write("bin-mode", b"\0mode")
    t.write("run.sh", b"#!/bin/sh\n")
    t.write("sp ace", b"x\n")
    t.write(" lead", b"x\n")
    t.write("gr\u00fc\u00dfe", b"1\n")
    t.write(b"esc\x1b[31mred\ttab\"q\\b\xff", b"1\n")
    t.write(LONG, lines(1, 5))
    t.write("touched", b"same\n")
    t.write("d.conf", b"1\n")
    t.write("f2l", b"was a file\n")
    os.symlink("target", os.path.join(t.root, "lnk"))


def wide_after(t):
    t.write("edit", lines(1, 20).replace(b"line 10\n", b"line ten\n"))
    t.write("edit-big", lines(150, 600))
    os.unlink(os.path.join(t.root, "gone"))
    os.unlink(os.path.join(t.root, "gone-empty"))
    t.write("emptied", b"")
    t.write("added", lines(1, 31))
    t.write("added-empty")
    t.write("added-no-newline", b"one\ntwo")
    t.write("bin", b"\0\1\2abcd\xff")
    os.unlink(os.path.join(t.root, "bin-gone"))
    t.write("bin-added", bytes(range(256)))
    os.chmod(os.path.join(t.root, "bin-mode"), 0o755)
    os.chmod(os.path.join(t.root, "run.sh"), 0o755)
    t.write("sp ace", b"x\ny\n")
    t.write(" lead", b"y\n")
    t.write("gr\u00fc\u00dfe", b"2\n")
    t.write(b"esc\x1b[31mred\ttab\"q\\b\xff", b"2\n")
    t.write(LONG, lines(2, 9))
    os.utime(os.path.join(t.root, "touched"), (1, 1))
    t.write("d.conf", b"2\n")
    t.write("d/x", b"below\n")  # git lists "d.conf" first, the walk "d/x"
    os.unlink(os.path.join(t.root, "f2l"))
    os.symlink("now a link", os.path.join(t.root, "f2l"))
    os.unlink(os.path.join(t.root, "lnk"))
    os.symlink("other", os.path.join(t.root, "lnk"))
    os.mkdir(os.path.join(t.root, "empty-dir"))  # nothing for git
    os.mkfifo(os.path.join(t.root, "fifo"))


def small_before(t):
    t.write("a", lines(1, 4))
    t.write("b/c", b"c\n")


def small_after(t):
    t.write("a", lines(2, 5))
    os.unlink(os.path.join(t.root, "b/c"))


def one_before(t):
    t.write("only", b"x\n")


def one_after(t):
    t.write("only", b"y\n")


def moves_before(t):
    t.write("top", lines(1, 50))
    t.write("zz", lines(100, 110))
    t.write("b1", b"\0binary")
    t.write("d/one", lines(200, 220))
    t.write("d/sub/two", lines(300, 330))
    t.write("x/three", lines(400, 440))
    t.write("edited", lines(1, 5))


def moves_after(t):
    def mv(a, b):
        os.makedirs(os.path.dirname(os.path.join(t.root, b)), exist_ok=True)
        os.rename(os.path.join(t.root, a), os.path.join(t.root, b))
    mv("top", "a/top")
    mv("zz", "aa")
    mv("b1", "b2")
    mv("d", "e")  # a directory moved whole: a rename of each file for git
    mv("x/three", "x/four")
    t.write("edited", lines(2, 6))


def edit_move_before(t):
    t.write("etc/app.conf", lines(1, 30))
    t.write("d/one", b"1\n")
    t.write("d/sub/three", lines(1, 6))
    t.write("d/two", lines(1, 13))
    os.symlink("one", os.path.join(t.root, "d/lnk"))


def edit_in_place(p, data):
    with open(p, "r+b") as f:  # the same inode: --strict pairs the rename
        f.truncate(0)
        f.write(data)


def edit_move_after(t):
    p = os.path.join(t.root, "etc/app.conf")
    edit_in_place(p, lines(1, 30).replace(b"line 7\n", b"line seven\n"))
    os.rename(p, os.path.join(t.root, "etc/app.conf.new"))
    # A directory moved whole, one file below it edited too.
    os.rename(os.path.join(t.root, "d"), os.path.join(t.root, "e"))
    edit_in_place(os.path.join(t.root, "e/two"), lines(1, 14))


# name: (before, after, begin and end options, renames)
SCENARIOS = {
    "wide": (wide_before, wide_after, (), False),
    "small": (small_before, small_after, (), False),
    "one": (one_before, one_after, (), False),
    # Renames paired by their digests, as git pairs files of equal content.
    "moves": (moves_before, moves_after, ("--hash",), True),
    # Renames with an edit, paired by identity; their old content from the
    # rename spool.
    "edit-move": (edit_move_before, edit_move_after, ("--strict",), True),
}


class Stat(TreeCase):

    def git(self, *args):
        r = subprocess.run(["git", "--git-dir", self.gitdir, "--work-tree", self.root, *args],
                           capture_output=True, env=GIT_ENV, check=True)
        return r.stdout

    def commit(self):
        self.git("add", "-A")
        self.git("commit", "-q", "--allow-empty", "-m", "state")

    def pair(self, before, after, begin_args=("--bytes",), end_args=()):
        self.gitdir = os.path.join(self.tmp, "git")
        subprocess.run(["git", "init", "-q", "--bare", self.gitdir], check=True, env=GIT_ENV)
        before(self)
        self.begin(*begin_args)
        self.commit()
        after(self)
        self.end(*end_args)
        self.commit()

    def test_equal_to_git(self):
        forms = {
            ("--stat",): ("--stat=80",),
            ("--numstat",): ("--numstat",),
            ("--stat", "--color=always"): ("--stat=80", "--color=always"),
        }
        for name, (before, after, scan, renames) in SCENARIOS.items():
            with self.subTest(scenario=name):
                self.tearDown()
                self.setUp()
                self.pair(before, after, ("--bytes", *scan), scan)
                pairing = () if renames else ("--no-renames",)
                for mine, gits in forms.items():
                    want = self.git("diff", *pairing, *gits, "HEAD~", "HEAD")
                    r = report("--workdir", self.out, *pairing, *mine)
                    self.assertEqual((r.returncode, r.stderr), (1, b""), mine)
                    self.assertEqual(r.stdout.decode("latin-1"), want.decode("latin-1"), mine)

    def test_content_not_at_hand(self):
        # Without the begin archive, every count that needs the begin side
        # is "-", and one note on standard error says why.
        def after(t):
            t.write("edit", b"2\n")
            t.write("new", b"n\n")
            os.chmod(os.path.join(t.root, "mode"), 0o755)
        def before(t):
            t.write("edit", b"1\n")
            t.write("mode", b"m\n")
        self.pair(before, after, begin_args=())
        r = report("--workdir", self.out, "--numstat")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, b"-\t-\tedit\n-\t-\tmode\n1\t0\tnew\n")
        self.assertEqual(r.stderr, b"vexal-korvane-report: note: --numstat: 2 files are shown "
                         b"with - counts, their content not at hand: no begin archive (begin "
                         b"ran without --bytes)\n")
        r = report("--workdir", self.out, "--stat")
        self.assertEqual(r.stdout, b" edit | -\n mode | -\n new  | 1 +\n"
                         b" 3 files changed, 1 insertion(+)\n")


if __name__ == "__main__":
    unittest.main()
