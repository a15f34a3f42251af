#!/usr/bin/env python3
"""The path matcher against git: for a table of pattern lists and paths (and
a seeded sweep of generated ones), the pattern that decides each path and
whether the path is selected must be what `git check-ignore` says of the
same patterns in an ignore file, the paths created on disk in a scratch
repository."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("VK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
PROBE = os.path.join(BUILD, "path_match_probe")

D, F = True, False

# (patterns, [(path, is_directory)]): each list goes into the ignore file one
# pattern a line, each path is created (a directory or an empty file, with
# the directories above it) and asked about.
CASES = [
    # plain names at any depth, a leading "/" anchors, a trailing "/" wants
    # a directory
    ([b"*.o", b"build/", b"/top.txt", b"doc/*.txt"],
     [(b"a.o", F), (b"src/a.o", F), (b"src/a.o.c", F), (b"build", D), (b"src/build", D),
      (b"src/build/x.c", F), (b"lib/build", F), (b"top.txt", F), (b"sub/top.txt", F),
      (b"doc/a.txt", F), (b"doc/sub/a.txt", F), (b"x/doc/a.txt", F)]),
    # "!" includes again, but not below an excluded directory
    ([b"*.log", b"!keep.log", b"logs/", b"!logs/important.log", b"!/logs/"],
     [(b"a.log", F), (b"keep.log", F), (b"d/keep.log", F), (b"logs", D),
      (b"logs/important.log", F), (b"logs/x", F), (b"d/logs", D), (b"d/logs/important.log", F)]),
    ([b"a/*", b"!a/b", b"!c/d/e"],
     [(b"a", D), (b"a/b", D), (b"a/b/c", F), (b"a/c", F), (b"a/c2", D), (b"a/c2/f", F),
      (b"c/d/e", F)]),
    # a directory match covers everything below it
    ([b"/v/lib/", b"cache"],
     [(b"v", D), (b"v/lib", D), (b"v/lib/x/y/z", F), (b"v/lib2", D), (b"v/cache/q/r", F),
      (b"cache", F), (b"deep/er/cache", D), (b"deep/er/cache/f", F)]),
    # "**" in every position
    ([b"**/foo", b"bar/**", b"a/**/b", b"**/x/**", b"/q/**/*.c"],
     [(b"foo", F), (b"m/n/foo", F), (b"foo2", F), (b"bar", D), (b"bar/1", F),
      (b"bar/2/3", F), (b"z/bar/1", F), (b"a/b", F), (b"a/1/b", F), (b"a/1/2/b", F),
      (b"a/1/2/bb", F), (b"x", D), (b"x/f", F), (b"k/x/f", F), (b"k/x", D), (b"q/a.c", F),
      (b"q/r/s/a.c", F), (b"q/r/s/a.h", F), (b"w/q/a.c", F)]),
    ([b"**"], [(b"a", F), (b"b/c/d", F), (b"e", D)]),
    ([b"a/**"], [(b"a", D), (b"a/b", F), (b"a/c/d", F), (b"aa/b", F)]),
    ([b"**/"], [(b"f", F), (b"d", D), (b"d/f", F), (b"e/g/h", F)]),
    ([b"***/z", b"m/***", b"n/***/o"],
     [(b"z", F), (b"y/z", F), (b"m", D), (b"m/1", F), (b"n/o", F), (b"n/1/2/o", F)]),
    # "**" that does not stand between slashes is a "*"; git's literal
    # start before a "**" makes it one that does
    ([b"a**/b", b"x/c**", b"**y", b"p/**q", b"r**s/t", b"u/v**w"],
     [(b"ab", F), (b"a/b", F), (b"a/x/b", F), (b"ac/b", F), (b"ac/d/b", F), (b"x/c", F),
      (b"x/cd/e", F), (b"xy", F), (b"k/yy", F), (b"k/y", F), (b"p/q", F), (b"p/zq", F),
      (b"p/z/q", F), (b"rs/t", F), (b"rxs/t", F), (b"r/s/t", F), (b"u/vw", F),
      (b"u/v/w", F), (b"u/vzw", F)]),
    ([b"a/**/**/b", b"**/**/c", b"d/**/e/**/f"],
     [(b"a/b", F), (b"a/1/b", F), (b"a/1/2/3/b", F), (b"c", F), (b"1/c", F),
      (b"d/e/f", F), (b"d/1/e/2/f", F), (b"d/1/e/f", F), (b"d/f", F), (b"d/e", D)]),
    # brackets: sets, ranges, negation, classes, "]" first, escapes
    ([b"[abc]1", b"[!a]2", b"[^a]3", b"[a-c]4", b"[]]5", b"[]a]6", b"[!]]7", b"[a-]8",
      b"[-a]9", b"[\\]]0", b"[\\\\]x", b"[[]y", b"[[:digit:]]z", b"[[:space:]]w",
      b"[[:upper:][:punct:]]v", b"[[:]]u", b"[z-a]t", b"[a\\-c]s"],
     [(b"a1", F), (b"d1", F), (b"a2", F), (b"b2", F), (b"b3", F), (b"a3", F), (b"b4", F),
      (b"d4", F), (b"]5", F), (b"a6", F), (b"]7", F), (b"b7", F), (b"-8", F), (b"a8", F),
      (b"-9", F), (b"]0", F), (b"\\x", F), (b"[y", F), (b"7z", F), (b"\tw", F),
      (b"\x0bw", F), (b"\rw", F), (b" w", F), (b"Qv", F), (b"!v", F), (b"qv", F),
      (b"[u", F), (b":u", F), (b"[]u", F), (b"]u", F), (b"bt", F), (b"-s", F), (b"bs", F)]),
    ([b"[\x80-\xff]*", b"*[[:alpha:]]\xc3\xa9"],
     [(b"\xff", F), (b"\x80abc", F), (b"\x7f", F), (b"x\xc3\xa9", F), (b"\xc3\xa9", F)]),
    # escapes, blanks, and names that begin with "!" or "#"
    ([b"\\*", b"\\?q", b"\\[r", b"\\!bang", b"\\#hash", b"a\\ b", b"trail\\ ", b"sp  ",
      b"\\\\back", b"mid dle", b"\\a\\b\\c"],
     [(b"*", F), (b"x", F), (b"?q", F), (b"xq", F), (b"[r", F), (b"!bang", F),
      (b"#hash", F), (b"a b", F), (b"trail ", F), (b"trail", F), (b"sp", F), (b"sp  ", F),
      (b"\\back", F), (b"mid dle", F), (b"abc", F)]),
    # unusual bytes in names
    ([b"line?feed", b"tab\t*", b"\x01*", b"*.\xff", b"\xe2\x80\xae*", b"?"],
     [(b"line\nfeed", F), (b"tab\tx", F), (b"\x01ctl", F), (b"bin.\xff", F),
      (b"\xe2\x80\xaerlo", F), (b"k", F), (b"kk", F), (b"d/k", F)]),
    # anchoring: a leading slash, a slash inside, a trailing slash
    ([b"/a", b"b/c", b"/d/", b"e/", b"/*/g", b"/h/*/"],
     [(b"a", F), (b"x/a", F), (b"b/c", F), (b"x/b/c", F), (b"d", D), (b"d", F),
      (b"x/d", D), (b"e", F), (b"x/e", D), (b"x/e/f", F), (b"1/g", F), (b"1/2/g", F),
      (b"h/i", D), (b"h/j", F), (b"h/i/k", F)]),
    # an escaped slash is a slash, except that a "**" before one stands for
    # at least one directory; a slash in brackets matches nothing
    ([b"a\\/b", b"c\\/**", b"**\\/e", b"f[/]g", b"[!x]h", b"q**\\/r", b"s/**\\/t"],
     [(b"a/b", F), (b"c/d", F), (b"c", D), (b"k/e", F), (b"e", F), (b"f/g", F), (b"f", D),
      (b"yh", F), (b"xh", F), (b"qr", F), (b"q/r", F), (b"qq/z/r", F), (b"s/t", F),
      (b"s/1/t", F)]),
    # the last match decides, in both directions
    ([b"*.c", b"!a.c", b"a.c", b"!/b/*.c", b"b/x.c"],
     [(b"a.c", F), (b"b/y.c", F), (b"b/x.c", F), (b"c/x.c", F)]),
]


def git_decisions(workdir, patterns, paths):
    """git's verdict for each path: (index of the deciding line or -1,
    excluded)."""
    with open(os.path.join(workdir, ".gitignore"), "wb") as f:
        f.write(b"".join(p + b"\n" for p in patterns))
    out = subprocess.run(
        ["git", "-C", workdir, "check-ignore", "--stdin", "-z", "--non-matching", "-v"],
        input=b"".join(p + b"\0" for p, _ in paths), capture_output=True)
    if out.returncode not in (0, 1):
        raise AssertionError("git check-ignore: %r" % out.stderr)
    fields = out.stdout.split(b"\0")
    got = {}
    for i in range(0, len(fields) - 1, 4):
        _source, line, pattern, path = fields[i:i + 4]
        if line:
            got[path] = (int(line) - 1, not pattern.startswith(b"!"))
        else:
            got[path] = (-1, False)
    return [got[p] for p, _ in paths]


def probe_decisions(patterns, paths, steps=False):
    data = b"".join(b"P\0" + p + b"\0" for p in patterns)
    data += b"".join((b"D\0" if d else b"F\0") + p + b"\0" for p, d in paths)
    out = subprocess.run([PROBE] + (["--steps"] if steps else []), input=data,
                         capture_output=True)
    if out.returncode != 0:
        raise AssertionError("probe: %r" % out.stderr)
    res = []
    for line in out.stdout.decode().splitlines():
        f = line.split()
        res.append((int(f[0]), f[1] == "1") + ((int(f[2]),) if steps else ()))
    return res


def make_repo(paths):
    d = tempfile.mkdtemp(prefix="vk-pm-")
    subprocess.run(["git", "init", "-q", d], check=True)
    subprocess.run(["git", "-C", d, "config", "core.ignorecase", "false"], check=True)
    root = d.encode()
    for p, is_dir in paths:
        full = os.path.join(root, p)
        if is_dir:
            os.makedirs(full, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            open(full, "wb").close()
    return d


class PathMatchAgainstGit(unittest.TestCase):
    def check(self, patterns, paths):
        d = make_repo(paths)
        try:
            want = git_decisions(d, patterns, paths)
        finally:
            shutil.rmtree(d)
        got = probe_decisions(patterns, paths)
        for (p, is_dir), w, g in zip(paths, want, got):
            self.assertEqual(g, w, "patterns %r, %s %r" % (patterns, "dir" if is_dir else "file", p))

    def test_table(self):
        for patterns, paths in CASES:
            # a path that is a file in one place and a directory in another
            # needs a repository of its own
            seen = {}
            first, second = [], []
            for p, is_dir in paths:
                (second if p in seen else first).append((p, is_dir))
                seen[p] = is_dir
            with self.subTest(patterns=patterns):
                self.check(patterns, first)
                if second:
                    self.check(patterns, second)

    def test_generated(self):
        """Single patterns made from pieces that meet at their edges (stars
        next to slashes, brackets, escapes), each against the same tree: a
        copy of the tree per pattern list, in a directory of its own with
        the list in its own ignore file, so that git answers for all of them
        at once."""
        rng = random.Random(20261217)
        names = [b"a", b"b", b"ab", b"ba", b"a.c", b"[a]", b"*", b"a b", b"\xff", b"aa"]
        paths = set()
        for _ in range(40):
            depth = rng.randint(1, 4)
            paths.add(b"/".join(rng.choice(names) for _ in range(depth)))
        # every directory on the way is asked about too
        dirs = set()
        for p in paths:
            parts = p.split(b"/")
            for k in range(1, len(parts)):
                dirs.add(b"/".join(parts[:k]))
        files = sorted(p for p in paths if p not in dirs)
        tree = [(p, True) for p in sorted(dirs)] + [(p, False) for p in files]
        pieces = [b"a", b"b", b"*", b"**", b"?", b"/", b"[ab]", b"[!a]", b"\\*", b"\\ ", b".c",
                  b"[[:alpha:]]", b"\\a", b"\\/", b"[/a]"]
        lists = []
        while len(lists) < 120:
            pat = b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 6)))
            if rng.random() < 0.2:
                pat = b"/" + pat
            if rng.random() < 0.2:
                pat = pat + b"/"
            lists.append([pat] if rng.random() < 0.7 else [b"*", b"!" + pat])
        # The matcher refuses a pattern git can never match (an empty
        # component, a trailing backslash): such lists are held to git's
        # matching nothing.
        check = subprocess.run([PROBE], input=b"".join(b"C\0" + l[-1] + b"\0" for l in lists),
                               capture_output=True, check=True).stdout.decode().split()
        refused = [l[-1] for l, c in zip(lists, check) if c != "ok"]
        lists = [l for l, c in zip(lists, check) if c == "ok"]
        self.assertGreater(len(lists), 80)
        d = tempfile.mkdtemp(prefix="vk-pm-")
        try:
            subprocess.run(["git", "init", "-q", d], check=True)
            asked = []
            probe_in = b""
            for k, pats in enumerate(lists):
                top = b"t%d" % k
                os.makedirs(os.path.join(d.encode(), top))
                with open(os.path.join(d.encode(), top, b".gitignore"), "wb") as f:
                    f.write(b"".join(p + b"\n" for p in pats))
                for p, is_dir in tree:
                    full = os.path.join(d.encode(), top, p)
                    if is_dir:
                        os.makedirs(full, exist_ok=True)
                    else:
                        open(full, "wb").close()
                    asked.append(top + b"/" + p)
                probe_in += b"R\0\0" + b"".join(b"P\0" + p + b"\0" for p in pats)
                probe_in += b"".join((b"D\0" if isd else b"F\0") + p + b"\0" for p, isd in tree)
            out = subprocess.run(
                ["git", "-C", d, "check-ignore", "--stdin", "-z", "--non-matching", "-v"],
                input=b"".join(p + b"\0" for p in asked), capture_output=True)
            fields = out.stdout.split(b"\0")
            want = {}
            for i in range(0, len(fields) - 1, 4):
                _source, line, pattern, path = fields[i:i + 4]
                want[path] = (int(line) - 1, not pattern.startswith(b"!")) if line else (-1, False)
            got = subprocess.run([PROBE], input=probe_in, capture_output=True, check=True)
            got = [(int(a), b == "1") for a, b in
                   (l.split() for l in got.stdout.decode().splitlines())]
            self.assertEqual(len(got), len(asked))
            for path, g in zip(asked, got):
                k = int(path.split(b"/")[0][1:])
                self.assertEqual(g, want[path], "patterns %r, path %r" % (lists[k], path))
            # the refused patterns, without their "!", match nothing
            d2 = make_repo(tree)
            try:
                for pat in refused:
                    pat = pat[1:] if pat.startswith(b"!") else pat
                    self.assertEqual(set(git_decisions(d2, [pat], tree)), {(-1, False)}, pat)
            finally:
                shutil.rmtree(d2)
        finally:
            shutil.rmtree(d)


if __name__ == "__main__":
    unittest.main(verbosity=1)
