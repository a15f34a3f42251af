"""The watched activity is hostile: it swaps directories for links while the
walk runs, nests directories past any real depth, runs the tool with few
descriptors, hides the output directory behind another spelling, and gives
roots whose archives would unpack outside the target directory. None of it
may hide a change, list a path beneath a link, hang a run, or make an output
do harm where it is unpacked. Nor may a begin manifest it wrote blow up
end's memory or outlast the deadline. Links, hard links and FIFOs planted
under the output names, a begin manifest that is one of the run's own
outputs, a FIFO with no writer as the begin manifest, and too little memory
may not make the tool write where it should not, block, or abort. Each run
is bounded by a timeout, so a run that blocks fails its test."""
import gzip
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, SANITIZED, TAG, TreeCase, raw_path, read_manifest, run  # noqa: E402

# The deep trees below are deeper than the default limit of the recursive
# clean-up in tearDown.
sys.setrecursionlimit(20000)


def chain(top, name, depth, leaf=None):
    """Creates `depth` nested directories called `name` under top, each
    followed by a sibling file `leaf` when given (so every ancestor is needed
    again after its subtree)."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir(name, dir_fd=fd)
            if leaf is not None:
                os.close(os.open(leaf, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
            nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
    finally:
        os.close(fd)


def beneath_links(paths_and_types):
    """Paths listed beneath a path that the same list calls a link."""
    links = {p for p, t in paths_and_types if t in ("l", "2")}
    bad = []
    for p, _ in paths_and_types:
        parts = p.split(b"/")
        for i in range(1, len(parts)):
            if b"/".join(parts[:i]) in links:
                bad.append(p)
                break
    return bad


class DirectorySwap(TreeCase):
    def test_swap_loop_never_lists_beneath_a_link(self):
        """A loop exchanges a directory and a link to a directory outside the
        root with renameat2(RENAME_EXCHANGE) while begin --bytes and end run."""
        outside = os.path.join(self.tmp, "outside")
        os.mkdir(outside)
        for i in range(50):
            self.write("sw/d/f%02d" % i, b"x")
            with open(os.path.join(outside, "secret%02d" % i), "wb") as f:
                f.write(b"secret")
        os.symlink(outside, os.path.join(self.root, "sw", "l"))
        for i in range(300):
            self.write("sw/z%03d" % i, b"")
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, self.root])
        try:
            deadline = time.monotonic() + 8
            runs = 0
            while time.monotonic() < deadline or runs < 4:
                phase = self.end if runs % 2 else self.begin
                extra = () if runs % 2 else ("--bytes",)
                r = phase(*extra, timeout=60)
                runs += 1
                name = "end" if runs % 2 == 0 else "begin"
                recs = read_manifest(os.path.join(self.out, name + "-manifest.jsonl.gz"))
                self.assertEqual(beneath_links([(raw_path(x), x["t"]) for x in recs]), [])
                arch = "end-delta.tar.gz" if name == "end" else "begin-bytes.tar.gz"
                with tarfile.open(os.path.join(self.out, arch)) as t:
                    members = [(m.name.encode(), m.type.decode()) for m in t.getmembers()]
                self.assertEqual(beneath_links(members), [])
                for m, _ in members:
                    self.assertNotIn(b"secret", m)
                self.assertEqual(r.summary()["phase"], name)
        finally:
            swapper.kill()
            swapper.wait()


SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
d = os.path.join(sys.argv[1], "sw", "d").encode()
l = os.path.join(sys.argv[1], "sw", "l").encode()
while True:
    libc.renameat2(-100, d, -100, l, 2)
"""


class DescriptorLimit(TreeCase):
    def test_deep_tree_with_48_descriptors(self):
        chain(self.root, "d", 120, leaf="f")

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

        for phase in (self.begin, self.end):
            s = phase("--hash", preexec_fn=limit).summary()
            self.assertEqual(s["stats"]["entries"], 241, s["errors"])
            self.assertIsNone(s["errors"])
        self.assertEqual((s["stats"]["added"], s["stats"]["modified"], s["stats"]["deleted"]),
                         (0, 0, 0))


