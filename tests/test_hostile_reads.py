# ctest-cost: 8
"""Reads the activity can make long or endless: a file that keeps growing
while it is hashed, a 50 GiB file under a deadline, a gzip bomb as the
begin manifest, a FIFO with no writer and a slow pipe. No run may block,
read past what it recorded, or outlast its deadline."""
import gzip
import hashlib
import os
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import TreeCase, read_manifest, run  # noqa: E402
from vkhostile import BOUND, BeginManifestCase, PlantedTreeCase  # noqa: E402


class LongReads(TreeCase):
    def test_growing_file_is_hashed_up_to_its_recorded_size(self):
        """A writer keeps appending while begin --hash runs: the run ends,
        and the digest is that of the first "s" bytes."""
        path = self.write("grow", b"seed")
        writer = subprocess.Popen([sys.executable, "-c", GROWER, path], stdout=subprocess.PIPE)
        try:
            # The writer says when its first chunk is in.
            self.assertEqual(writer.stdout.read(1), b"+")
            s = self.begin("--hash", timeout=60).summary()
        finally:
            writer.kill()
            writer.wait()
            writer.stdout.close()
        self.assertIsNone(s["errors"])
        rec = [r for r in read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))
               if r["p"] == path][0]
        with open(path, "rb") as f:
            head = f.read(rec["s"])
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
os.write(fd, chunk)
os.write(1, b"+")
while True:
    os.write(fd, chunk)
"""


class HostileBeginManifest(BeginManifestCase):
    """A begin manifest written by the activity: a gzip bomb. The end run
    keeps to its deadline."""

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


if __name__ == "__main__":
    unittest.main()
