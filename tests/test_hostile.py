"""Hostile trees: names of every byte value, very long names and paths,
deep nesting, a huge directory, hard links, a 4 GiB sparse file, and
permissions that hide things from an unprivileged user. Each tree goes
through begin and end; the manifests are checked record by record against
lstat, and the archives are read back in full."""
import hashlib
import json
import os
import stat
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, TreeCase, raw_path, read_manifest  # noqa: E402
from vkverify import (TIMEOUT, check_archive, check_manifest, check_outputs,  # noqa: E402
                      classify, expected_record, snapshot)

# The nested-directory tree is deeper than the default limit of the
# recursive clean-up in tearDown.
sys.setrecursionlimit(20000)

ALL_BYTES = bytes(b for b in range(1, 256) if b != 0x2F)


def make_file(dfd, name, data=b"", mode=0o644):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode, dir_fd=dfd)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


class Hostile(TreeCase):
    def setUp(self):
        super().setUp()
        self.rb = self.root.encode()

    def mk(self, rel, data=b""):
        with open(self.rb + b"/" + rel, "wb") as f:
            f.write(data)

    def cycle(self, change=None, hashing=True, digests=True):
        """begin --bytes, checked against the tree; change(); end, checked
        against the tree and the begin manifest."""
        extra = ["--hash"] if hashing else []
        b = self.begin("--bytes", *extra, timeout=TIMEOUT).summary()
        snap = snapshot(self.root, digests)
        check_outputs(self, self.out, b)
        self.assertIsNone(b["errors"])
        self.assertFalse(b["truncated"])
        self.assertEqual(b["stats"]["entries"], len(snap))
        self.assertEqual(b["stats"]["files_scanned"],
                         sum(stat.S_ISREG(n.st.st_mode) for n in snap.values()))
        brecs = check_manifest(self, os.path.join(self.out, "begin-manifest.jsonl.gz"), snap,
                               hashing)
        check_archive(self, os.path.join(self.out, "begin-bytes.tar.gz"),
                      [raw_path(r) for r in brecs if r["t"] in ("f", "l")], snap)
        if change:
            change()
        e = self.end(*extra, timeout=TIMEOUT).summary()
        snap = snapshot(self.root, digests)
        check_outputs(self, self.out, e)
        self.assertIsNone(e["errors"])
        erecs = check_manifest(self, os.path.join(self.out, "end-manifest.jsonl.gz"), snap,
                               hashing)
        added, modified, deleted, arch = classify(brecs, erecs, snap)
        st = e["stats"]
        self.assertEqual((st["added"], st["modified"], st["deleted"], st["begin_entries"]),
                         (added, modified, deleted, len(brecs)))
        check_archive(self, os.path.join(self.out, "end-delta.tar.gz"), arch, snap)
        return b, e

    def test_names_of_every_byte_value(self):
        for b in ALL_BYTES:
            self.mk(b"f" + bytes([b]), bytes([b]) * b)
        self.mk(ALL_BYTES, b"every byte in one name")
        weird_dir = b"dir\xff\x01\n\"'"
        os.mkdir(self.rb + b"/" + weird_dir)
        self.mk(weird_dir + b"/" + ALL_BYTES[::-1], b"reversed")
        specials = [b"new\nline", b'quo"te', b"apo'strophe", b"back\\slash", b"tab\tcr\r",
                    "\u2028\u2029".encode(), b"<&>", b"-dash", b" spaces ", b"\x7f",
                    b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe1\x80",
                    "\u00e9".encode() * 127 + b"x", b"a" * 255, b"\xff" * 255,
                    "\U0001F600".encode() * 63 + b"abc"]
        for n in specials:
            self.assertLessEqual(len(n), 255)
            self.mk(n, n * 3)
        os.symlink(b"\xff\xfe target", self.rb + b"/link\xfe")
        os.symlink(b"new\nline", self.rb + b"/link-nl")
        os.symlink(b"x" * 1000, self.rb + b"/link-long")
        os.symlink(ALL_BYTES, self.rb + b"/link-all")
        os.mkfifo(self.rb + b"/fifo\x01\xff")

        def change():
            with open(self.rb + b"/new\nline", "ab") as f:
                f.write(b"more")
            os.unlink(self.rb + b"/f\x01")
            os.rename(self.rb + b"/f\xfe", self.rb + b"/f\xfe renamed\n")
            self.mk(b"added \xc3\x28 \"<>\"", b"new")
            os.unlink(self.rb + b"/link-nl")
            os.symlink(b"other\ntarget", self.rb + b"/link-nl")

        self.cycle(change)

    def test_name_lengths_around_header_limits(self):
        """Stored names just below, at and above the 100-byte name field and
        the 155-byte prefix field, split at every kind of place; link
        targets around the 100-byte link field."""
        base = len(self.root) - 1 + 1  # stored root without its "/", then "/"
        for dlen in (97, 98, 99, 100, 101, 102, 153, 154, 155, 156, 157, 158, 200):
            dname = "d%d" % dlen
            dname += "x" * (dlen - base - len(dname))
            os.mkdir(os.path.join(self.root, dname))
            for flen in (1, 2, 99, 100, 101, 156):
                self.write(os.path.join(dname, ("f%d-" % flen + "y" * flen)[:flen]), b"%d" % flen)
        for tlen in (99, 100, 101):
            os.symlink("t" * tlen, os.path.join(self.root, "link%d" % tlen))
        self.cycle()

    def test_paths_longer_than_path_max(self):
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        deepest = None
        try:
            for i in range(20):
                name = b"%02d" % i + (b"L" * 252 if i % 2 else b"\xc3\xa9" * 126) + b"."
                os.mkdir(name, dir_fd=fd)
                if i in (0, 9, 19):
                    make_file(fd, b"file%d" % i, os.urandom(3000))
                nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = nfd
            make_file(fd, b"deep", b"at the bottom")
            os.symlink(b"../" * 19, b"uplink", dir_fd=fd)
            deepest = os.dup(fd)
        finally:
            os.close(fd)
        snap = snapshot(self.root, digests=False)
        self.assertGreater(max(len(p) for p in snap), 5000)

        def change():
            make_file(deepest, b"deep", b"changed at the bottom, longer")
            make_file(deepest, b"new", b"new at the bottom")

        try:
            self.cycle(change)
        finally:
            os.close(deepest)

    def test_thousand_nested_directories(self):
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(1000):
                os.mkdir(b"d", dir_fd=fd)
                if i % 250 == 0:
                    make_file(fd, b"level%d" % i, b"x" * i)
                nfd = os.open(b"d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = nfd
            make_file(fd, b"bottom", b"bottom")
            bottom = os.dup(fd)
        finally:
            os.close(fd)
        try:
            self.cycle(lambda: make_file(bottom, b"bottom", b"bottom changed"))
        finally:
            os.close(bottom)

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

    def test_hard_links(self):
        self.write("a", b"shared content" * 100)
        os.makedirs(os.path.join(self.root, "d1"))
        os.makedirs(os.path.join(self.root, "d2"))
        os.link(os.path.join(self.root, "a"), os.path.join(self.root, "d1", "b"))
        os.link(os.path.join(self.root, "a"), os.path.join(self.root, "d2", "c"))

        def change():
            with open(os.path.join(self.root, "d1", "b"), "ab") as f:
                f.write(b"appended through one name")

        b, e = self.cycle(change)
        # Every name is a full regular file in both archives (check_archive
        # reads each as such); all three names changed.
        self.assertEqual(e["stats"]["modified"], 3)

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

    def test_unreadable_as_nobody(self):
        """Run as nobody: a file without read permission, a directory that can
        be listed but not searched, one that can be searched but not listed,
        one that allows neither; both phases."""
        os.chmod(self.tmp, 0o755)
        os.chmod(self.root, 0o755)
        R = self.root
        self.write("ok.txt", b"fine", mode=0o644)
        self.write("secret", b"s", mode=0o000)
        self.write("noexec/a", b"a")
        os.makedirs(os.path.join(R, "noexec", "sub"))
        self.write("nolist/b", b"b")
        self.write("locked/c", b"c")
        self.write("open/secret2", b"s2", mode=0o600)
        os.chmod(os.path.join(R, "open"), 0o755)
        os.chmod(os.path.join(R, "noexec"), 0o644)
        os.chmod(os.path.join(R, "nolist"), 0o711)
        os.chmod(os.path.join(R, "locked"), 0o000)
        out = os.path.join(self.tmp, "nobody-out")
        os.mkdir(out, 0o777)
        os.chmod(out, 0o777)
        self.out = out
        bm = os.path.join(out, "begin-manifest.jsonl.gz")

        def as_nobody(*args):
            p = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                BIN, *args, "--workdir", out, "--root", R, "--hash"],
                               capture_output=True, timeout=TIMEOUT)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertTrue(p.stdout.startswith(b"VKRN1 "))
            return json.loads(p.stdout[6:])

        def walk_errors():
            return [f"{R}/locked: open {R}/locked: permission denied",
                    f"{R}/noexec/a: lstat {R}/noexec/a: permission denied",
                    f"{R}/noexec/sub: lstat {R}/noexec/sub: permission denied",
                    f"{R}/noexec/sub: open {R}/noexec/sub: permission denied",
                    f"{R}/nolist: open {R}/nolist: permission denied"]

        def denied(stage, rel):
            return f"{stage}{R}/{rel}: open {R}/{rel}: permission denied"

        visible = [R] + [f"{R}/{x}" for x in ["locked", "noexec", "nolist", "ok.txt", "open",
                                               "open/secret2", "secret"]]

        s = as_nobody("begin", "--bytes")
        self.assertEqual(s["errors"], walk_errors() + [
            denied("", "open/secret2"), denied("begin-bytes ", "open/secret2"),
            denied("", "secret"), denied("begin-bytes ", "secret")])
        check_outputs(self, out, s)

        def check(recs):
            snap = snapshot(R, digests=False)
            self.assertEqual([r["p"] for r in recs], visible)
            for r in recs:
                p = raw_path(r)
                want = expected_record(p, snap[p], False)
                if r["p"] == f"{R}/ok.txt":
                    with open(p, "rb") as f:
                        want["h"] = hashlib.sha256(f.read()).hexdigest()
                if r["p"] in (f"{R}/secret", f"{R}/open/secret2"):
                    want["he"] = 1  # asked for, not taken
                self.assertEqual(r, want)
            return snap

        snap = check(read_manifest(bm))
        check_archive(self, os.path.join(out, "begin-bytes.tar.gz"),
                      [f"{R}/ok.txt".encode()], snap)

        with open(os.path.join(R, "ok.txt"), "ab") as f:
            f.write(b" and more")
        with open(os.path.join(R, "secret"), "ab") as f:
            f.write(b" more secret")
        s = as_nobody("end", "--begin-manifest", bm)
        self.assertEqual(s["errors"], walk_errors() + [
            denied("", "open/secret2"), denied("", "secret"), denied("delta ", "secret")])
        self.assertEqual((s["stats"]["added"], s["stats"]["modified"], s["stats"]["deleted"]),
                         (0, 2, 0))
        check_outputs(self, out, s)
        snap = check(read_manifest(os.path.join(out, "end-manifest.jsonl.gz")))
        check_archive(self, os.path.join(out, "end-delta.tar.gz"), [f"{R}/ok.txt".encode()], snap)

if __name__ == "__main__":
    unittest.main()