class LongNameChain(TreeCase):
    def test_chain_of_long_names_is_bounded(self):
        """2,300 directories named with 255 bytes of 0xFF: the walk stops
        descending past 32 KiB of path, so the manifest stays small and end
        can load it."""
        chain(self.root, b"\xff" * 255, 2300)
        for phase in (self.begin, self.end):
            t0 = time.monotonic()
            s = phase(timeout=120).summary()
            self.assertLess(time.monotonic() - t0, 30)
            errs = s["errors"]
            self.assertEqual(len(errs), 1, errs)
            self.assertTrue(errs[0].endswith(": file name too long"), errs[0])
            self.assertLess(s["stats"]["entries"], 140)
        self.assertEqual((s["stats"]["added"], s["stats"]["modified"], s["stats"]["deleted"]),
                         (0, 0, 0))
        size = os.path.getsize(os.path.join(self.out, "end-manifest.jsonl.gz"))
        self.assertLess(size, 4 << 20)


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


class LongReads(TreeCase):
    def test_growing_file_is_hashed_up_to_its_recorded_size(self):
        """A writer keeps appending while begin --hash runs: the run ends,
        and the digest is that of the first "s" bytes."""
        path = self.write("grow", b"seed")
        writer = subprocess.Popen([sys.executable, "-c", GROWER, path])
        try:
            time.sleep(0.2)
            s = self.begin("--hash", timeout=60).summary()
        finally:
            writer.kill()
            writer.wait()
        self.assertIsNone(s["errors"])
        rec = [r for r in read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))
               if r["p"] == path][0]
        with open(path, "rb") as f:
            head = f.read(rec["s"])
        import hashlib
        self.assertEqual(rec["h"], hashlib.sha256(head).hexdigest())

    def test_deadline_cuts_long_reads(self):
        """Hashing a 50 GiB file (sparse, so it costs no disk) stops at the
        deadline, leaves the entry out and ends the scan; archiving a large
        file cuts the member, says so, and ends the scan."""
        self.write("a-small", b"small")
        big = self.write("big", b"")
        os.truncate(big, 50 << 30)
        with open(big, "r+b") as f:  # some data, so the copy reads
            f.write(b"x" * (1 << 20))
        t0 = time.monotonic()
        s = self.begin("--hash", "--max-seconds", "1", timeout=60).summary()
        self.assertLess(time.monotonic() - t0, 20)
        self.assertTrue(s["truncated"])
        self.assertEqual(s["errors"], [
            "scan hit --max-seconds deadline after 3 entries; manifest is partial"])
        recs = read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))
        self.assertEqual([os.path.basename(r["p"]) for r in recs], ["root", "a-small"])

        # Archiving: 256 MiB of incompressible data takes the compressor
        # well past a one-second deadline.
        os.unlink(big)
        with open(os.path.join(self.root, "new"), "wb") as f:
            for _ in range(256):
                f.write(os.urandom(1 << 20))
        t0 = time.monotonic()
        s = self.end("--max-seconds", "1", timeout=60).summary()
        self.assertLess(time.monotonic() - t0, 20)
        self.assertTrue(s["truncated"])
        errs = s["errors"]
        self.assertEqual(len(errs), 2, errs)
        self.assertRegex(errs[0], r"^delta .*/new: read .*/new: deadline passed after \d+ of "
                         r"268435456 bytes; the rest of the entry is zero bytes$")
        self.assertRegex(errs[1], r"^scan hit --max-seconds deadline after \d+ entries; "
                         r"manifest is partial$")
        with tarfile.open(os.path.join(self.out, "end-delta.tar.gz")) as t:
            self.assertEqual(len(t.getmembers()), 1)


GROWER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
chunk = bytes(range(256)) * 4096
while True:
    os.write(fd, chunk)
