"""The end phase: classification against the begin manifest, the delta
archive, and every failure of loading the begin manifest."""
import gzip
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import TreeCase, read_manifest, run  # noqa: E402


def members(path):
    with tarfile.open(path, "r:gz") as tf:
        return {m.name: m for m in tf.getmembers()}


class End(TreeCase):
    def delta(self):
        return os.path.join(self.out, "end-delta.tar.gz")

    def test_unchanged_tree(self):
        self.write("a", b"1")
        self.write("d/b", b"2")
        os.symlink("a", os.path.join(self.root, "l"))
        self.begin()
        r = self.end()
        s = r.summary()
        self.assertEqual(list(s["files"]), ["end-delta.tar.gz", "end-manifest.jsonl.gz"])
        self.assertEqual(list(s["stats"]), ["added", "begin_entries", "deleted",
                                            "delta_budget_bytes", "entries", "files_scanned",
                                            "modified"])
        st = s["stats"]
        self.assertEqual((st["added"], st["modified"], st["deleted"]), (0, 0, 0))
        self.assertEqual(st["begin_entries"], 5)
        self.assertEqual(st["entries"], 5)
        self.assertFalse(s["truncated"])
        with gzip.open(self.delta()) as f:
            self.assertEqual(f.read(), bytes(1024))
        self.check_files(s)

    def test_changes_are_classified_and_archived(self):
        self.write("same", b"same")
        self.write("grow", b"a")
        self.write("touch", b"t")
        self.write("gone", b"g")
        self.write("typechange", b"f")
        os.mkdir(os.path.join(self.root, "dir"))
        os.symlink("same", os.path.join(self.root, "relink"))
        os.symlink(b"\xfe\xff", os.path.join(self.root.encode(), b"rawlink"))
        self.begin()
        self.write("grow", b"abc")
        os.utime(os.path.join(self.root, "touch"), ns=(0, 1_000_000_000_000_000_000))
        os.unlink(os.path.join(self.root, "gone"))
        os.unlink(os.path.join(self.root, "typechange"))
        os.mkdir(os.path.join(self.root, "typechange"))
        os.utime(os.path.join(self.root, "dir"), ns=(0, 5))
        os.unlink(os.path.join(self.root, "relink"))
        os.symlink("grow", os.path.join(self.root, "relink"))
        self.write("new/file", b"new!")
        os.mkfifo(os.path.join(self.root, "new/fifo"))
        os.symlink("new", os.path.join(self.root, "newlink"))
        self.write(b"n\xe9w", b"latin")
        s = self.end().summary()
        st = s["stats"]
        # added: new, new/file, new/fifo, newlink, n\xe9w
        # modified: grow, touch, typechange, relink (root dir mtime and dir mtime do not count)
        self.assertEqual((st["added"], st["modified"], st["deleted"]), (5, 4, 1))
        self.assertIsNone(s["errors"])
        m = members(self.delta())
        self.assertEqual(sorted(m), sorted(
            n[1:] for n in [self.root + "/grow", self.root + "/touch", self.root + "/relink",
                            self.root + "/new/file", self.root + "/newlink",
                            self.root + "/n\udce9w"]))
        self.assertEqual(m[self.root[1:] + "/relink"].linkname, "grow")
        # GNU tar reads the same archive and the contents match.
        with tempfile.TemporaryDirectory() as x:
            subprocess.run(["tar", "--warning=no-timestamp", "-xzf", self.delta(), "-C", x], check=True)
            subprocess.run(["tar", "-tvzf", self.delta()], check=True, capture_output=True)
            with open(os.path.join(x, self.root[1:], "grow"), "rb") as f:
                self.assertEqual(f.read(), b"abc")
            with open(os.path.join(x.encode(), self.root[1:].encode(), b"n\xe9w"), "rb") as f:
                self.assertEqual(f.read(), b"latin")
        self.check_files(s)

    def test_hash_catches_edits_that_keep_size_and_mtime(self):
        p = self.write("f", b"aaaa")
        os.utime(p, ns=(0, 1_600_000_000_000_000_000))
        self.begin("--hash")
        self.write("f", b"bbbb")
        os.utime(p, ns=(0, 1_600_000_000_000_000_000))
        self.assertEqual(self.end().summary()["stats"]["modified"], 0)
        self.assertEqual(self.end("--hash").summary()["stats"]["modified"], 1)
        self.begin("--hash")
        self.assertEqual(self.end("--hash").summary()["stats"]["modified"], 0)

    def test_budget_refusals(self):
        for i in range(150):
            self.write("big%03d" % i, b"x" * 10)
        self.write("zz-small", b"")
        os.symlink("t", os.path.join(self.root, "zz-link"))
        os.makedirs(self.out)
        r = run("end", "--workdir", self.out, "--root", self.root, "--begin-manifest",
                self.write_empty_manifest(), "--max-delta-bytes", "0")
        s = r.summary()
        self.assertTrue(s["truncated"])
        self.assertEqual(s["dropped_count"], 151)  # 150 files and the link
        self.assertEqual(s["dropped"], [self.root + "/big%03d" % i for i in range(100)])
        self.assertEqual(s["stats"]["delta_budget_bytes"], 0)
        self.assertEqual(list(members(self.delta())), [self.root[1:] + "/zz-small"])
        # Exact fit: 150*10 bytes are admitted, the link (512+len+1) is not.
        r = run("end", "--workdir", self.out, "--root", self.root, "--begin-manifest",
                self.write_empty_manifest(), "--max-delta-bytes", "1500")
        s = r.summary()
        self.assertEqual(s["dropped"], [self.root + "/zz-link"])
        self.assertEqual(len(members(self.delta())), 151)
        r = run("end", "--workdir", self.out, "--root", self.root, "--begin-manifest",
                self.write_empty_manifest(), "--max-delta-bytes", "-1")
        s = r.summary()
        self.assertEqual(s["dropped_count"], 152)
        self.assertEqual(s["stats"]["delta_budget_bytes"], -1)

    def write_empty_manifest(self):
        p = os.path.join(self.tmp, "empty.gz")
        with open(p, "wb") as f:
            f.write(gzip.compress(b""))
        return p

    def test_guard_counts_unreached_paths_as_deleted(self):
        for n in "abcdef":
            self.write(n)
        self.begin()
        s = self.end("--max-files", "3").summary()
        self.assertTrue(s["truncated"])
        self.assertEqual(s["stats"]["deleted"], 4)
        self.assertEqual(s["stats"]["begin_entries"], 7)

    def test_load_failures(self):
        os.makedirs(self.out)
        good = gzip.compress(b'{"p":"/x","t":"f"}\n')
        crc_flipped = bytearray(good)
        crc_flipped[-8] ^= 1
        cases = [
            (None, "open {p}: no such file or directory"),
            ("dir", "read {p}: is a directory"),
            (b"", "EOF"),
            (b"\x1f\x8b\x08\x00\x00", "unexpected EOF"),
            (b"not a gzip file at all", "gzip: invalid header"),
            (gzip.compress(b"\n"), "begin manifest line: unexpected end of JSON input"),
            (gzip.compress(b'{"p":"/x","s":"big"}\n'), "begin manifest line: "),
            (bytes(crc_flipped), "gzip: invalid checksum"),
            (good + b"garbage-garbage", "gzip: invalid header"),
            (good + b"gar", "unexpected EOF"),
            (good[:-3], "unexpected EOF"),
            (gzip.compress(b'{"p":"' + b"a" * 5_000_000 + b'"}\n'), "token too long"),
        ]
        for data, want in cases:
            p = os.path.join(self.tmp, "m.gz")
            if os.path.isdir(p):
                os.rmdir(p)
            elif os.path.exists(p):
                os.unlink(p)
            if data == "dir":
                os.mkdir(p)
            elif data is not None:
                with open(p, "wb") as f:
                    f.write(data)
            delta = self.delta()
            if os.path.exists(delta):
                os.unlink(delta)
            r = run("end", "--workdir", self.out, "--root", self.root, "--begin-manifest", p)
            self.assertEqual(r.code, 1, want)
            self.assertEqual(r.out, b"")
            err = r.err.decode()
            prefix = "vexal-korvane: load begin manifest: "
            self.assertTrue(err.startswith(prefix), err)
            msg = err[len(prefix):-1]
            if want.endswith("too long"):
                self.assertTrue(msg.endswith(want), msg)
            elif want.endswith(": "):
                self.assertTrue(msg.startswith(want) and len(msg) > len(want), msg)
            else:
                self.assertEqual(msg, want.format(p=p))
            self.assertEqual(os.path.getsize(os.path.join(self.out, "end-manifest.jsonl.gz")), 0)
            self.assertFalse(os.path.exists(delta))


if __name__ == "__main__":
    unittest.main()
