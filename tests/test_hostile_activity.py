"""What the watched activity can do to the tool's own files and inputs:
links, hard links and FIFOs planted under the output names, a begin manifest
that is one of the run's own outputs, a FIFO with no writer as the begin
manifest, and too little memory. Each run is bounded by a timeout, so a run
that blocks fails its test."""
import os
import resource
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, TAG, TreeCase, run  # noqa: E402

BOUND = 60  # seconds for one run that should take well under one


def _plant_tree(tc):
    tc.write("a.txt", b"a" * 3000)
    tc.write("big.bin", os.urandom(300_000))
    tc.write("dir/c.txt", b"see")
    os.symlink("a.txt", os.path.join(tc.root, "link"))


def _state(path):
    """Content, size and modification time of a file, without following a
    link at path; None when nothing is there."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not os.path.isfile(path) or os.path.islink(path):
        return (st.st_mode, st.st_ino)
    with open(path, "rb") as f:
        return (f.read(), st.st_size, st.st_mtime_ns, st.st_ino)


class PlantedOutputs(TreeCase):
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
        _plant_tree(self)
        base = os.path.join(self.tmp, "base")
        r = run("begin", "--workdir", base, "--root", self.root, timeout=BOUND)
        self.assertEqual(r.code, 0, r.err)
        self.baseline = os.path.join(base, "begin-manifest.jsonl.gz")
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
                    victim_before = _state(self.victim)
                    plant_before = _state(target)

                    args = [phase[0], "--workdir", self.out, "--root", self.root, *phase[1:]]
                    if phase[0] == "end":
                        args += ["--begin-manifest", self.baseline]
                    r = run(*args, timeout=BOUND)

                    self.assertEqual(r.code, 1)
                    self.assertEqual(r.out, b"")
                    self.assertEqual(
                        r.err, ("vexal-korvane: open %s: %s\n" % (target, reason)).encode())
                    self.assertEqual(_state(self.victim), victim_before)
                    self.assertEqual(_state(target), plant_before)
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
        _plant_tree(self)
        self.begin()
        self.end()
        self.write("later.txt", b"changed after the first end run")

    def snapshot(self):
        return {n: _state(os.path.join(self.out, n)) for n in sorted(os.listdir(self.out))}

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


class BlockingInputs(TreeCase):
    """The begin manifest is opened without waiting for a FIFO's writer:
    a FIFO nobody writes reads as empty at once, while a pipe with a writer
    behind it (as the shell's process substitution gives) is read to its
    end."""

    def setUp(self):
        super().setUp()
        _plant_tree(self)
        base = os.path.join(self.tmp, "base")
        r = run("begin", "--workdir", base, "--root", self.root, timeout=BOUND)
        self.assertEqual(r.code, 0, r.err)
        self.baseline = os.path.join(base, "begin-manifest.jsonl.gz")
        self.entries = r.summary()["stats"]["entries"]

    def end_with(self, manifest, **kw):
        return run("end", "--workdir", self.out, "--root", self.root,
                   "--begin-manifest", manifest, timeout=BOUND, **kw)

    def test_fifo_without_writer_is_empty(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        r = self.end_with(fifo)
        self.assertEqual(r.code, 1)
        self.assertEqual(r.out, b"")
        self.assertEqual(r.err, b"vexal-korvane: load begin manifest: EOF\n")

    def test_pipe_from_a_child_process(self):
        rfd, wfd = os.pipe()
        try:
            # A writer slower than the reader: the reader must wait for it.
            writer = subprocess.Popen(
                ["sh", "-c", 'sleep 0.3; exec cat "$1"', "sh", self.baseline], stdout=wfd)
            os.close(wfd)
            wfd = -1
            r = self.end_with("/dev/fd/%d" % rfd, pass_fds=(rfd,))
            writer.wait(timeout=BOUND)
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        self.assertEqual(r.code, 0, r.err)
        s = r.summary()
        self.assertEqual(s["stats"]["begin_entries"], self.entries)
        self.assertEqual((s["stats"]["added"], s["stats"]["deleted"]), (0, 0))


def _asan_build():
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


class OutOfMemory(TreeCase):
    """Runs under address-space limits from the smallest at which the binary
    starts up to one where both phases succeed: each ends with status 0 and a
    summary, or status 1 and one failure line, never by a signal."""

    GRAIN = 4096

    def setUp(self):
        super().setUp()
        _plant_tree(self)
        base = os.path.join(self.tmp, "base")
        r = run("begin", "--workdir", base, "--root", self.root, timeout=BOUND)
        self.assertEqual(r.code, 0, r.err)
        self.phases = [
            ["begin", "--workdir", self.out, "--root", self.root, "--hash", "--bytes"],
            ["end", "--workdir", self.out, "--root", self.root, "--hash",
             "--begin-manifest", os.path.join(base, "begin-manifest.jsonl.gz")],
        ]

    @staticmethod
    def limited(limit, args):
        def cap():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return subprocess.run([BIN, *args], capture_output=True, preexec_fn=cap,
                              timeout=BOUND)

    def starts(self, limit):
        """The dynamic loader got the binary to main: the usage failure, or
        running out of memory, is reported in the tool's own words."""
        p = self.limited(limit, [])
        return p.returncode == 1 and p.stderr.startswith(b"vexal-korvane: ")

    def succeeds(self, limit):
        return all(self.limited(limit, a).returncode == 0 for a in self.phases)

    def smallest(self, lo, hi, pred):
        """The smallest multiple of GRAIN in (lo, hi] for which pred holds,
        given that it fails at lo and holds at hi."""
        while hi - lo > self.GRAIN:
            mid = (lo + hi) // 2 // self.GRAIN * self.GRAIN
            if mid <= lo:
                mid = lo + self.GRAIN
            if pred(mid):
                hi = mid
            else:
                lo = mid
        return hi

    def test_address_space_sweep(self):
        if _asan_build():
            self.skipTest("AddressSanitizer reserves far more address space than any limit here")
        floor, ceiling = 1 << 20, 1 << 30
        self.assertFalse(self.starts(floor))
        self.assertTrue(self.succeeds(ceiling))
        lo = self.smallest(floor, ceiling, self.starts)
        hi = self.smallest(lo - self.GRAIN, ceiling, self.succeeds)
        # About 150 limits, the last one a little past the first success.
        top = hi + 64 * self.GRAIN
        step = max(self.GRAIN, (top - lo) // 150 // self.GRAIN * self.GRAIN)
        codes = {0: 0, 1: 0}
        for limit in range(lo, top + 1, step):
            for args in self.phases:
                p = self.limited(limit, args)
                what = "%s under %d bytes: status %d, stderr %r" % (
                    args[0], limit, p.returncode, p.stderr)
                self.assertIn(p.returncode, (0, 1), what)
                codes[p.returncode] += 1
                if p.returncode == 0:
                    self.assertTrue(p.stdout.startswith(TAG), what)
                    self.assertEqual(p.stderr, b"", what)
                else:
                    self.assertEqual(p.stdout, b"", what)
                    self.assertTrue(p.stderr.startswith(b"vexal-korvane: "), what)
                    self.assertTrue(p.stderr.endswith(b"\n"), what)
                    self.assertEqual(p.stderr.count(b"\n"), 1, what)
        # The sweep crossed from failing runs to succeeding ones.
        self.assertGreater(codes[1], 0)
        self.assertGreater(codes[0], 0)


if __name__ == "__main__":
    unittest.main()
