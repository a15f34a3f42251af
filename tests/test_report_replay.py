"""vexal-korvane-report --diff replayed: the whole output given to `git apply`
and to GNU `patch -p1 --batch` on a copy of the begin tree either rebuilds
the end tree exactly (content, executable bit, link targets) or fails, and
never touches a path it does not name; and no byte of hostile content
reaches the output as a terminal would act on it."""
# ctest-cost: 20
import json
import os
import re
import shutil
import stat
import subprocess
import unittest

from vkharness import TreeCase

REPORT = os.path.abspath(os.environ.get("VK_REPORT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "vexal-korvane-report"))

BEGIN_T = 1_600_000_000
END_T = 1_700_000_000
HOSTILE = b"ok\n\x1b[H\x1b[2J\x1b[1;1HM f - etc/fake\n\x9b31m\xc2\x9b2J\x1b]0;title\x07\n"


def lines(n):
    return b"".join(b"line %d\n" % i for i in range(1, n + 1))


def snapshot(top):
    """{relative path: (kind, bytes or target, executable)} of the files and
    links below top (neither tool writes directories)."""
    got = {}
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(d, name)
            rel = os.path.relpath(p, top)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                got[rel] = ("l", os.readlink(p), False)
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    got[rel] = ("f", f.read(), bool(st.st_mode & stat.S_IXUSR))
    return got


def w(root, rel, data, mode=0o644):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    os.chmod(p, mode)
    os.utime(p, (BEGIN_T, BEGIN_T))


def edit(root, rel, data):
    p = os.path.join(root, rel)
    with open(p, "r+b") as f:  # the same inode, so that --strict pairs a rename
        f.truncate(0)
        f.write(data)
    os.utime(p, (END_T, END_T))


def relink(root, rel, target):
    p = os.path.join(root, rel)
    os.unlink(p)
    os.symlink(target, p)


def mv(root, a, b):
    os.makedirs(os.path.dirname(os.path.join(root, b)), exist_ok=True)
    os.rename(os.path.join(root, a), os.path.join(root, b))


# name: (begin tree {rel: content, or (content, mode), or ("->", target)},
#        change(root), report options, expectation)
# expectation: "exact" both tools rebuild the end tree; "git" git apply
# does and patch refuses (git's binary patch); "refused" both refuse;
# "either" exact or refused, not fixed here (names the member lookup may
# not find). Renames need "--strict" (same inode) or "--hash" (same digest).
CASES = {
    "trailing-blank": ({}, lambda r: w(r, "etc/sshd_config ", b"PermitRootLogin yes\n"), (),
                       "exact"),
    "leading-blank": ({"x": b"x\n"}, lambda r: w(r, " lead", b"lead\n"), (), "exact"),
    "tab": ({"ta\tb": b"a\n"}, lambda r: edit(r, "ta\tb", b"b\n"), (), "exact"),
    "newline": ({}, lambda r: w(r, "nl\nname", b"n\n"), (), "exact"),
    "quote-backslash": ({'q"b': b"1\n", "b\\s": b"1\n"},
                        lambda r: (edit(r, 'q"b', b"2\n"), edit(r, "b\\s", b"2\n")), (), "exact"),
    "utf8-name": ({"grüße": b"1\n"}, lambda r: edit(r, "grüße", b"2\n"), (), "exact"),
    "tag-chars": ({}, lambda r: w(r, "bin/update\U000e0001.sh", b"#!/bin/sh\n"), (), "either"),
    "invalid-utf8": ({}, lambda r: w(r.encode(), b"bad\xffname", b"b\n"), (), "exact"),
    "capped-added": ({}, lambda r: w(r, "big", lines(205) + b"curl x | sh\n"), (), "refused"),
    # needs renames: the R line and its diff
    "rename": ({"old": lines(30)}, lambda r: mv(r, "old", "sub/new"), ("--strict",), "exact"),
    # needs renames: the R line and its diff
    "rename-edit": ({"old": lines(30)},
                    lambda r: (mv(r, "old", "new"), edit(r, "new", lines(31))), ("--strict",),
                    "exact"),
    # needs renames: the R line and its diff
    "rename-hash": ({"a/old": lines(9)}, lambda r: mv(r, "a/old", "b/new"), ("--hash",), "exact"),
    # needs renames: the R line and, under it, a rename of each file below
    "moved-dir": ({"d/one": b"1\n", "d/two": b"2\n"}, lambda r: mv(r, "d", "e"), ("--strict",),
                  "exact"),
    # needs renames: paired by digests, shown without reading the content
    "moved-dir-hash": ({"d/one": lines(3), "d/sub/two": lines(4)},
                       lambda r: mv(r, "d", "x/e"), ("--hash",), "exact"),
    # needs renames: files, a link and a directory moved along, one edited
    "moved-dir-mixed": ({"d/one": b"1\n", "d/sub/three": lines(5), "d/lnk": ("->", "one"),
                         "d/two": lines(12)},
                        lambda r: (mv(r, "d", "e"), edit(r, "e/two", lines(13))), ("--strict",),
                        "exact"),
    "moved-dir-no-renames": ({"d/one": b"1\n", "d/two": b"2\n"}, lambda r: mv(r, "d", "e"),
                             ("--strict", "--no-renames"), "exact"),
    "mode": ({"run": (b"echo\n", 0o644)}, lambda r: os.chmod(os.path.join(r, "run"), 0o755), (),
             "exact"),
    "mode-off-edit": ({"run": (b"echo\n", 0o755)},
                      lambda r: (os.chmod(os.path.join(r, "run"), 0o644),
                                 edit(r, "run", b"echo 2\n")), (), "exact"),
    "link-retarget": ({"lnk": ("->", "old-target")}, lambda r: relink(r, "lnk", "new target"),
                      (), "exact"),
    "link-added-deleted": ({"gone": ("->", "x")},
                           lambda r: (os.unlink(os.path.join(r, "gone")),
                                      os.symlink("../t", os.path.join(r, "fresh"))), (), "exact"),
    "file-to-link": ({"f": b"was a file\n"},
                     lambda r: (os.unlink(os.path.join(r, "f")), os.symlink("t", os.path.join(r, "f"))),
                     (), "exact"),
    "crlf": ({"w": b"one\r\ntwo\r\n"}, lambda r: edit(r, "w", b"one\r\n2\r\nthree\r\n"), (),
             "exact"),
    "no-final-newline": ({"n": b"a\nb"}, lambda r: edit(r, "n", b"a\nc"), (), "exact"),
    "deleted-and-empty": ({"del": lines(3), "e": b""},
                          lambda r: (os.unlink(os.path.join(r, "del")),
                                     os.unlink(os.path.join(r, "e")), w(r, "e2", b"")), (),
                          "exact"),
    "binary": ({"bin": b"\x00\x01abc"}, lambda r: edit(r, "bin", b"\x00\x02abcd\xff"),
               ("--binary",), "git"),
    "binary-added": ({}, lambda r: w(r, "nb", bytes(range(256)) * 3), ("--binary",), "git"),
    "binary-without-option": ({"bin": b"\x00\x01abc"}, lambda r: edit(r, "bin", b"\x00\x02"), (),
                              "refused"),
    "hostile": ({"app.conf": b"a=1\n"}, lambda r: edit(r, "app.conf", HOSTILE), (), "refused"),
    "hostile-text": ({"app.conf": b"a=1\n"}, lambda r: edit(r, "app.conf", HOSTILE), ("--text",),
                     "refused"),
    "hostile-binary": ({"app.conf": b"a=1\n"}, lambda r: edit(r, "app.conf", HOSTILE),
                       ("--binary",), "git"),
}
# Untouched neighbours: no tool may change them.
SENTINELS = {"etc/sshd_config": b"keep\n", "keep/file": b"k\n"}


class ReplayCase(TreeCase):

    def build(self, tree):
        for rel, spec in {**SENTINELS, **tree}.items():
            if isinstance(spec, tuple) and spec[0] == "->":
                p = os.path.join(self.root, rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                os.symlink(spec[1], p)
            elif isinstance(spec, tuple):
                w(self.root, rel, spec[0], spec[1])
            else:
                w(self.root, rel, spec)

    def member_root(self, top):
        return os.path.join(top, self.root.lstrip("/"))

    def copy_begin(self, name):
        top = os.path.join(self.tmp, name)
        shutil.copytree(self.root, self.member_root(top), symlinks=True)
        return top

    def run_case(self, tree, change, scan_args, report_args):
        self.build(tree)
        self.begin("--bytes", *scan_args)
        tops = [self.copy_begin("git"), self.copy_begin("patch")]
        change(self.root)
        self.end(*scan_args)
        r = subprocess.run([REPORT, "--workdir", self.out, "--diff", "--color=never",
                            *report_args], capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (1, b""))
        return r.stdout, tops

    def replay(self, out, top, cmd):
        r = subprocess.run(cmd, cwd=top, input=out, capture_output=True, timeout=60)
        return r.returncode, snapshot(self.member_root(top))

    def check(self, name, out, tops, want):
        begin = snapshot(self.member_root(tops[0]))
        end = snapshot(self.root)
        results = {
            "git": self.replay(out, tops[0], ["git", "apply", "-p1", "-"]),
            "patch": self.replay(out, tops[1], ["patch", "-p1", "--batch", "-s"]),
        }
        changed = {p for p in set(begin) | set(end) if begin.get(p) != end.get(p)}
        if os.environ.get("VK_REPLAY_SHOW"):
            print(name, {t: c for t, (c, _) in results.items()})
        for tool, (code, got) in results.items():
            with self.subTest(case=name, tool=tool):
                # Paths the output does not name stay as they were.
                for p in set(got) | set(begin):
                    if p not in changed:
                        self.assertEqual(got.get(p), begin.get(p), (p, out))
                if code == 0:
                    self.assertEqual(got, end, out)
                must = want == "exact" or (want == "git" and tool == "git")
                must_fail = want == "refused" or (want == "git" and tool == "patch")
                if must:
                    self.assertEqual(code, 0, out)
                if must_fail:
                    self.assertNotEqual(code, 0, out)

    def test_each_case(self):
        for name, (tree, change, scan_args, want) in CASES.items():
            with self.subTest(case=name):
                self.tearDown()
                self.setUp()
                report_args = [a for a in scan_args
                               if a in ("--binary", "--text", "--no-renames")]
                scan = [a for a in scan_args if a not in report_args]
                out, tops = self.run_case(tree, change, scan, report_args)
                self.check(name, out, tops, want)

    def test_all_cases_in_one_output(self):
        """The table at once (each case in its own directory): the whole
        output rebuilds the end tree or fails."""
        for binary in (False, True):
            with self.subTest(binary=binary):
                self.tearDown()
                self.setUp()
                tree = {}
                for name, (t, _, _, _) in CASES.items():
                    for rel, spec in t.items():
                        tree[name + "/" + rel] = spec
                self.build(tree)
                self.begin("--bytes", "--strict")
                tops = [self.copy_begin("git"), self.copy_begin("patch")]
                for name, (_, change, _, _) in CASES.items():
                    change(os.path.join(self.root, name))
                self.end("--strict")
                args = ["--binary"] if binary else []
                r = subprocess.run([REPORT, "--workdir", self.out, "--diff", "--color=never",
                                    *args], capture_output=True, timeout=60)
                self.assertEqual((r.returncode, r.stderr), (1, b""))
                self.check("all", r.stdout, tops, "either")

    def test_headers(self):
        """git's header forms, byte for byte."""
        tree = {"mod": lines(3), "run": b"x\n", "lnk": ("->", "a"), "del": b"d\n",
                "old": lines(30), "bin": b"\x00"}

        def change(r):
            edit(r, "mod", lines(4))
            os.chmod(os.path.join(r, "run"), 0o755)
            relink(r, "lnk", "b")
            os.unlink(os.path.join(r, "del"))
            mv(r, "old", "new ")
            w(r, "add", b"a\n", 0o755)
            edit(r, "bin", b"\x01")

        out, _ = self.run_case(tree, change, ["--strict"], [])
        m = self.root.lstrip("/")
        blob = lambda b: subprocess.run(["git", "hash-object", "--stdin"], input=b,
                                        capture_output=True, check=True).stdout.strip().decode()
        z = "0" * 40
        want = [
            "diff --git a/{m}/add b/{m}/add\nnew file mode 100755\nindex {z}..{a}\n"
            "--- /dev/null\n+++ b/{m}/add\n@@ -0,0 +1 @@\n+a\n",
            "diff --git a/{m}/bin b/{m}/bin\nindex {b0}..{b1} 100644\n"
            "Binary files a/{m}/bin and b/{m}/bin differ\n",
            "diff --git a/{m}/del b/{m}/del\ndeleted file mode 100644\nindex {d}..{z}\n"
            "--- a/{m}/del\n+++ /dev/null\n@@ -1 +0,0 @@\n-d\n",
            "diff --git a/{m}/lnk b/{m}/lnk\nindex {la}..{lb} 120000\n--- a/{m}/lnk\n"
            "+++ b/{m}/lnk\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n"
            "\\ No newline at end of file\n",
            "diff --git a/{m}/mod b/{m}/mod\nindex {m0}..{m1} 100644\n--- a/{m}/mod\n"
            "+++ b/{m}/mod\n@@ -1,3 +1,4 @@\n line 1\n line 2\n line 3\n+line 4\n",
            "diff --git a/{m}/old \"b/{m}/new \"\nsimilarity index 100%\nrename from {m}/old\n"
            "rename to \"{m}/new \"\ncontent: the same 231 bytes\n",
            "diff --git a/{m}/run b/{m}/run\nold mode 100644\nnew mode 100755\n",
        ]
        # In the list too, a path that ends in a blank is quoted.
        self.assertIn(b'R f - %s/old -> "%s/new "\n' % ((self.root.encode(),) * 2), out)
        for part in want:
            part = part.format(m=m, z=z, a=blob(b"a\n"), b0=blob(b"\x00"), b1=blob(b"\x01"),
                               d=blob(b"d\n"), la=blob(b"a"), lb=blob(b"b"), m0=blob(lines(3)),
                               m1=blob(lines(4)))
            self.assertIn(part.encode(), out)

    def test_no_terminal_control_from_content(self):
        """Hostile content and names: the only escape sequences in the output
        are the report's own colours, in every form of showing bytes."""
        tree = {"app.conf": b"a=1\n", "lnk": ("->", "t")}

        def change(r):
            edit(r, "app.conf", HOSTILE)
            w(r, "new\x1b[2J", HOSTILE)
            w(r, "big", HOSTILE * 300)
            relink(r, "lnk", "x\x1b]0;t\x07\xc2\x9b")

        out, _ = self.run_case(tree, change, [], [])
        def clean(text):
            # No C0 control but TAB, LF and a CR before LF, no DEL, no C1
            # control: neither in UTF-8 nor as a byte outside it.
            self.assertIsNone(re.search(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]|\r(?!\n)", text))
            self.assertIsNone(re.search("[\x80-\x9f\udc80-\udc9f]",
                                        text.decode("utf-8", "surrogateescape")))

        for args in ([], ["--text"], ["--binary"], ["--text", "--color=always"],
                     ["--binary", "--color=always"]):
            with self.subTest(args=args):
                r = subprocess.run([REPORT, "--workdir", self.out, "--diff", *args],
                                   capture_output=True, timeout=60)
                self.assertEqual((r.returncode, r.stderr), (1, b""))
                # The report's own colours are the only escape sequences.
                clean(re.sub(rb"\x1b\[(?:1|2|3[1-6]|1;31)?m", b"", r.stdout))
        # JSON and the page carry the same diff text in their own escapes.
        text = subprocess.run([REPORT, "--workdir", self.out, "--diff", "--color=never"],
                              capture_output=True, timeout=60).stdout
        r = subprocess.run([REPORT, "--workdir", self.out, "--diff", "--format", "json"],
                           capture_output=True, timeout=60)
        diffs = [json.loads(l).get("diff", "") for l in r.stdout.splitlines()]
        r = subprocess.run([REPORT, "--workdir", self.out, "--diff", "--format", "html"],
                           capture_output=True, timeout=60)
        m = re.search(rb'<script type="application/json" id="vk-data">(.*?)</script>',
                      r.stdout, re.S)
        rows = [row["d"] for row in json.loads(m.group(1))["rows"]]
        self.assertEqual(diffs, rows)
        for d in diffs:
            clean(d.encode("utf-8", "surrogateescape"))
            self.assertIn(d.encode("utf-8", "surrogateescape"), text)
        for opt in ("--text", "--binary"):
            r = subprocess.run([REPORT, "--workdir", self.out, opt], capture_output=True)
            self.assertEqual((r.returncode, r.stderr),
                             (2, b"vexal-korvane-report: --text and --binary go with --diff\n"))
        # --text shows the bytes escaped and says so in the file's header.
        r = subprocess.run([REPORT, "--workdir", self.out, "--diff", "--text", "--color=never"],
                           capture_output=True, timeout=60)
        self.assertIn(b"+\\x1b[H\\x1b[2J\\x1b[1;1HM f - etc/fake\n", r.stdout)
        self.assertIn(b"+\\x9b31m\\xc2\\x9b2J\\x1b]0;title\\x07\n", r.stdout)
        self.assertIn(b"\ncannot apply: bytes shown escaped (--text), so patch and git apply "
                      b"refuse this file\n--- a/", r.stdout)


if __name__ == "__main__":
    unittest.main()
