# ctest-labels: large
# ctest-cost: 10
"""The scan guards on a tree of 200,000 entries: the entry guard and the
deadline stop both phases early with a valid partial manifest, which is
exactly the first part of the full walk."""
import gzip
import os
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import raw_path, run  # noqa: E402
from vkverify import SLOW, Node, check_archive, check_manifest, check_outputs  # noqa: E402

DIRS, FILES = 200, 1000  # 200 directories of 1000 empty files each
ENTRIES = 1 + DIRS + DIRS * FILES
# A generous bound for one guarded run, which should take well under a
# second: a run that scans everything anyway still ends, but later.
GUARDED_TIMEOUT = 600 if SLOW else 60
NOTE = "scan hit --max-seconds deadline after %d entries; manifest is partial"


class Guards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vk-guards-")
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)
        for d in range(DIRS):
            dp = os.path.join(cls.root, "d%03d" % d)
            os.mkdir(dp)
            fd = os.open(dp, os.O_RDONLY | os.O_DIRECTORY)
            try:
                for f in range(FILES):
                    os.mknod("f%04d" % f, 0o644 | stat.S_IFREG, dir_fd=fd)
            finally:
                os.close(fd)
        # The full walk order, known from the construction.
        cls.order = [cls.root]
        for d in range(DIRS):
            dp = os.path.join(cls.root, "d%03d" % d)
            cls.order.append(dp)
            cls.order.extend(os.path.join(dp, "f%04d" % f) for f in range(FILES))
        cls.full = os.path.join(cls.tmp, "full")
        r = run("begin", "--workdir", cls.full, "--root", cls.root,
                timeout=GUARDED_TIMEOUT * 4)
        assert r.code == 0, r.err
        s = r.summary()
        assert s["stats"]["entries"] == ENTRIES and not s["truncated"], s
        cls.begin_manifest = os.path.join(cls.full, "begin-manifest.jsonl.gz")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="out-", dir=self.tmp)

    def phase(self, phase, *extra, begin_manifest=None):
        args = [phase, "--workdir", self.out, "--root", self.root]
        if phase == "end":
            args += ["--begin-manifest", begin_manifest or self.begin_manifest]
        r = run(*args, *extra, timeout=GUARDED_TIMEOUT)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.err, b"")
        s = r.summary()
        check_outputs(self, self.out, s)
        self.assertTrue(s["truncated"])
        return s

    def check_partial(self, phase, s, begin_entries=ENTRIES):
        """The manifest holds entries-1 records: the first ones of the full
        walk, each matching lstat. An end run compares them with a begin
        manifest of the first begin_entries records of the full walk.
        Returns them."""
        n = s["stats"]["entries"] - 1
        self.assertGreater(n, 0)
        self.assertLess(n, ENTRIES)
        snap = {p.encode(): Node(os.lstat(p)) for p in self.order[:n]}
        recs = check_manifest(self, os.path.join(self.out, phase + "-manifest.jsonl.gz"), snap,
                              hashing=False)
        self.assertEqual(len(recs), n)
        self.assertEqual(s["stats"]["files_scanned"], sum(r["t"] == "f" for r in recs))
        if phase == "end":
            st = s["stats"]
            seen = min(n, begin_entries)
            self.assertEqual((st["added"], st["modified"], st["begin_entries"], st["deleted"]),
                             (n - seen, 0, begin_entries, begin_entries - seen))
        return recs

    def test_entry_guard(self):
        s = self.phase("begin", "--max-files", "1000", "--bytes")
        self.assertEqual(s["stats"]["entries"], 1001)
        self.assertIsNone(s["errors"])
        recs = self.check_partial("begin", s)
        snap = {raw_path(r): Node(os.lstat(raw_path(r))) for r in recs}
        check_archive(self, os.path.join(self.out, "begin-bytes.tar.gz"),
                      [raw_path(r) for r in recs if r["t"] == "f"], snap)

        s = self.phase("end", "--max-files", "1000")
        self.assertEqual(s["stats"]["entries"], 1001)
        self.assertIsNone(s["errors"])
        self.check_partial("end", s)

    def test_deadline(self):
        # The deadline covers loading the begin manifest too, so the end run
        # gets a short one, the first records of the walk, and a deadline
        # that the load (a millisecond) meets even on a busy machine and the
        # walk (most of a second) does not.
        short_n = 1000
        short = os.path.join(self.tmp, "short-begin-manifest.jsonl.gz")
        with gzip.open(self.begin_manifest, "rb") as f:
            lines = [next(f) for _ in range(short_n)]
        with gzip.open(short, "wb") as f:
            f.writelines(lines)
        for phase, seconds in (("begin", "0.01"), ("end", "0.1")):
            with self.subTest(phase=phase):
                s = self.phase(phase, "--max-seconds", seconds, begin_manifest=short)
                n = s["stats"]["entries"]
                # The walk reads the clock every 64 entries.
                self.assertEqual(n % 64, 0)
                self.assertEqual(s["errors"], [NOTE % n])
                self.check_partial(phase, s, short_n if phase == "end" else ENTRIES)


if __name__ == "__main__":
    unittest.main()
