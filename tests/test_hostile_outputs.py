# ctest-cost: 5
"""Outputs the activity tries to turn against the machine: the output
directory behind another spelling, roots whose archives would unpack
outside the target directory, links, hard links and FIFOs planted under
the output names, and a begin manifest that is one of the run's own
outputs. The tool may not list its own outputs, write where it should not,
or empty what it was given."""
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, TreeCase, raw_path, read_manifest, run  # noqa: E402
from vkhostile import BOUND, PlantedTreeCase, file_state, plant_tree  # noqa: E402


class OutputDirectoryIdentity(TreeCase):
    def test_output_directory_left_out_however_spelt(self):
        self.write("keep", b"k")
        os.symlink(self.root, os.path.join(self.tmp, "alias"))
        spellings = [
            ("root/out", self.tmp),                                  # relative, absolute root
            (os.path.join(self.tmp, "alias", "out2"), None),         # through a link
        ]
        for workdir, cwd in spellings:
            with self.subTest(workdir=workdir):
                r = subprocess.run([BIN, "begin", "--workdir", workdir, "--root", self.root],
                                   capture_output=True, cwd=cwd, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = os.path.join(cwd or "/", workdir)
                recs = read_manifest(os.path.join(out, "begin-manifest.jsonl.gz"))
                paths = sorted(raw_path(x) for x in recs)
                self.assertEqual(paths, [self.root.encode(), self.root.encode() + b"/keep"])
                shutil.rmtree(out)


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


class PlantedOutputs(PlantedTreeCase):
    """Whatever stands under an output name before the run: a symbolic link
    or a hard link to a file elsewhere, or a FIFO. The run fails before it
    writes anything, the file the plant points at is untouched, and no
    run waits on the FIFO."""

    # Output name, the phase arguments that create it, the outputs the
    # phase creates before it.
    OUTPUTS = [
        ("begin-manifest.jsonl.gz", ["begin"], []),
        ("begin-bytes.tar.gz", ["begin", "--bytes"], ["begin-manifest.jsonl.gz"]),
        ("end-manifest.jsonl.gz", ["end"], []),
        ("end-delta.tar.gz", ["end"], ["end-manifest.jsonl.gz"]),
    ]
    PLANTS = [
        ("symlink", "too many levels of symbolic links"),
        ("hardlink", "file has other hard links"),
        ("fifo", "not a regular file"),
    ]

    def setUp(self):
        super().setUp()
        self.victim = os.path.join(self.tmp, "victim")

    def test_planted_output_names(self):
        for name, phase, before in self.OUTPUTS:
            for plant, reason in self.PLANTS:
                with self.subTest(output=name, plant=plant):
                    shutil.rmtree(self.out, ignore_errors=True)
                    os.mkdir(self.out)
                    with open(self.victim, "wb") as f:
                        f.write(b"precious\n" * 1000)
                    os.utime(self.victim, ns=(1_000_000_000_123_456_789,) * 2)
                    target = os.path.join(self.out, name)
                    if plant == "symlink":
                        os.symlink(self.victim, target)
                    elif plant == "hardlink":
                        os.link(self.victim, target)
                    else:
                        os.mkfifo(target)
                    victim_before = file_state(self.victim)
                    plant_before = file_state(target)

                    args = [phase[0], "--workdir", self.out, "--root", self.root, *phase[1:]]
                    if phase[0] == "end":
                        args += ["--begin-manifest", self.baseline]
                    r = run(*args, timeout=BOUND)

                    self.assertEqual(r.code, 1)
                    self.assertEqual(r.out, b"")
                    self.assertEqual(
                        r.err, ("vexal-korvane: open %s: %s\n" % (target, reason)).encode())
                    self.assertEqual(file_state(self.victim), victim_before)
                    self.assertEqual(file_state(target), plant_before)
                    # Outputs opened before the refused one are there and
                    # empty; nothing else was created.
                    self.assertEqual(sorted(os.listdir(self.out)), sorted(before + [name]))
                    for b in before:
                        self.assertEqual(os.path.getsize(os.path.join(self.out, b)), 0, b)


class BaselineIsOutput(TreeCase):
    """An end run whose begin manifest is one of its own outputs, by name or
    through a link, fails before it creates or empties any output: the
    baseline and everything in the output directory stay as they were."""

    def setUp(self):
        super().setUp()
        plant_tree(self)
        self.begin()
        self.end()
        self.write("later.txt", b"changed after the first end run")

    def snapshot(self):
        return {n: file_state(os.path.join(self.out, n)) for n in sorted(os.listdir(self.out))}

    def test_baseline_that_is_an_output(self):
        elsewhere = os.path.join(self.tmp, "elsewhere.gz")
        end_manifest = os.path.join(self.out, "end-manifest.jsonl.gz")
        delta = os.path.join(self.out, "end-delta.tar.gz")
        cases = [
            ("previous end manifest", lambda: end_manifest, "end-manifest.jsonl.gz"),
            ("delta archive", lambda: delta, "end-delta.tar.gz"),
            ("symbolic link", lambda: os.symlink(end_manifest, elsewhere) or elsewhere,
             "end-manifest.jsonl.gz"),
            ("hard link", lambda: os.link(delta, elsewhere) or elsewhere, "end-delta.tar.gz"),
            ("relative name", lambda: os.path.relpath(end_manifest), "end-manifest.jsonl.gz"),
        ]
        for what, make, name in cases:
            with self.subTest(what):
                if os.path.lexists(elsewhere):
                    os.unlink(elsewhere)
                baseline = make()
                before = self.snapshot()
                r = run("end", "--workdir", self.out, "--root", self.root,
                        "--begin-manifest", baseline, timeout=BOUND)
                self.assertEqual(r.code, 1)
                self.assertEqual(r.out, b"")
                self.assertEqual(r.err, ("vexal-korvane: begin manifest %s is an output of this "
                                         "run (%s)\n" % (baseline, name)).encode())
                self.assertEqual(self.snapshot(), before)

    def test_copy_of_previous_end_manifest_chains(self):
        """The previous end manifest copied out of the way is a good baseline."""
        copy = os.path.join(self.tmp, "previous.jsonl.gz")
        shutil.copyfile(os.path.join(self.out, "end-manifest.jsonl.gz"), copy)
        r = run("end", "--workdir", self.out, "--root", self.root, "--begin-manifest", copy,
                timeout=BOUND)
        self.assertEqual(r.code, 0, r.err)
        s = r.summary()
        self.assertEqual((s["stats"]["added"], s["stats"]["modified"], s["stats"]["deleted"]),
                         (1, 0, 0))


if __name__ == "__main__":
    unittest.main()
