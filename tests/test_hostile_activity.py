# ctest-cost: 10
"""The watched activity is hostile: it swaps directories for links while the
walk runs, nests directories past any real depth and runs the tool with few
descriptors. None of it may hide a change, list a path beneath a link or
hang a run. Each run is bounded by a timeout, so a run that blocks fails
its test."""
import os
import resource
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import TreeCase, raw_path, read_manifest  # noqa: E402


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


# Seconds of swapping, at least four runs: each run meets thousands of
# exchanges, and a few seconds give dozens of runs.
SWAP_SECONDS = 3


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
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, self.root],
                                   stdout=subprocess.PIPE)
        try:
            # The swapper says when it has made its first exchange.
            self.assertEqual(swapper.stdout.read(1), b"+")
            deadline = time.monotonic() + SWAP_SECONDS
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
            swapper.stdout.close()


SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
d = os.path.join(sys.argv[1], "sw", "d").encode()
l = os.path.join(sys.argv[1], "sw", "l").encode()
if libc.renameat2(-100, d, -100, l, 2) != 0:
    sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
os.write(1, b"+")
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
        """400 directories named with 255 bytes of 0xFF, a path of 100 KiB:
        the walk stops descending past 32 KiB of path (about 128 levels), so
        the manifest stays small and end can load it."""
        chain(self.root, b"\xff" * 255, 400)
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


if __name__ == "__main__":
    unittest.main()
