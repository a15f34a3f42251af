"""Renames against the counts, and the bytes written: a kind filter without
R lists a rename's halves, the lists for scripts and --by-dir name every
path below a moved directory, the header on a terminal says how many paths
the renames stand for, and a change of attributes alone writes no bytes.
The oracle is the tree itself, walked here before and after."""

import json
import os
import re
import shutil

import vkharness
from vkharness import TreeCase
from test_report import REPORT, report


def walk(root):
    """{path below root: (is a regular file, size)} of the whole tree."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (os.path.isfile(p) and not os.path.islink(p),
                                             st.st_size)
    return out


def on_terminal(*args):
    """Standard output of the report run on a pseudo-terminal."""
    return vkharness.run_on_terminal(REPORT, *args)[0]


class RenamesAndCounts(TreeCase):
    def setUp(self):
        super().setUp()
        for i in range(3):
            self.write(f"lib/many/f{i}", b"content %d\n" % i)
        self.write("lib/many/sub/deep", b"deep\n")
        self.write("home/att/stage/app.conf", b"listen = 1\n")
        self.write("gone", b"gone\n")
        self.write("stay", b"stay\n")
        self.begin("--hash")
        self.before = walk(self.root)
        shutil.move(self.p("lib/many"), self.p("lib/moved"))
        os.makedirs(self.p("etc/app.d"))
        shutil.move(self.p("home/att/stage/app.conf"), self.p("etc/app.d/app.conf"))
        os.unlink(self.p("gone"))
        self.write("new", b"fresh\n")
        self.end("--hash")
        self.after = walk(self.root)
        self.added = sorted(set(self.after) - set(self.before))
        self.deleted = sorted(set(self.before) - set(self.after))

    def p(self, rel):
        return os.path.join(self.root, rel)

    def lines(self, *args):
        r = report("--workdir", self.out, *args)
        self.assertEqual(r.returncode, 1, r.stderr)
        return r.stdout.decode().replace(self.root + "/", "").splitlines()

    def test_filter_without_r_lists_the_halves_as_no_renames_does(self):
        plain = self.lines("--no-renames")
        self.assertIn("A f - etc/app.d/app.conf", plain)
        for kinds, letters in [("A", "A"), ("D", "D"), ("AD", "AD"), ("AM", "AM")]:
            got = self.lines("--filter", kinds)
            self.assertEqual(got, [l for l in plain if l[0] in letters], kinds)
        # Halves agree with the tree.
        self.assertEqual(sorted(l.split(" ", 3)[3] for l in self.lines("--filter", "A")),
                         self.added)
        self.assertEqual(sorted(l.split(" ", 3)[3] for l in self.lines("--filter", "D")),
                         self.deleted)
        # With R, renames as before: the moved file and directory as R, the
        # rest as A and D.
        got = self.lines("--filter", "AR")
        self.assertIn("R f - home/att/stage/app.conf -> etc/app.d/app.conf", got)
        self.assertIn("R d entries=5 lib/many -> lib/moved", got)
        self.assertNotIn("A f - etc/app.d/app.conf", got)
        self.assertEqual(self.lines("--filter", "DR"),
                         [l for l in self.lines() if l[0] in "DR"])

    def test_lists_for_scripts_name_every_path_below_a_moved_directory(self):
        moved = sorted(p for p in self.added if p.startswith("lib/moved"))
        self.assertEqual(len(moved), 6)  # the directory, f0..f2, sub, sub/deep
        # The text list: one line for the directory moved whole.
        self.assertEqual([l for l in self.lines() if "lib/moved" in l],
                         ["R d entries=5 lib/many -> lib/moved"])
        names = self.lines("--name-only")
        self.assertEqual(sorted(p for p in names if p.startswith("lib/moved")), moved)
        # Every added path is named (a rename by its new path), no
        # deleted one that a rename stands for.
        self.assertTrue(set(self.added) <= set(names), names)
        self.assertEqual(set(names) - set(self.added), {"gone"})
        r = report("--workdir", self.out, "-z", "--name-only")
        z = [x.decode() for x in r.stdout.split(b"\0")[:-1]]
        self.assertEqual([os.path.relpath(x, self.root) for x in z], names)
        # -z records: each entry below the directory as its own rename.
        r = report("--workdir", self.out, "-z")
        recs = r.stdout.decode().replace(self.root + "/", "").split("\0")
        self.assertIn("R d entries=5 lib/many", recs)
        for rel in ("f0", "f1", "f2", "sub", "sub/deep"):
            i = recs.index("lib/moved/" + rel)
            self.assertRegex(recs[i - 1], r"^R [fd] - lib/many/" + re.escape(rel) + "$")

    def test_by_dir_charges_every_path(self):
        r = report("--workdir", self.out, "--by-dir", "999999999", "--format", "json")
        self.assertEqual(r.returncode, 1, r.stderr)
        rows = {os.path.relpath(j["p"], self.root): j for j in map(json.loads, r.stdout.splitlines())}
        self.assertEqual(sum(j["added"] for j in rows.values()), len(self.added))
        self.assertEqual(sum(j["deleted"] for j in rows.values()), len(self.deleted))
        self.assertEqual(rows["lib/moved"]["added"], 4)  # f0..f2 and sub
        self.assertEqual(rows["lib/moved/sub"]["added"], 1)
        self.assertEqual(sum(j["added_bytes"] for j in rows.values()),
                         sum(self.after[p][1] for p in self.added if self.after[p][0]))

    def test_header_says_what_the_renames_stand_for(self):
        data = on_terminal("--workdir", self.out, "--color=never")
        head, rest = data.split(b"\n", 1)
        plain = report("--workdir", self.out).stdout
        self.assertEqual(rest, plain)
        letters = [l[:1] for l in plain.splitlines()]
        renamed = len(self.added) - letters.count(b"A")
        self.assertEqual(renamed, len(self.deleted) - letters.count(b"D"))
        self.assertEqual(renamed, 7)
        self.assertEqual(head.decode(),
                         "added %d, modified 0, deleted %d, properties only 0; "
                         "security-relevant 0; shown as renames: %d added and %d deleted"
                         % (len(self.added), len(self.deleted), renamed, renamed))
        # Without renames in the list, the counts alone.
        head = on_terminal("--workdir", self.out, "--filter", "AD").split(b"\n", 1)[0]
        self.assertEqual(head.decode(), "added %d, modified 0, deleted %d, properties only 0; "
                         "security-relevant 0" % (len(self.added), len(self.deleted)))


class BytesWritten(TreeCase):
    def test_a_change_of_attributes_alone_writes_nothing(self):
        self.write("etc/conf", b"0123456789")
        self.write("etc/data", b"abc")
        self.begin("--strict")
        os.chmod(self.p("etc/conf"), 0o600)  # the mode alone
        with open(self.p("etc/data"), "ab") as f:
            f.write(b"defg")
        self.end("--strict")
        got = report("--workdir", self.out, "--filter", "M").stdout.decode()
        # Both modified between strict manifests; only one wrote content.
        self.assertEqual(len(got.splitlines()), 2, got)
        r = report("--workdir", self.out, "--by-dir", "999999999", "--format", "json")
        rows = {os.path.relpath(j["p"], self.root): j for j in map(json.loads, r.stdout.splitlines())}
        self.assertEqual((rows["etc"]["modified"], rows["etc"]["modified_bytes"]),
                         (2, os.path.getsize(self.p("etc/data"))))
        page = report("--workdir", self.out, "--format", "html").stdout
        data = json.loads(re.search(rb'<script type="application/json" id="vk-data">(.*?)</script>',
                                    page, re.S).group(1))
        dirs = {d["n"]: d["b"] for d in data["dirs"]}
        self.assertEqual(dirs[self.p("etc")], 7)

    def p(self, rel):
        return os.path.join(self.root, rel)


if __name__ == "__main__":
    import unittest
    unittest.main()
