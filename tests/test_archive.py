"""The begin byte archive, read back by tarfile and GNU tar."""
import filecmp
import gzip
import os
import pwd
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import TreeCase, read_manifest  # noqa: E402


class BeginBytes(TreeCase):
    def archive(self):
        return os.path.join(self.out, "begin-bytes.tar.gz")

    def test_every_file_and_link_is_archived(self):
        self.write("a.txt", b"alpha" * 1000, mode=0o4755)
        self.write("empty")
        long_dir = "d" * 90 + "/" + "e" * 30
        self.write(long_dir + "/" + "f" * 99, b"long ascii name")
        self.write("caf\u00e9/n\u00e4me", b"utf8 name")
        self.write(b"raw\xff", b"not utf8")
        os.symlink("a.txt", os.path.join(self.root, "link"))
        os.mkfifo(os.path.join(self.root, "fifo"))
        half = self.write("half", b"h")
        os.utime(half, ns=(0, 1_700_000_000_500_000_000))
        below = self.write("below", b"b")
        os.utime(below, ns=(0, 1_700_000_000_499_999_999))
        os.chown(half, 3000000, 3000000)  # ids above what ustar holds
        s = self.begin("--bytes").summary()
        self.assertEqual(list(s["files"]), ["begin-bytes.tar.gz", "begin-manifest.jsonl.gz"])
        self.assertEqual(list(s["stats"]), ["begin_bytes_budget_bytes", "entries", "files_scanned"])
        self.assertFalse(s["truncated"])
        self.check_files(s)
        r = self.root[1:]
        with tarfile.open(self.archive(), "r:gz") as tf:
            m = {x.name: x for x in tf.getmembers()}
            want = {r + "/" + n for n in ["a.txt", "empty", long_dir + "/" + "f" * 99,
                                          "caf\u00e9/n\u00e4me", "raw\udcff", "link",
                                          "half", "below"]}
            self.assertEqual(set(m), want)
            self.assertEqual(m[r + "/a.txt"].mode, 0o4755)
            self.assertEqual(m[r + "/a.txt"].uname, pwd.getpwuid(0).pw_name)
            self.assertEqual(m[r + "/link"].linkname, "a.txt")
            self.assertEqual((m[r + "/link"].uid, m[r + "/link"].mode, m[r + "/link"].uname),
                             (0, 0o777, ""))
            self.assertEqual(m[r + "/half"].mtime, 1_700_000_001)
            self.assertEqual(m[r + "/below"].mtime, 1_700_000_000)
            self.assertEqual((m[r + "/half"].uid, m[r + "/half"].gid), (3000000, 3000000))
            self.assertEqual(tf.extractfile(m[r + "/a.txt"]).read(), b"alpha" * 1000)
        # The long ASCII name uses the ustar prefix field, not a pax header.
        raw = gzip.open(self.archive()).read()
        self.assertFalse(("path=" + r + "/" + long_dir).encode() in raw)
        self.assertEqual(raw[-1024:], bytes(1024))
        self.assertEqual(len(raw) % 512, 0)
        with tempfile.TemporaryDirectory() as x:
            subprocess.run(["tar", "--warning=no-timestamp", "-xzf", self.archive(), "-C", x],
                           check=True)
            for rel in ["a.txt", long_dir + "/" + "f" * 99, "caf\u00e9/n\u00e4me"]:
                self.assertTrue(filecmp.cmp(os.path.join(self.root, rel),
                                            os.path.join(x, r, rel), shallow=False), rel)
            self.assertEqual(os.readlink(os.path.join(x, r, "link")), "a.txt")

    def test_directories_only(self):
        os.makedirs(os.path.join(self.root, "a", "b"))
        s = self.begin("--bytes").summary()
        with gzip.open(self.archive()) as f:
            self.assertEqual(f.read(), bytes(1024))
        self.assertIn("begin-bytes.tar.gz", s["files"])

    def test_budget(self):
        for i in range(5):
            self.write("f%d" % i, b"x" * 100)
        s = self.begin("--bytes", "--max-begin-bytes", "250").summary()
        self.assertTrue(s["truncated"])
        self.assertEqual(s["dropped"], [self.root + "/f2", self.root + "/f3", self.root + "/f4"])
        self.assertEqual(s["dropped_count"], 3)
        self.assertEqual(s["stats"]["begin_bytes_budget_bytes"], 250)

    def test_unreadable_file_is_recorded(self):
        os.chmod(self.tmp, 0o755)
        os.chmod(self.root, 0o755)
        self.write("ok", b"fine", mode=0o644)
        self.write("secret", b"s", mode=0o000)
        out = os.path.join(self.tmp, "o")
        os.mkdir(out)
        os.chmod(out, 0o777)
        from vkharness import BIN
        p = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            BIN, "begin", "--bytes", "--workdir", out, "--root", self.root],
                           capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        import json
        s = json.loads(p.stdout[6:])
        sec = self.root + "/secret"
        self.assertEqual(s["errors"], [f"begin-bytes {sec}: open {sec}: permission denied"])
        with tarfile.open(os.path.join(out, "begin-bytes.tar.gz")) as tf:
            self.assertEqual(tf.getnames(), [self.root[1:] + "/ok"])


if __name__ == "__main__":
    unittest.main()
