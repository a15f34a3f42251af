"""Fixtures shared by the end-to-end tests of hostile trees and hostile
activity: a tree walked through begin and end and checked against lstat
at each step, a begin manifest written piece by piece as gzip, and a small
planted tree with a begin manifest of it."""
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, SANITIZED, TreeCase, raw_path, run  # noqa: E402
from vkverify import (TIMEOUT, check_archive, check_manifest, check_outputs,  # noqa: E402
                      classify, snapshot)


def make_file(dfd, name, data=b"", mode=0o644):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode, dir_fd=dfd)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


class HostileTreeCase(TreeCase):
    """A scratch tree that goes through begin --bytes and end, each checked
    against the tree."""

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


class BeginManifestCase(unittest.TestCase):
    """A scratch directory for a begin manifest written by the activity, and
    an end run against it as a child of its own, measured."""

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


BOUND = 60  # seconds for one run that should take well under one


def plant_tree(tc):
    tc.write("a.txt", b"a" * 3000)
    tc.write("big.bin", os.urandom(300_000))
    tc.write("dir/c.txt", b"see")
    os.symlink("a.txt", os.path.join(tc.root, "link"))


def file_state(path):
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
        plant_tree(self)
        base = os.path.join(self.tmp, "base")
        r = run("begin", "--workdir", base, "--root", self.root, timeout=BOUND)
        self.assertEqual(r.code, 0, r.err)
        self.baseline = os.path.join(base, "begin-manifest.jsonl.gz")
        self.baseline_entries = r.summary()["stats"]["entries"]