"""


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




class HostileBeginManifest(unittest.TestCase):
    """A begin manifest written by the activity: a few records with huge
    texts, and a gzip bomb. The end run keeps to fixed memory and to its
    deadline."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vk-hostile-manifest-")
        self.root = os.path.join(self.tmp, "root")
        os.mkdir(self.root)
        self.manifest = os.path.join(self.tmp, "begin-manifest.jsonl.gz")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write_gzip(self, pieces):
        """Writes one gzip member holding the pieces one after the other.
        Each piece is deflated on its own and ends in a full flush, so no
        piece refers back to another and a repeated piece is deflated once."""
        deflated = {}
        crc = size = 0
        with open(self.manifest, "wb") as f:
            f.write(bytes.fromhex("1f8b08000000000000ff"))
            for p in pieces:
                d = deflated.get(p)
                if d is None:
                    c = zlib.compressobj(6, zlib.DEFLATED, -15)
                    d = c.compress(p) + c.flush(zlib.Z_FULL_FLUSH)
                    if len(p) > 4096:
                        deflated[p] = d
                f.write(d)
                crc = zlib.crc32(p, crc)
                size += len(p)
            f.write(zlib.compressobj(6, zlib.DEFLATED, -15).flush(zlib.Z_FINISH))
            f.write(struct.pack("<II", crc, size & 0xFFFFFFFF))
        return size

    def end(self, *extra, timeout=1200 if SANITIZED else 300):
        """Runs the end phase as a child of its own; returns its exit status,
        output, error output, peak resident size in KiB and run time."""
        args = [BIN, "end", "--workdir", os.path.join(self.tmp, "out"), "--root", self.root,
                "--begin-manifest", self.manifest, *extra]
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            start = time.monotonic()
            p = subprocess.Popen(args, stdout=out, stderr=err)
            while True:
                pid, status, usage = os.wait4(p.pid, os.WNOHANG)
                if pid:
                    break
                if time.monotonic() - start > timeout:
                    p.kill()
                    p.wait()
                    self.fail("end run still going after %d s" % timeout)
                time.sleep(0.02)
            elapsed = time.monotonic() - start
            p.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            return p.returncode, out.read(), err.read(), usage.ru_maxrss, elapsed

    def test_huge_link_targets_take_no_memory(self):
        # 600 records with link targets of 4 MiB (each line just fits the
        # line reader): 2.4 GB of text in a file of a few MB.
        target = b"t" * ((4 << 20) - 64)
        pieces = []
        for i in range(600):
            pieces += [b'{"p":"/gone/%d","t":"l","lt":"' % i, target, b'"}\n']
        self.assertGreater(self.write_gzip(pieces), 2400 * 10**6)
        self.assertLess(os.path.getsize(self.manifest), 10 * 2**20)

        code, out, err, peak_kib, _ = self.end()
        self.assertEqual((code, err), (0, b""))
        self.assertTrue(out.startswith(TAG), out)
        st = json.loads(out[len(TAG):])["stats"]
        self.assertEqual((st["begin_entries"], st["deleted"], st["added"]), (600, 600, 1))
        if not SANITIZED:
            self.assertLess(peak_kib, 64 * 1024)

    def test_gzip_bomb_stops_at_the_deadline(self):
        # 2 GiB of one valid line repeated, a few MB compressed.
        line = b'{"p":"/bomb","t":"f","s":1,"m":1.5}\n'
        block = line * ((1 << 20) // len(line))
        self.write_gzip([block] * 2048)
        with gzip.open(self.manifest, "rb") as f:
            self.assertEqual(f.read(len(line) * 3), line * 3)

        code, out, err, _, elapsed = self.end("--max-seconds", "1", timeout=120)
        self.assertEqual((code, out), (1, b""))
        self.assertEqual(err, b"vexal-korvane: load begin manifest: --max-seconds deadline "
                              b"passed while loading the begin manifest\n")
        # Loading the whole bomb takes far longer.
        self.assertLess(elapsed, 10)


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


class PlantedTreeCase(TreeCase):
    """A small tree and a begin manifest of it in a directory of its own."""

    def setUp(self):
        super().setUp()
        _plant_tree(self)
        base = os.path.join(self.tmp, "base")
        r = run("begin", "--workdir", base, "--root", self.root, timeout=BOUND)
        self.assertEqual(r.code, 0, r.err)
        self.baseline = os.path.join(base, "begin-manifest.jsonl.gz")
        self.baseline_entries = r.summary()["stats"]["entries"]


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


class BlockingInputs(PlantedTreeCase):
    """The begin manifest is opened without waiting for a FIFO's writer:
    a FIFO nobody writes reads as empty at once, while a pipe with a writer
    behind it (as the shell's process substitution gives) is read to its
    end."""

    def setUp(self):
        super().setUp()
        self.entries = self.baseline_entries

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


class OutOfMemory(PlantedTreeCase):
    """Runs under address-space limits from the smallest at which the binary
    starts up to one where both phases succeed: each ends with status 0 and a
    summary, or status 1 and one failure line, never by a signal."""

    GRAIN = 4096

    def setUp(self):
        super().setUp()
        self.phases = [
            ["begin", "--workdir", self.out, "--root", self.root, "--hash", "--bytes"],
            ["end", "--workdir", self.out, "--root", self.root, "--hash",
             "--begin-manifest", self.baseline],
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
        if SANITIZED:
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
