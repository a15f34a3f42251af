"""Inputs that a hostile activity controls, given to the end phase."""
import gzip
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, TAG  # noqa: E402

# A sanitizer build is slower and keeps freed memory in quarantine.
SANITIZED = "asan" in BIN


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


if __name__ == "__main__":
    unittest.main()
