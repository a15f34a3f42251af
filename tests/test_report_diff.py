"""vexal-korvane-report --diff: what changed inside each file, read back by
applying the diffs with GNU patch to the begin content and comparing with
the end content, and the lines that say what cannot be shown or trusted."""
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from vkharness import TreeCase

REPORT = os.path.abspath(os.environ.get("VK_REPORT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "vexal-korvane-report"))

CHANGE = re.compile(rb"^([ADMP]) (\S) (\S+) (.*)$")
BEGIN_T = 1_600_000_000
END_T = 1_700_000_000


def report(*args):
    return subprocess.run([REPORT, *args], capture_output=True, timeout=120)


def sections(out):
    """{shown path: (change line, the lines under it)} of a --diff report."""
    got = {}
    path = None
    for line in out.split(b"\n")[:-1]:
        m = CHANGE.match(line)
        if m:
            path = m.group(4)
            got[path] = (line, b"")
            continue
        assert path is not None, line
        got[path] = (got[path][0], got[path][1] + line + b"\n")
    return got


CUT = re.compile(rb"^@@ -(?:1|0,0) \+(?:1|0,0) @@\n(?=[^ +\-\\])", re.M)


def refusal(text):
    """The lines after the hunk cut short that ends a part both patch and
    git apply refuse; None when the part has none."""
    m = None
    for m in CUT.finditer(text):
        pass
    return None if m is None else text[m.end():]


def shown(text):
    """Whether the part holds the file's hunks in git's form."""
    return text.startswith(b"diff --git ") and refusal(text) is None and b"\n@@ -" in text


def lines(n, fmt="line %d\n"):
    return b"".join((fmt % i).encode() for i in range(1, n + 1))


# name: (begin content, end content); None: no such file on that side.
TEXT_CASES = {
    "edit": (lines(20), lines(20).replace(b"line 10\n", b"line ten\n")),
    "append": (lines(5), lines(9)),
    "delete-lines": (lines(12), lines(12).replace(b"line 4\nline 5\nline 6\n", b"")),
    "no-newline-end": (lines(6), lines(6) + b"tail"),
    "no-newline-both": (lines(3) + b"last", lines(3) + b"LAST"),
    "newline-added": (b"a\nb", b"a\nb\n"),
    "crlf": (b"one\r\ntwo\r\nthree\r\n", b"one\r\n2\r\nthree\r\nfour\r\n"),
    "emptied": (lines(4), b""),
    "filled": (b"", lines(4)),
    "added": (None, lines(7)),
    "added-no-newline": (None, b"only"),
    "deleted": (lines(8), None),
    "utf8": ("grüße\nκόσμε\n".encode(), "grüße\nκόσμε!\n".encode()),
    b"ill\xff\xfeformed": (lines(3), lines(4)),
}


class DiffCase(TreeCase):

    def put(self, rel, data, when):
        p = self.write(rel, data)
        os.utime(p, (when, when))

    def run_pair(self, cases, begin_args=("--bytes",), end_args=(), change=None):
        for name, (old, _) in cases.items():
            if old is not None:
                self.put(name, old, BEGIN_T)
        self.begin(*begin_args)
        for name, (old, new) in cases.items():
            p = os.path.join(self.root.encode(), name if isinstance(name, bytes)
                             else name.encode())
            if new is None:
                os.unlink(p)
            else:
                self.put(name, new, END_T)
        if change:
            change()
        self.end(*end_args)

    def diff(self, *extra):
        r = report("--workdir", self.out, "--diff", "--color=never", *extra)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, b"")
        return sections(r.stdout)

    def shown(self, name):
        raw = name if isinstance(name, bytes) else name.encode()
        p = os.path.join(self.root.encode(), raw)
        if all(32 <= c < 127 for c in raw):
            return p
        return ("\"" + "".join(chr(c) if 32 <= c < 127 else "\\x%02x" % c
                               for c in p) + "\"").encode()

    def apply(self, old, patch_text):
        """The content that patch makes of old (None: absent) with patch_text;
        None when patch removed the file."""
        d = tempfile.mkdtemp(dir=self.tmp)
        target = os.path.join(d, "f")
        if old is not None:
            with open(target, "wb") as f:
                f.write(old)
        # The hunks alone: git's header would have patch rename the file
        # under the path it names instead of the one given.
        at = patch_text.find(b"\n--- ")
        hunks = patch_text[at + 1:] if at >= 0 else patch_text
        r = subprocess.run(["patch", "--binary", "-s", "-u", target],
                           input=hunks, capture_output=True, cwd=d)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + patch_text)
        if not os.path.exists(target):
            return None
        with open(target, "rb") as f:
            return f.read()

    def test_patch_makes_the_end_content(self):
        self.run_pair(TEXT_CASES)
        # "deleted" and "added" are alike enough to pair as a rename: each
        # file is patched on its own here.
        got = self.diff("--no-renames")
        for name, (old, new) in TEXT_CASES.items():
            with self.subTest(name=name):
                line, text = got[self.shown(name)]
                want = b"A" if old is None else b"D" if new is None else b"M"
                self.assertEqual(line[:1], want)
                if text.endswith(b"\ncontent: empty\n"):
                    self.assertIn((old, new), ((None, b""), (b"", None)))
                    continue
                made = self.apply(old, text)
                if new is None:
                    self.assertIn(made, (None, b""))
                else:
                    self.assertEqual(made, new, text)

    def test_headers_and_hunks(self):
        self.run_pair({"conf": (lines(20), lines(20).replace(b"line 10\n", b"line ten\n"))})
        _, text = self.diff()[self.shown("conf")]
        member = self.root.lstrip("/") + "/conf"
        blob = lambda b: hashlib.sha1(b"blob %d\0" % len(b) + b).hexdigest()
        self.assertEqual(text, (
            "diff --git a/%s b/%s\nindex %s..%s 100644\n"
            "--- a/%s\n+++ b/%s\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n"
            "+line ten\n line 11\n line 12\n line 13\n"
            % (member, member, blob(lines(20)),
               blob(lines(20).replace(b"line 10\n", b"line ten\n")), member, member)).encode())

    def test_binary_link_and_same_content(self):
        old_bin, new_bin = b"\x00\x01\x02abc", b"\x00\x01\x02abd\xff"
        cases = {"bin": (old_bin, new_bin), "latin1": (b"caf\xe9\n", b"caf\xe8\n"),
                 "touched": (b"same\n", b"same\n"), "newbin": (None, b"\xff\xfe")}

        os.symlink("old-target", os.path.join(self.root, "lnk"))
        for name, (old, _) in cases.items():
            if old is not None:
                self.put(name, old, BEGIN_T)
        self.begin("--bytes")
        for name, (_, new) in cases.items():
            self.put(name, new, END_T)
        os.unlink(os.path.join(self.root, "lnk"))
        os.symlink("new target", os.path.join(self.root, "lnk"))
        os.symlink("fresh", os.path.join(self.root, "added-link"))
        self.end()
        got = self.diff()
        sha = lambda b: hashlib.sha256(b).hexdigest()
        # Binary content: git's line, then a hunk cut short by the sizes and
        # digests, so that neither patch nor git apply takes the line for a
        # change made.
        self.assertEqual(refusal(got[self.shown("bin")][1]), (
            "binary: begin 6 bytes, SHA-256 %s; end 7 bytes, SHA-256 %s; first difference "
            "at byte 5\n" % (sha(old_bin), sha(new_bin))).encode())
        self.assertIn(b"\nBinary files a/", got[self.shown("bin")][1])
        self.assertTrue(refusal(got[self.shown("latin1")][1]).startswith(b"binary: begin 5 bytes"))
        self.assertEqual(got[self.shown("touched")][1], b"content: the same 5 bytes\n")
        self.assertEqual(refusal(got[self.shown("newbin")][1]),
                         ("binary: 2 bytes, SHA-256 %s\n" % sha(b"\xff\xfe")).encode())
        self.assertIn(b"\nBinary files /dev/null and b/", got[self.shown("newbin")][1])
        # Links: mode 120000, the target as content.
        lnk = (self.root.lstrip("/") + "/lnk").encode()
        self.assertTrue(got[self.shown("lnk")][1].endswith(
            b" 120000\n--- a/%s\n+++ b/%s\n@@ -1 +1 @@\n-old-target\n\\ No newline at end of file\n"
            b"+new target\n\\ No newline at end of file\n" % (lnk, lnk)), got[self.shown("lnk")][1])
        self.assertIn(b"\nnew file mode 120000\n", got[self.shown("added-link")][1])
        self.assertTrue(got[self.shown("added-link")][1].endswith(
            b"\n@@ -0,0 +1 @@\n+fresh\n\\ No newline at end of file\n"))

    def test_added_file_is_capped(self):
        self.run_pair({"big": (None, lines(250))})
        _, text = self.diff()[self.shown("big")]
        body = text.split(b"\n")
        # The hunk counts every line and holds the first 200: patch and git
        # apply refuse it rather than build a shorter file.
        self.assertEqual(body[2:6], [b"index %s..%s" % (b"0" * 40, hashlib.sha1(
            b"blob %d\0" % len(lines(250)) + lines(250)).hexdigest().encode()),
            b"--- /dev/null", b"+++ b/" + self.shown("big")[1:], b"@@ -0,0 +1,250 @@"])
        self.assertEqual(body[6], b"+line 1")
        self.assertEqual(body[205], b"+line 200")
        self.assertEqual(body[206:], [b"... 50 more lines not shown", b""])

    def test_cannot_show(self):
        big = b"x" * 5000 + b"\n"
        huge = b"y\n" * ((8 << 20) // 2) + b"z\n"
        cases = {"a-huge": (huge, huge + b"w\n"), "b-dropped": (big, big + b"more\n"),
                 "c-kept": (b"a\n", b"b\n")}
        self.run_pair(cases, begin_args=("--bytes", "--max-begin-bytes", str(len(huge) + 100)))
        got = self.diff()
        # The huge file took most of the budget; the next one did not fit.
        self.assertEqual(refusal(got[self.shown("b-dropped")][1]),
                         b"cannot show: not in the begin archive\n")
        self.assertEqual(refusal(got[self.shown("a-huge")][1]),
                         b"cannot show: larger than the diff bound (8 MiB a side)\n")
        self.assertTrue(shown(got[self.shown("c-kept")][1]))

    def test_line_bound(self):
        many = b"a\n" * 50000
        self.run_pair({"at-bound": (many, many.replace(b"a", b"b", 1)),
                       "past-bound": (many + b"a\n", b"b\n" + many)})
        got = self.diff()
        self.assertEqual(refusal(got[self.shown("past-bound")][1]),
                         b"cannot show: more than 50000 lines a side\n")
        self.assertTrue(got[self.shown("at-bound")][1].endswith(b"@@ -1,4 +1,4 @@\n-a\n+b\n a\n a\n a\n"))

    def test_no_begin_archive(self):
        self.run_pair({"f": (b"a\n", b"b\n"), "g": (None, b"new\n")}, begin_args=())
        got = self.diff()
        self.assertEqual(refusal(got[self.shown("f")][1]),
                         b"cannot show: no begin archive (begin ran without --bytes)\n")
        # The added file needs only the end archive.
        self.assertTrue(shown(got[self.shown("g")][1]))
        os.unlink(os.path.join(self.out, "end-delta.tar.gz"))
        got = self.diff()
        self.assertEqual(refusal(got[self.shown("g")][1]),
                         b"cannot show: no end archive (the end run did not finish)\n")
        # Named on the command line, a missing archive is an error.
        r = report("--workdir", self.out, "--diff", "--end-delta",
                   os.path.join(self.out, "nope.tar.gz"))
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"nope.tar.gz: no such file or directory", r.stderr)

    def test_stale_archive_from_an_earlier_run(self):
        self.put("f", b"first\n", BEGIN_T)
        self.begin("--bytes")
        self.put("f", b"second\n", BEGIN_T)
        saved = self.begin()  # without --bytes: the older archive stays
        self.put("f", b"third\n", END_T)
        end = self.end()
        summary = os.path.join(self.tmp, "summaries")
        with open(summary, "wb") as f:
            f.write(saved.out + end.out)
        got = self.diff()
        self.assertRegex(refusal(got[self.shown("f")][1]),
                         rb"^cannot tell: .*begin-bytes\.tar\.gz was last modified before the "
                         rb"manifest of its run: it is left from an earlier run\n$")
        got = self.diff("--summary", summary)
        self.assertRegex(refusal(got[self.shown("f")][1]),
                         rb"^cannot tell: the summary of its run \(.* line 1\) names no "
                         rb"begin-bytes\.tar\.gz, so .* is left from an earlier run\n$")

    def test_digest_mismatch_with_summary(self):
        self.put("f", b"first\n", BEGIN_T)
        b = self.begin("--bytes")
        self.put("f", b"second\n", END_T)
        e = self.end()
        summary = os.path.join(self.tmp, "summaries")
        with open(summary, "wb") as f:
            f.write(b.out + e.out)
        got = self.diff("--summary", summary)
        self.assertTrue(got[self.shown("f")][1].startswith(b"diff --git a/"))
        # The same members, compressed again: other bytes than the run wrote.
        p = os.path.join(self.out, "begin-bytes.tar.gz")
        with gzip.open(p, "rb") as f:
            data = f.read()
        with open(p, "wb") as f:
            f.write(gzip.compress(data, 1))
        got = self.diff("--summary", summary)
        self.assertRegex(refusal(got[self.shown("f")][1]),
                         rb"^cannot tell: .*begin-bytes\.tar\.gz does not match the summary of "
                         rb"its run \(.* line 1\): it is \d+ bytes with SHA-256 [0-9a-f]{64}, "
                         rb"the summary names \d+ bytes with SHA-256 [0-9a-f]{64}\n$")
        # Without the summary the archive's members still match their records.
        self.assertTrue(self.diff()[self.shown("f")][1].startswith(b"diff --git a/"))

    def forged(self, members):
        """A begin archive of the given (name, content, mtime) members."""
        p = os.path.join(self.tmp, "forged.tar.gz")
        with tarfile.open(p, "w:gz", format=tarfile.PAX_FORMAT) as t:
            for name, data, mtime in members:
                ti = tarfile.TarInfo(name)
                ti.size = len(data)
                ti.mtime = mtime
                t.addfile(ti, io.BytesIO(data))
        return p

    def test_times_past_2262_and_before_1970(self):
        """A record's time beyond the 64-bit nanosecond count is stored
        wrapped, and the member keeps the true second: each file still shows
        its own diff, begin side and end side, added or modified."""
        begin_when = {"future": "2300-01-01 00:00:00.3", "past": "1938-05-01 12:00:00.7",
                      "far": "2600-06-30 23:59:59.6"}
        end_when = {"future": "2400-02-29 10:00:00.5", "past": "1969-12-31 23:59:59.2",
                    "far": "1901-12-14 00:00:00", "added-future": "2300-01-01 00:00:00.9",
                    "added-past": "1950-01-01"}
        cases = {name: (lines(6) if name in begin_when else None,
                        lines(6).replace(b"line 3\n", ("%s 3\n" % name).encode()))
                 for name in end_when}

        def touch(name, when):
            subprocess.run(["touch", "-h", "-d", when + " UTC", os.path.join(self.root, name)],
                           check=True)

        for name, (old, _) in cases.items():
            if old is not None:
                self.write(name, old)
                touch(name, begin_when[name])
        self.begin("--bytes", "--hash")
        for name, (_, new) in cases.items():
            self.write(name, new)
            touch(name, end_when[name])
        self.end("--hash")
        got = self.diff()
        for name, (old, new) in cases.items():
            with self.subTest(name=name):
                line, text = got[self.shown(name)]
                self.assertEqual(line[:1], b"A" if old is None else b"M")
                self.assertTrue(text.startswith(b"diff --git a/"), text)
                self.assertIn(b"\n--- /dev/null\n" if old is None else b"\n--- a/", text)
                self.assertEqual(self.apply(old, text), new, text)

    def test_names_as_the_archive_holds_them(self):
        """Members are paired on their names' bytes as written: tag
        characters (which a conversion to the C locale drops), ill-formed
        UTF-8, and two names that differ only by a tag character each get
        their own diff."""
        tag = "\U000e0001".encode()
        cases = {
            b"update" + tag + b".sh": (lines(4), lines(4, "updated %d\n")),
            b"pair" + "\U000e0061".encode() + b"x": (lines(5), lines(5, "tagged %d\n")),
            b"pairx": (lines(5), lines(5, "plain %d\n")),
            b"new" + tag: (None, b"added with a tag\n"),
            b"bad\xff\xfe" + tag: (b"old\n", b"new\n"),
        }
        self.run_pair(cases, begin_args=("--bytes", "--hash"), end_args=("--hash",))
        r = subprocess.run([REPORT, "--workdir", self.out, "--diff", "--color=never"],
                           capture_output=True, timeout=120, env={"LC_ALL": "C"})
        self.assertEqual((r.returncode, r.stderr), (1, b""))
        got = sections(r.stdout)
        self.assertEqual(len(got), len(cases), r.stdout)
        texts = [text for _, text in got.values()]
        for name, (old, new) in cases.items():
            with self.subTest(name=name):
                # Each end content is unlike the others: its own section
                # holds its first line, and only that section.
                mine = [t for t in texts if b"\n+" + new.split(b"\n")[0] + b"\n" in t]
                self.assertEqual(len(mine), 1, r.stdout)
                self.assertTrue(mine[0].startswith(b"diff --git "), mine[0])
                self.assertIn(b"\n--- ", mine[0])
                self.assertEqual(self.apply(old, mine[0]), new)

    def test_member_that_does_not_match_its_record(self):
        self.put("a", b"aaaa\n", BEGIN_T)
        self.put("b", b"bbbb\n", BEGIN_T)
        self.put("c", b"cccc\n", BEGIN_T)
        self.put("d", b"dddd\n", BEGIN_T)
        self.begin("--bytes", "--hash")
        for n in "abcd":
            self.put(n, b"new\n", END_T)
        self.end("--hash")
        m = self.root.lstrip("/") + "/"
        forged = self.forged([
            (m + "a", b"aaaa\n", BEGIN_T),        # as recorded
            (m + "b", b"bbb\n", BEGIN_T),         # shorter
            (m + "c", b"cccc\n", BEGIN_T - 60),   # another time
            (m + "d", b"XXXX\n", BEGIN_T),        # same size and time, other bytes
        ])
        got = self.diff("--begin-bytes", forged)
        self.assertTrue(got[self.shown("a")][1].startswith(b"diff --git a/"))
        prefix = b"cannot tell: the begin archive's member does not match the record: "
        self.assertEqual(refusal(got[self.shown("b")][1]),
                         prefix + b"it holds 4 bytes, the record 5\n")
        self.assertEqual(refusal(got[self.shown("c")][1]),
                         prefix + b"its modification time is not the record's\n")
        self.assertEqual(refusal(got[self.shown("d")][1]),
                         prefix + b"its content's SHA-256 is not the record's\n")

    def test_json_carries_the_diff(self):
        self.run_pair({"f": (b"a\n", b"b\n")})
        text = self.diff()[self.shown("f")][1]
        r = report("--workdir", self.out, "--diff", "--format", "json")
        objs = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual([o["diff"].encode() for o in objs], [text])

    def test_manifests_given_by_path_and_a_damaged_archive(self):
        self.run_pair({"a": (b"1\n", b"2\n"), "b": (lines(400), lines(401))})
        bm = os.path.join(self.out, "begin-manifest.jsonl.gz")
        em = os.path.join(self.out, "end-manifest.jsonl.gz")
        # The archives are found beside the manifests.
        r = report(bm, em, "--diff")
        self.assertEqual(sections(r.stdout), self.diff())
        # A begin archive cut short: what it still holds is shown, the rest
        # is said to be unreadable.
        p = os.path.join(self.out, "begin-bytes.tar.gz")
        with gzip.open(p, "rb") as f:
            data = f.read()
        cut = os.path.join(self.tmp, "cut.tar.gz")
        with open(cut, "wb") as f:
            f.write(gzip.compress(data[:2048 + 1024]))
        got = self.diff("--begin-bytes", cut)
        self.assertTrue(got[self.shown("a")][1].startswith(b"diff --git a/"))
        self.assertRegex(refusal(got[self.shown("b")][1]), rb"^cannot tell: the begin archive is "
                         rb"unreadable: .+\n$")
        r = report("--workdir", self.out, "--diff", "--by-dir", "1")
        self.assertEqual((r.returncode, r.stderr), (2, b"vexal-korvane-report: give either "
                                                       b"--diff or --by-dir, not both\n"))

    def test_renames_filters_and_the_page(self):
        self.put("moved", lines(30), BEGIN_T)
        self.put("edited", lines(10), BEGIN_T)
        self.put("zlast", lines(4), BEGIN_T)  # its new name comes first in walk order

        def move():
            os.rename(os.path.join(self.root, "moved"), os.path.join(self.root, "moved-to"))
            os.rename(os.path.join(self.root, "edited"), os.path.join(self.root, "edited-to"))
            with open(os.path.join(self.root, "edited-to"), "ab") as f:  # the same inode
                f.write(b"one more\n")
            os.utime(os.path.join(self.root, "edited-to"), (END_T, END_T))
            os.rename(os.path.join(self.root, "zlast"), os.path.join(self.root, "afirst"))
            with open(os.path.join(self.root, "afirst"), "r+b") as f:
                f.write(b"LINE")
            os.utime(os.path.join(self.root, "afirst"), (END_T, END_T))

        self.run_pair({"kept": (lines(5), lines(6)), "new": (None, b"n\n"), "old": (b"o\n", None)},
                      begin_args=("--bytes", "--strict"), end_args=("--strict",), change=move)
        # Every line (the root changed in its times alone), as the page has.
        r = report("--workdir", self.out, "--diff", "--color=never", "--all-dirs")
        self.assertEqual((r.returncode, r.stderr), (1, b""))
        rename = re.compile(rb"^R f (\S+) (.*) -> (.*)$")
        got, path = {}, None
        for line in r.stdout.split(b"\n")[:-1]:
            m = CHANGE.match(line) or rename.match(line)
            if m:
                path = line
                got[path] = b""
            else:
                got[path] += line + b"\n"
        root = self.root.encode()
        moved = b"R f - %s/moved -> %s/moved-to" % (root, root)
        edited = [k for k in got if k.startswith(b"R f ") and k.endswith(b"/edited-to")]
        member = self.root.lstrip("/").encode()
        self.assertEqual(got[moved], b"diff --git a/%s/moved b/%s/moved-to\nsimilarity index 100%%\n"
                         b"rename from %s/moved\nrename to %s/moved-to\n"
                         b"content: the same %d bytes\n" % (member, member, member, member,
                                                           len(lines(30))))
        self.assertEqual(len(edited), 1, got)
        text = got[edited[0]]
        member = self.root.lstrip("/").encode()
        self.assertIn(b"\n--- a/%s/edited\n+++ b/%s/edited-to\n" % (member, member), text)
        self.assertTrue(text.startswith(b"diff --git a/%s/edited b/%s/edited-to\nsimilarity index "
                                        % (member, member)), text)
        self.assertEqual(self.apply(lines(10), text), lines(10) + b"one more\n")
        first = [k for k in got if k.startswith(b"R f ") and k.endswith(b"/afirst")]
        self.assertEqual(len(first), 1, got)
        self.assertEqual(self.apply(lines(4), got[first[0]]), b"LINE" + lines(4)[4:])
        # Without renames the pairs are their deletions and additions, each
        # with its content.
        plain = self.diff("--no-renames")
        self.assertEqual(plain[self.shown("moved")][0][:1], b"D")
        self.assertEqual(self.apply(None, plain[self.shown("moved-to")][1]), lines(30))
        # A filter keeps the kinds it names, each with the same diff (under
        # --strict the root, whose entries changed, is modified too; folded
        # unless --all-dirs).
        only = self.diff("--filter", "M", "--all-dirs")
        self.assertEqual(set(only), {root, self.shown("kept")})
        self.assertEqual(only[self.shown("kept")][1], plain[self.shown("kept")][1])
        for extra in ("--name-only", "-z"):
            r = report("--workdir", self.out, "--diff", extra)
            self.assertEqual((r.returncode, r.stderr), (2, b"vexal-korvane-report: --name-only "
                             b"and -z list paths; --diff shows what changed inside them\n"))
        # The page holds each change's diff beside its row, the same text.
        r = report("--workdir", self.out, "--diff", "--format", "html", "--all-dirs")
        self.assertEqual(r.returncode, 1, r.stderr)
        m = re.search(rb'<script type="application/json" id="vk-data">(.*?)</script>',
                      r.stdout, re.S)
        rows = sorted(row["d"].encode() for row in json.loads(m.group(1))["rows"])
        self.assertEqual(rows, sorted(got.values()))

    def test_color(self):
        self.run_pair({"f": (b"a\n", b"b\n")})
        plain = report("--workdir", self.out, "--diff").stdout
        self.assertNotIn(b"\x1b", plain)
        colored = report("--workdir", self.out, "--diff", "--color=always").stdout
        self.assertIn(b"\x1b[31m-a\x1b[m\n\x1b[32m+b\x1b[m\n", colored)
        self.assertEqual(re.sub(rb"\x1b\[[0-9;]*m", b"", colored), plain)
        # Alone, --color is always; it never takes the next argument.
        self.assertEqual(report("--diff", "--color", "--workdir", self.out).stdout, colored)
        # A WHEN as the next word is refused, not read as a manifest.
        for when in ("always", "never", "auto"):
            for extra in (["--workdir", self.out], [], ["b", "e"]):
                r = report("--diff", "--color", when, *extra)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr, b"vexal-korvane-report: --color takes its value as "
                                 b"--color=WHEN: give --color=%s, not --color %s\n"
                                 % (when.encode(), when.encode()))
        r = report("--workdir", self.out, "--diff", "--color=sometimes")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, b"vexal-korvane-report: invalid --color \"sometimes\": "
                         b"want auto, always or never\n")


if __name__ == "__main__":
    unittest.main()
