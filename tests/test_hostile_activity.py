"""Hostile activity: trees and roots that try to make the tool's output do
harm where it is unpacked."""
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import TreeCase, read_manifest, run  # noqa: E402


class ArchiveNames(TreeCase):
    """Member names stay below the directory an archive is unpacked into,
    whatever the root looks like; the manifests keep the walked paths."""

    def make_tree(self):
        self.write("a.txt", b"alpha")
        self.write("sub/b.bin", b"\x00\xffbeta")
        long_dir = "d" * 70 + "/" + "e" * 40
        self.write(long_dir + "/f.txt", b"long name")
        os.symlink("/etc/passwd", os.path.join(self.root, "abs-link"))
        os.symlink("../../outside", os.path.join(self.root, "sub", "up-link"))
        # A long name that could be split into ustar prefix and name, next to
        # a target too long for its field: the name goes into the pax header.
        os.symlink("t" * 120, os.path.join(self.root, long_dir, "long-link"))
        return long_dir

    def check_archive(self, archive, prefix, want):
        """The archive holds exactly the members prefix + want (relative to
        the root); tarfile's data filter accepts every file, every link's
        name is relative without "..", and GNU tar unpacks it without a
        word, into the target directory only."""
        with tarfile.open(archive, "r:gz") as tf:
            ms = tf.getmembers()
            self.assertEqual(sorted(m.name for m in ms), sorted(prefix + w for w in want))
            with tempfile.TemporaryDirectory() as dest:
                for m in ms:
                    parts = m.name.split("/")
                    self.assertFalse(m.name.startswith("/"), m.name)
                    self.assertNotIn("..", parts, m.name)
                    self.assertNotIn(".", parts, m.name)
                    if not m.issym():
                        tarfile.data_filter(m, dest)  # raises for a refused name
        with tempfile.TemporaryDirectory() as box:
            dest = os.path.join(box, "x")
            os.mkdir(dest)
            p = subprocess.run(["tar", "--warning=no-timestamp", "-xzf", archive, "-C", dest],
                               capture_output=True, timeout=120)
            self.assertEqual((p.returncode, p.stderr), (0, b""))
            self.assertEqual(os.listdir(box), ["x"])
            got = set()
            for d, dirs, files in os.walk(dest):
                for n in dirs + files:
                    full = os.path.join(d, n)
                    if os.path.islink(full) or os.path.isfile(full):
                        got.add(os.path.relpath(full, dest))
            self.assertEqual(got, {prefix + w for w in want})
            for w in want:
                src = os.path.join(self.root, w)
                out = os.path.join(dest, prefix + w)
                if os.path.islink(src):
                    self.assertEqual(os.readlink(out), os.readlink(src), w)
                else:
                    with open(src, "rb") as a, open(out, "rb") as b:
                        self.assertEqual(a.read(), b.read(), w)

    def test_roots_with_dot_segments(self):
        long_dir = self.make_tree()
        files = ["a.txt", "sub/b.bin", long_dir + "/f.txt", "abs-link", "sub/up-link",
                 long_dir + "/long-link"]
        paths_below = files + ["sub", long_dir.split("/")[0], long_dir]
        work = os.path.join(self.tmp, "work")
        os.mkdir(work)
        # (working directory, --root, walked path of the root, walked prefix of
        # the paths below it, member prefix)
        cases = [
            (work, "../root", "../root", "../root/", "root/"),
            (work, "./../root", "../root", "../root/", "root/"),
            (self.root, ".", ".", "", ""),
        ]
        for i, (cwd, root, walked, below, prefix) in enumerate(cases):
            with self.subTest(root=root):
                out = os.path.join(self.tmp, "out%d" % i)
                b = run("begin", "--workdir", out, "--root", root, "--bytes", cwd=cwd)
                self.assertEqual(b.code, 0, b.err)
                s = b.summary()
                self.assertIsNone(s["errors"])
                self.assertFalse(s["truncated"])
                paths = {r["p"] for r in read_manifest(os.path.join(out,
                                                                    "begin-manifest.jsonl.gz"))}
                self.assertIn(walked, paths)
                self.assertEqual(paths, {walked} | {below + p for p in paths_below})
                self.check_archive(os.path.join(out, "begin-bytes.tar.gz"), prefix, files)

                self.write("a.txt", b"alpha changed")
                self.write("sub/new", b"new")
                e = run("end", "--workdir", out, "--root", root, "--begin-manifest",
                        os.path.join(out, "begin-manifest.jsonl.gz"), cwd=cwd)
                self.assertEqual(e.code, 0, e.err)
                s = e.summary()
                self.assertIsNone(s["errors"])
                self.assertEqual((s["stats"]["added"], s["stats"]["modified"]), (1, 1))
                self.check_archive(os.path.join(out, "end-delta.tar.gz"), prefix,
                                   ["a.txt", "sub/new"])
                os.unlink(os.path.join(self.root, "sub/new"))
                self.write("a.txt", b"alpha")


if __name__ == "__main__":
    unittest.main()
