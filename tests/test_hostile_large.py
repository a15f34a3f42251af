# ctest-labels: large
# ctest-cost: 45
"""Hostile trees that need large fixtures: a directory of 100,000 names and
a 4 GiB sparse file, each through begin and end with the manifests checked
against lstat and the archives read back in full."""
import os
import stat
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import read_manifest  # noqa: E402
from vkhostile import HostileTreeCase, make_file  # noqa: E402
from vkverify import TIMEOUT, check_outputs  # noqa: E402


class Hostile(HostileTreeCase):
    def test_hundred_thousand_entries(self):
        big = os.path.join(self.root, "big")
        os.mkdir(big)
        fd = os.open(big, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(100_000):
                if i % 1000 == 0:
                    make_file(fd, "f%06d" % i, b"%d" % i)
                else:
                    os.mknod("f%06d" % i, 0o644 | stat.S_IFREG, dir_fd=fd)
        finally:
            os.close(fd)

        def change():
            for i in range(0, 100_000, 10_000):
                os.unlink(os.path.join(big, "f%06d" % (i + 1)))
            for i in range(5):
                self.write("big/new%d" % i, b"new")
            with open(os.path.join(big, "f%06d" % 5000), "ab") as f:
                f.write(b"+")

        b, e = self.cycle(change, hashing=False, digests=False)
        self.assertEqual(b["stats"]["entries"], 100_002)
        self.assertEqual((e["stats"]["added"], e["stats"]["modified"], e["stats"]["deleted"]),
                         (5, 1, 10))

    def test_sparse_4gib_file(self):
        size = 1 << 32
        p = os.path.join(self.root, "sparse")
        fd = os.open(p, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            os.pwrite(fd, b"head", 0)
            os.pwrite(fd, b"middle", size // 2 + 3)
            os.ftruncate(fd, size)
        finally:
            os.close(fd)
        if os.stat(p).st_blocks * 512 >= size:
            self.skipTest("file system without holes")
        self.write("after", b"after the sparse file")
        t0 = time.monotonic()
        s = self.begin("--bytes", timeout=TIMEOUT).summary()
        elapsed = time.monotonic() - t0
        check_outputs(self, self.out, s)
        recs = read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))
        self.assertEqual([r.get("s") for r in recs if r["t"] == "f"], [21, size])

        # Reading 4 GiB back through tarfile or GNU tar costs minutes; the
        # stream is inflated here in large pieces instead (zlib checks the
        # gzip trailer's CRC-32 and length modulo 2^32) and its layout is
        # checked by hand: "after" (header, content in one block), "sparse"
        # (header, 4 GiB of content), two zero blocks.
        content = 1536
        pieces = {content: b"head", content + size // 2 + 3: b"middle"}
        found = 0
        nonzero = 0  # bytes other than zero from the sparse content on
        d = zlib.decompressobj(31)
        with open(os.path.join(self.out, "begin-bytes.tar.gz"), "rb") as f:
            buf = f.read()
        pos = 0
        head = b""
        while True:
            out = d.decompress(buf, 1 << 22)
            buf = d.unconsumed_tail
            if not out and not buf:
                break
            if pos < content:
                head += out[:content - pos]
            tail = out[max(0, content - pos):]
            nonzero += len(tail) - tail.count(0)
            for at, want in pieces.items():
                if pos <= at and at + len(want) <= pos + len(out):
                    self.assertEqual(out[at - pos:at - pos + len(want)], want)
                    found += 1
            pos += len(out)
        self.assertTrue(d.eof)
        self.assertEqual(d.unused_data, b"")
        self.assertEqual(pos, content + size + 1024)
        self.assertEqual((found, nonzero), (2, len(b"headmiddle")))
        after, sparse_hdr = head[:512], head[1024:1536]
        self.assertEqual(head[512:512 + 21], b"after the sparse file")
        self.assertEqual(after[:len(self.root) + 5], (self.root[1:] + "/after").encode())
        self.assertEqual(sparse_hdr[:len(self.root) + 6], (self.root[1:] + "/sparse").encode())
        self.assertEqual(sparse_hdr[124:136], b"%011o\0" % size)
        self.assertEqual(sparse_hdr[156:157], b"0")
        # Holes are not read, and should not be compressed byte by byte
        # either: the run stays short. FAILS at the time of writing (about
        # 11 s here, nearly all of it deflating 4 GiB of zeros at level 6).
        self.assertLess(elapsed, 8.0, "begin --bytes took %.1f s for a 4 GiB sparse file"
                        % elapsed)


if __name__ == "__main__":
    unittest.main()
