# ctest-cost: 6
"""What a hostile activity may not do to the outputs or the walk: plant
output files or an output directory of its own, swell an archive past its
budget with headers, carry the run far past its deadline with expensive
entries, stall it with a huge listing, or make a plain tar header name
escape the extraction target. Tests that mount file systems need root and
always unmount; every run is bounded by a timeout."""
import gzip
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, SANITIZED, TreeCase, read_manifest, run  # noqa: E402

ROOT = os.geteuid() == 0
OTHER = 1000  # the activity's user


def long_chain(top, depth=127, name_len=255):
    """Nested directories with 255-byte names under top (a path of about
    32 KiB, just below the walk's limit for entering directories, and
    longer than the compressor's window); returns the deepest one's
    relative path."""
    parts = []
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(depth):
            # Random letters: a name of one repeated letter would compress
            # to nothing.
            n = ("%03d" % i) + os.urandom(name_len).hex()[:name_len - 3]
            os.mkdir(n, dir_fd=fd)
            nfd = os.open(n, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
            parts.append(n)
    finally:
        os.close(fd)
    return "/".join(parts)


def open_dir(d):
    """Opens a directory whose path may be longer than PATH_MAX."""
    fd = os.open("/" if d.startswith("/") else ".", os.O_RDONLY | os.O_DIRECTORY)
    for part in [p for p in d.split("/") if p]:
        nfd = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    return fd


def make_files(d, n, data=b"", prefix="e"):
    fd = open_dir(d)
    try:
        for i in range(n):
            f = os.open("%s%05d" % (prefix, i), os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            if data:
                os.write(f, data)
            os.close(f)
    finally:
        os.close(fd)


def raw_headers(path):
    """The tar stream's 512-byte headers, pax headers included: (name,
    prefix, type, pax records or None) read without any tar library."""
    with gzip.open(path, "rb") as f:
        data = f.read()
    out = []
    off = 0
    while off + 512 <= len(data):
        h = data[off:off + 512]
        if h == b"\0" * 512:
            break
        name = h[0:100].split(b"\0", 1)[0]
        prefix = h[345:500].split(b"\0", 1)[0]
        typ = h[156:157]
        size = int(h[124:136].split(b"\0", 1)[0] or b"0", 8)
        body = data[off + 512:off + 512 + size]
        out.append((name, prefix, typ, body if typ == b"x" else None))
        off += 512 + (size + 511) // 512 * 512
    return out


def escapes(name):
    return name.startswith(b"/") or b".." in name.split(b"/")


def pax_path(body):
    recs = {}
    while body:
        n, rest = body.split(b" ", 1)
        rec = body[:int(n)]
        k, v = rec.split(b" ", 1)[1][:-1].split(b"=", 1)
        recs[k] = v
        body = body[int(n):]
    return recs.get(b"path")


@unittest.skipUnless(ROOT, "needs root")
class Ownership(TreeCase):
    """Output files and an output directory planted by another user are
    refused before any output is created or emptied."""

    def fail_line(self, r):
        self.assertEqual(r.code, 1)
        self.assertEqual(r.out, b"")
        return r.err.decode()

    def test_directory_of_another_user(self):
        os.mkdir(self.out, 0o777)
        os.chown(self.out, OTHER, OTHER)
        self.write("f", b"x")
        r = self.begin("--bytes", check=False)
        self.assertEqual(self.fail_line(r), "vexal-korvane: open %s: directory belongs to "
                         "another user\n" % self.out)
        self.assertEqual(os.listdir(self.out), [])
        # A directory of root is used as it is, permissions kept.
        os.chown(self.out, 0, 0)
        os.chmod(self.out, 0o751)
        self.begin("--bytes")
        self.assertEqual(os.stat(self.out).st_mode & 0o777, 0o751)

    def test_files_of_another_user(self):
        self.write("secret", b"root only", mode=0o600)
        os.mkdir(self.out, 0o700)
        names = ("begin-manifest.jsonl.gz", "begin-bytes.tar.gz")
        for planted in (names, names[1:], names[:1]):
            with self.subTest(planted=planted):
                for n in names:
                    if os.path.exists(os.path.join(self.out, n)):
                        os.unlink(os.path.join(self.out, n))
                for n in planted:
                    p = os.path.join(self.out, n)
                    with open(p, "wb") as f:
                        f.write(b"theirs")
                    os.chown(p, OTHER, OTHER)
                    os.chmod(p, 0o666)
                r = run("begin", "--workdir", self.out, "--root", self.root, "--bytes")
                first = os.path.join(self.out, planted[0])
                self.assertEqual(self.fail_line(r), "vexal-korvane: open %s: file belongs to "
                                 "another user\n" % first)
                # Nothing was created or emptied.
                self.assertEqual(sorted(os.listdir(self.out)), sorted(planted))
                for n in planted:
                    with open(os.path.join(self.out, n), "rb") as f:
                        self.assertEqual(f.read(), b"theirs")

    def test_end_outputs_of_another_user(self):
        self.write("f", b"x")
        self.begin()
        p = os.path.join(self.out, "end-delta.tar.gz")
        with open(p, "wb") as f:
            f.write(b"theirs")
        os.chown(p, OTHER, OTHER)
        r = self.end(check=False)
        self.assertEqual(self.fail_line(r), "vexal-korvane: open %s: file belongs to "
                         "another user\n" % p)
        self.assertFalse(os.path.exists(os.path.join(self.out, "end-manifest.jsonl.gz")))
        # A file of the run's own user keeps its permission bits.
        os.unlink(p)
        with open(p, "wb") as f:
            f.write(b"mine")
        os.chmod(p, 0o640)
        s = self.end().summary()
        self.assertEqual(os.stat(p).st_mode & 0o777, 0o640)
        self.check_files(s)


class LongNames(TreeCase):
    """Empty files under a 30 KiB path charge nothing to a budget, but each
    costs tens of kilobytes of headers and manifest line."""

    def setUp(self):
        super().setUp()
        self.deep = os.path.join(self.root, long_chain(self.root))

    def test_archive_within_budget_and_allowance(self):
        n = 300
        make_files(self.deep, n)
        s = self.begin("--bytes", "--max-begin-bytes", "0").summary()
        size = os.path.getsize(os.path.join(self.out, "begin-bytes.tar.gz"))
        self.assertLessEqual(size, 1 << 20)  # budget 0, allowance 1 MiB
        self.assertTrue(s["truncated"])
        with tarfile.open(os.path.join(self.out, "begin-bytes.tar.gz")) as t:
            kept = len(t.getmembers())
        self.assertGreater(kept, 0)
        self.assertEqual(kept + s["dropped_count"], n)
        self.assertEqual(len(s["dropped"]), 100)
        self.check_files(s)

        # The end phase: every new file added, the delta bounded the same way.
        make_files(self.deep, n, prefix="a")
        s = self.end("--max-delta-bytes", "200000").summary()
        size = os.path.getsize(os.path.join(self.out, "end-delta.tar.gz"))
        self.assertLessEqual(size, 200000 + (1 << 20))
        self.assertEqual(s["stats"]["added"], n)
        self.assertTrue(s["truncated"])
        with tarfile.open(os.path.join(self.out, "end-delta.tar.gz")) as t:
            self.assertEqual(len(t.getmembers()) + s["dropped_count"], n)
        self.check_files(s)

    @unittest.skipUnless(ROOT, "needs root to mount tmpfs")
    def test_outputs_within_half_the_free_space(self):
        make_files(self.deep, 300)
        mnt = os.path.join(self.tmp, "small")
        os.mkdir(mnt)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mnt],
                           capture_output=True, timeout=30)
        if r.returncode != 0:
            self.skipTest("cannot mount tmpfs: %r" % r.stderr)
        try:
            st = os.statvfs(mnt)
            half = st.f_bavail * st.f_frsize // 2
            out = os.path.join(mnt, "out")
            r = run("begin", "--workdir", out, "--root", self.root, "--bytes")
            self.assertEqual(r.code, 0, r.err)
            s = r.summary()
            self.assertTrue(s["truncated"])
            n = s["stats"]["entries"]
            self.assertEqual(s["errors"], [
                "scan stopped after %d entries before the outputs passed half the free space of "
                "the output directory's file system (%d bytes); manifest is partial" % (n, half)])
            total = sum(f["size_bytes"] for f in s["files"].values())
            self.assertLessEqual(total, half)
            self.assertGreater(total, half // 2)
            recs = read_manifest(os.path.join(out, "begin-manifest.jsonl.gz"))
            self.assertEqual(len(recs), n - 1)
            # The entry the check stopped is a regular file, which has no line.
            self.assertEqual(s["stats"]["files_scanned"], sum(r["t"] == "f" for r in recs))
        finally:
            subprocess.run(["umount", "-l", mnt], timeout=30)

    def test_work_after_the_deadline(self):
        # A deadline that has passed when the walk starts: what the run
        # still hands on is the work it does past any deadline.
        make_files(self.deep, 400)
        s = self.begin("--max-seconds", "1e-9").summary()
        self.assertTrue(s["truncated"])
        n = s["stats"]["entries"]
        with gzip.open(os.path.join(self.out, "begin-manifest.jsonl.gz"), "rb") as f:
            raw = f.read()
        lines = raw.count(b"\n")
        self.assertEqual(s["errors"], ["scan hit --max-seconds deadline after %d entries; "
                                       "manifest is partial" % n])
        # The clock is read every 64 entries and after every MiB of output:
        # all 528 entries (17 MB of manifest) without the latter.
        self.assertLessEqual(lines, 63)
        self.assertLess(len(raw), 3 << 19)

    def test_archive_work_after_the_deadline(self):
        d = os.path.join(self.root, "big")
        os.mkdir(d)
        make_files(d, 60, data=os.urandom(200 * 1024))
        s = self.begin("--bytes", "--max-seconds", "1e-9").summary()
        self.assertTrue(s["truncated"])
        with tarfile.open(os.path.join(self.out, "begin-bytes.tar.gz")) as t:
            members = t.getmembers()
        # Each file is one read; the clock is read after each MiB.
        self.assertLessEqual(len(members), 6)
        self.assertLess(sum(m.size for m in members), 2 << 20)


@unittest.skipUnless(ROOT, "needs root to mount tmpfs")
class BigListing(unittest.TestCase):
    """A directory of many long names on tmpfs, walked under a small entry
    guard: the listing holds only what the guard can admit."""

    N = 60000

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vk-list-")
        cls.mnt = os.path.join(cls.tmp, "mnt")
        os.mkdir(cls.mnt)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs", cls.mnt],
                           capture_output=True, timeout=30)
        if r.returncode != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise unittest.SkipTest("cannot mount tmpfs: %r" % r.stderr)
        cls.names = []
        fd = os.open(cls.mnt, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(cls.N):
                # Created out of order, so the listing's order is not the walk's.
                n = "%s%06d" % ("n" * 194, (i * 7919) % cls.N)
                os.close(os.open(n, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
                cls.names.append(n)
        finally:
            os.close(fd)
        cls.names.sort()

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", "-l", cls.mnt], timeout=30)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def scan(self, *extra):
        out = os.path.join(self.tmp, "out")
        shutil.rmtree(out, ignore_errors=True)
        p = subprocess.Popen([BIN, "begin", "--workdir", out, "--root", self.mnt, *extra],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            o, e = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            raise
        self.assertEqual(p.returncode, 0, e)
        s = json.loads(o[len(b"VKRN1 "):])
        return s, read_manifest(os.path.join(out, "begin-manifest.jsonl.gz"))

    def test_guard_bounds_the_listing(self):
        for guard in (1, 10, 250):
            with self.subTest(guard=guard):
                s, m = self.scan("--max-files", str(guard))
                self.assertTrue(s["truncated"])
                self.assertEqual(s["stats"]["entries"], guard + 1)
                want = [self.mnt] + [self.mnt + "/" + n for n in self.names[:guard - 1]]
                self.assertEqual([r["p"] for r in m], want)

    def test_deadline_in_the_listing(self):
        # A deadline that has passed when the walk starts stops it at the
        # second buffer of the root's listing: the root, whose line was
        # written before its listing was read, keeps it; no name of the
        # listing has one, and none is counted.
        s, m = self.scan("--max-seconds", "1e-9")
        self.assertTrue(s["truncated"])
        self.assertEqual([r["p"] for r in m], [self.mnt])
        self.assertEqual((s["stats"]["entries"], s["stats"]["files_scanned"]), (1, 0))
        self.assertEqual(s["errors"], ["scan hit --max-seconds deadline after 1 entries; "
                                       "manifest is partial"])

    @unittest.skipUnless(os.path.exists("/usr/bin/time"), "needs /usr/bin/time")
    @unittest.skipIf(SANITIZED, "a sanitizer build's memory is no measure")
    def test_peak_memory_under_a_small_guard(self):
        # Measured by GNU time, whose own small process is the one that
        # forks: a child forked from this test would count its memory too.
        out = os.path.join(self.tmp, "out-rss")
        r = subprocess.run(["/usr/bin/time", "-f", "%M", BIN, "begin", "--workdir", out, "--root",
                            self.mnt, "--max-files", "10", "--max-seconds", "30"],
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        peak_kib = int(r.stderr.split()[-1])
        # All the names would take 12 MiB and more; kept are ten.
        self.assertLess(peak_kib, 12 * 1024)


FUSE_HELPER = r"""
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>
/* Mounts a FUSE file system at argv[1] and never answers a request, not
   even INIT. Killing the process aborts the connection. */
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = open("/dev/fuse", O_RDWR);
  if (fd < 0) { perror("open /dev/fuse"); return 1; }
  char opts[128];
  snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other", fd);
  if (mount("vk-hang", argv[1], "fuse.vk-hang", MS_NOSUID | MS_NODEV, opts) != 0) {
    perror("mount");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
"""


@unittest.skipUnless(ROOT, "needs root to mount")
class MountPoints(TreeCase):
    """Mount points beneath the root are known from the mount table before
    the walk touches them: a bind mount of the same device (a clean copy
    over a tampered directory, or a single file) is skipped and listed, and
    a FUSE mount whose server never answers does not hang the run."""

    def setUp(self):
        super().setUp()
        self.mounted = []

    def tearDown(self):
        for m in reversed(self.mounted):
            subprocess.run(["umount", "-l", m], capture_output=True, timeout=30)
        super().tearDown()

    def bind(self, src, dst):
        subprocess.run(["mount", "--bind", src, dst], check=True, timeout=30)
        self.mounted.append(dst)

    def test_same_device_bind_mounts(self):
        self.write("tampered/f", b"evil")
        self.write("sub/single", b"original")
        self.write("keep", b"k")
        s = self.begin().summary()
        self.assertIsNone(s["skipped_mounts"])
        clean = os.path.join(self.tmp, "clean")
        os.mkdir(clean)
        with open(os.path.join(clean, "f"), "wb") as f:
            f.write(b"clean copy")
        other = os.path.join(self.tmp, "other-file")
        with open(other, "wb") as f:
            f.write(b"replaced")
        self.bind(clean, os.path.join(self.root, "tampered"))
        self.bind(other, os.path.join(self.root, "sub", "single"))
        s = self.end().summary()
        want = [os.path.join(self.root, "sub", "single"), os.path.join(self.root, "tampered")]
        self.assertEqual(s["skipped_mounts"], want)
        paths = [r["p"] for r in read_manifest(os.path.join(self.out, "end-manifest.jsonl.gz"))]
        for w in want:
            self.assertNotIn(w, paths)
        self.assertNotIn(os.path.join(self.root, "tampered", "f"), paths)
        self.assertIn(os.path.join(self.root, "keep"), paths)
        # The bind mounts are not walked as if they were what they cover:
        # their paths count as deleted, nothing as unchanged.
        self.assertEqual(s["stats"]["deleted"], 3)
        # A relative root beneath a linked directory is matched the same way.
        link = os.path.join(self.tmp, "link")
        os.symlink(self.tmp, link)
        r = run("begin", "--workdir", self.out, "--root", "link/root", cwd=self.tmp)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.summary()["skipped_mounts"],
                         ["link/root/sub/single", "link/root/tampered"])

    @unittest.skipUnless(os.path.exists("/dev/fuse") and shutil.which("cc"),
                         "needs /dev/fuse and a C compiler")
    def test_fuse_mount_that_never_answers(self):
        self.write("a/f", b"x")
        self.write("z", b"y")
        os.mkdir(os.path.join(self.root, "hang"))
        self.begin()
        src = os.path.join(self.tmp, "hang.c")
        exe = os.path.join(self.tmp, "hang")
        with open(src, "w") as f:
            f.write(FUSE_HELPER)
        subprocess.run(["cc", "-o", exe, src], check=True, timeout=120)
        target = os.path.join(self.root, "hang")
        helper = subprocess.Popen([exe, target], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = helper.stdout.readline()
            if line != b"ready\n":
                self.skipTest("cannot mount FUSE: %r" % helper.stderr.read())
            # Nothing here may touch the mount point while it is mounted.
            r = self.end("--max-seconds", "2", timeout=20)
            s = r.summary()
            self.assertEqual(s["skipped_mounts"], [target])
            self.assertEqual(s["stats"]["deleted"], 1)
            self.assertFalse(s["truncated"])
        finally:
            # Killing the server aborts the connection, so nothing waits on
            # it any more; then the mount goes.
            helper.kill()
            helper.wait(timeout=30)
            helper.stdout.close()
            helper.stderr.close()
            subprocess.run(["umount", "-l", target], capture_output=True, timeout=30)

    @unittest.skipIf(SANITIZED, "the sanitizers' leak check needs /proc")
    def test_without_the_mount_table(self):
        # Where /proc is not mounted the device rule is the fallback: a
        # private mount namespace without /proc, made with unshare.
        if not shutil.which("unshare"):
            self.skipTest("needs unshare")
        self.write("d/f", b"x")
        os.mkdir(os.path.join(self.root, "t"))
        script = ("mount -t tmpfs tmpfs %s && umount -l /proc && exec %s begin --workdir %s "
                  "--root %s" % (os.path.join(self.root, "t"), BIN, self.out, self.root))
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                           capture_output=True, timeout=60)
        if r.returncode != 0 and b"unshare" in r.stderr:
            self.skipTest("cannot unshare: %r" % r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        import json
        s = json.loads(r.stdout[len(b"VKRN1 "):])
        self.assertEqual(s["skipped_mounts"], [os.path.join(self.root, "t")])


class PlainHeaderNames(TreeCase):
    """Directories named "..é": the plain header of every member, pax or
    not, read header by header, never has a ".." component or a leading
    "/" once the non-ASCII bytes are dropped."""

    def test_dot_dot_e_tree(self):
        ddot = "..\u00e9"
        rel = "/".join([ddot] * 4 + ["etc", "cron.d", "evil"])
        self.write(rel, b"* * * * * root id\n")
        self.write("%s/%s" % (ddot, "x" * 150), b"long")
        os.symlink("/etc/passwd", os.path.join(self.root, ddot, "lnk"))
        r = run("begin", "--workdir", self.out, "--root", ".", "--bytes", cwd=self.root)
        self.assertEqual(r.code, 0, r.err)
        hdrs = raw_headers(os.path.join(self.out, "begin-bytes.tar.gz"))
        self.assertGreaterEqual(len(hdrs), 3)
        paths = []
        for name, prefix, typ, pax in hdrs:
            self.assertFalse(escapes(name), name)
            self.assertFalse(escapes(prefix), prefix)
            self.assertNotEqual(name, b"")
            if pax is not None and pax_path(pax) is not None:
                paths.append(pax_path(pax))
        self.assertIn(rel.encode(), paths)
        # GNU tar, which reads the pax records, sees the exact names.
        t = subprocess.run(["tar", "-tzf", os.path.join(self.out, "begin-bytes.tar.gz")],
                           capture_output=True, check=True)
        self.assertIn(rel.encode(), t.stdout.split(b"\n"))


if __name__ == "__main__":
    unittest.main()
