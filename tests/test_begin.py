"""The begin phase: manifest lines against lstat, the summary line, guards,
mounts, and failures of the output files."""
import base64
import gzip
import hashlib
import json
import os
import resource
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, TreeCase, raw_path, read_manifest, run, sha256_file  # noqa: E402

KEY_ORDER = ["p", "pb", "t", "s", "m", "mode", "u", "g", "lt", "h"]


def expected_record(path, hashing):
    st = os.lstat(path)
    m = st.st_mode
    t = ("f" if stat.S_ISREG(m) else "d" if stat.S_ISDIR(m) else "l" if stat.S_ISLNK(m)
         else "s" if stat.S_ISSOCK(m) else "p" if stat.S_ISFIFO(m)
         else "b" if stat.S_ISBLK(m) or stat.S_ISCHR(m) else "?")
    bits = {"f": 0o100000, "d": 0o40000, "l": 0o120000}.get(t, 0)
    rec = {"t": t, "u": st.st_uid, "g": st.st_gid, "mode": "%06o" % (bits | (m & 0o777))}
    if t == "f" and st.st_size:
        rec["s"] = st.st_size
    mt = float(st.st_mtime_ns) / 1e9
    if mt:
        rec["m"] = mt
    if t == "l":
        rec["lt"] = os.readlink(path).decode("utf-8", "replace") if isinstance(path, bytes) \
            else os.readlink(path)
    if t == "f" and hashing:
        with open(path, "rb") as f:
            rec["h"] = hashlib.sha256(f.read()).hexdigest()
    return rec


class Begin(TreeCase):
    def make_tree(self):
        self.write("file.txt", b"hello\n")
        self.write("empty")
        self.write("dir/inner", b"x" * 70000)
        self.write("a&b<c>", b"html")
        self.write("new\nline", b"nl")
        self.write(b"bad\xffname", b"raw")
        os.symlink("dir/inner", os.path.join(self.root, "link"))
        os.symlink(b"\xfe-target", os.path.join(self.root.encode(), b"badlink"))
        os.mkfifo(os.path.join(self.root, "fifo"))
        os.utime(os.path.join(self.root, "empty"), ns=(0, 0))
        os.utime(os.path.join(self.root, "file.txt"), ns=(0, -1_500_000_001))

    def test_manifest_matches_lstat(self):
        self.make_tree()
        for hashing in (False, True):
            extra = ["--hash"] if hashing else []
            s = self.begin(*extra).summary()
            recs = read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))
            paths = [raw_path(r) for r in recs]
            self.assertEqual(paths[0], self.root.encode())
            # Byte-wise sorted, pre-order.
            rel = [p[len(self.root) + 1:] for p in paths[1:]]
            self.assertEqual(rel, [b"a&b<c>", b"badlink", b"bad\xffname", b"dir", b"dir/inner",
                                   b"empty", b"fifo", b"file.txt", b"link", b"new\nline"])
            for r, p in zip(recs, paths):
                want = expected_record(p, hashing)
                got = {k: v for k, v in r.items() if k not in ("p", "pb")}
                self.assertEqual(got, want, p)
            # Keys in order; "pb" only for the non-UTF-8 path.
            with gzip.open(os.path.join(self.out, "begin-manifest.jsonl.gz")) as f:
                raw = f.read().split(b"\n")[:-1]
            for line in raw:
                keys = [k for k, _ in json.loads(line, object_pairs_hook=lambda kv: kv)]
                self.assertEqual(keys, [k for k in KEY_ORDER if k in keys])
            self.assertIn(b'"p":"' + self.root.encode() + b'/a\\u0026b\\u003cc\\u003e"', b"\n".join(raw))
            bad = [r for r in recs if "pb" in r]
            self.assertEqual(len(bad), 1)
            self.assertEqual(bad[0]["p"], self.root + "/bad\ufffdname")
            self.assertEqual(s["stats"], {"entries": 11, "files_scanned": 6})
            self.assertEqual(s["hash_mode"], "sha256" if hashing else "fast")
            self.check_files(s)

    def test_summary_shape(self):
        self.write("a", b"1")
        r = self.begin()
        line = r.out.decode()
        s = r.summary()
        self.assertEqual(list(s), ["schema", "phase", "files", "stats", "skipped_mounts",
                                   "truncated", "dropped", "dropped_count", "errors", "hash_mode"])
        self.assertEqual(s["schema"], "vexal.korvane-trailer/1")
        self.assertEqual(s["phase"], "begin")
        self.assertEqual(list(s["files"]), ["begin-manifest.jsonl.gz"])
        self.assertIn('"skipped_mounts":null,"truncated":false,"dropped":null,"dropped_count":0,'
                      '"errors":null,"hash_mode":"fast"}\n', line)
        self.assertEqual(r.err, b"")

    def test_entry_guard(self):
        for n in "abcde":
            self.write(n)
        s = self.begin("--max-files", "2").summary()
        self.assertTrue(s["truncated"])
        self.assertEqual(s["stats"]["entries"], 3)
        self.assertIsNone(s["errors"])
        self.assertEqual(len(read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))), 2)
        s = self.begin("--max-files", "0").summary()
        self.assertEqual(s["stats"]["entries"], 1)
        self.assertEqual(read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz")), [])
        self.check_files(s)

    def test_deadline(self):
        d = os.path.join(self.root, "many")
        os.mkdir(d)
        for i in range(100):
            open(os.path.join(d, "f%05d" % i), "w").close()
        s = self.begin("--max-seconds", "1e-9").summary()
        self.assertTrue(s["truncated"])
        self.assertEqual(s["errors"], ["scan hit --max-seconds deadline after 64 entries; "
                                       "manifest is partial"])
        self.assertEqual(len(read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))), 63)
        # A deadline that does not expire changes nothing.
        s = self.begin("--max-seconds", "inf").summary()
        self.assertFalse(s["truncated"])
        self.assertEqual(s["stats"]["entries"], 102)

    def test_files_scanned_counts_files_with_a_line(self):
        # Each guard stops the scan at a regular file, before its line:
        # files_scanned counts the regular files of the manifest only.
        self.write("a", b"a")
        self.write("b", b"b")
        with open(os.path.join(self.root, "big"), "wb") as f:
            f.truncate(64 << 30)  # sparse: hashing it runs into any short deadline
        for guard, lines in ((["--max-files", "2"], ["", "a"]),
                             (["--hash", "--max-seconds", "0.05"], ["", "a", "b"])):
            with self.subTest(guard=guard):
                s = self.begin(*guard).summary()
                self.assertTrue(s["truncated"])
                recs = read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))
                self.assertEqual([os.path.relpath(r["p"], self.root) for r in recs],
                                 [os.path.normpath(os.path.join(".", n)) for n in lines])
                self.assertEqual(s["stats"]["entries"], len(recs) + 1)
                self.assertEqual(s["stats"]["files_scanned"], sum(r["t"] == "f" for r in recs))

    def test_other_file_systems_are_skipped(self):
        mounts = [os.path.join(self.root, "x", "b"), os.path.join(self.root, "x-y", "a")]
        for m in mounts:
            os.makedirs(m)
        done = []
        try:
            for m in mounts:
                if subprocess.run(["mount", "-t", "tmpfs", "none", m]).returncode != 0:
                    self.skipTest("cannot mount tmpfs here")
                done.append(m)
                open(os.path.join(m, "inside"), "w").close()
            s = self.begin().summary()
        finally:
            for m in done:
                subprocess.run(["umount", m])
        # Walk order is x/b, x-y/a; the summary sorts byte-wise.
        self.assertEqual(s["skipped_mounts"], sorted(mounts))
        paths = [r["p"] for r in read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))]
        self.assertEqual(paths, [self.root, self.root + "/x", self.root + "/x-y"])
        self.assertEqual(s["stats"]["entries"], 3)

    def test_relative_root(self):
        self.write("a", b"1")
        os.mkdir(os.path.join(self.root, "out"))
        r = run("begin", "--workdir", "out/", "--root", "", cwd=self.root)
        self.assertEqual(r.code, 0, r.err)
        paths = [x["p"] for x in read_manifest(os.path.join(self.root, "out", "begin-manifest.jsonl.gz"))]
        self.assertEqual(paths, [".", "a"])

    def test_exclusions(self):
        for rel in ["keep/a", "skip/b", "skipped/c", "tmp/x"]:
            self.write(rel)
        excl = f"  {self.root}/skip : :{self.root}/tmp/ "
        s = self.begin("--exclude", excl).summary()
        paths = [r["p"] for r in read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))]
        self.assertEqual([p[len(self.root):] for p in paths],
                         ["", "/keep", "/keep/a", "/skipped", "/skipped/c"])
        self.assertEqual(s["stats"]["entries"], 5)

    def test_unprivileged_errors(self):
        """Run as nobody: an unreadable directory and an unreadable file with --hash."""
        os.chmod(self.tmp, 0o755)
        os.chmod(self.root, 0o755)
        self.write("open/f", b"ok", mode=0o644)
        self.write("secret", b"s", mode=0o000)
        os.makedirs(os.path.join(self.root, "locked", "sub"))
        os.chmod(os.path.join(self.root, "open"), 0o755)
        os.chmod(os.path.join(self.root, "locked"), 0o000)
        out = os.path.join(self.tmp, "nobody-out")
        os.mkdir(out)
        os.chmod(out, 0o777)
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            BIN, "begin", "--workdir", out, "--root", self.root, "--hash"],
                           capture_output=True)
        if r.returncode != 0 and b"setpriv" in r.stderr:
            self.skipTest("setpriv unavailable")
        self.assertEqual(r.returncode, 0, r.stderr)
        s = json.loads(r.stdout[6:])
        root = self.root
        self.assertEqual(s["errors"], [
            f"{root}/locked: open {root}/locked: permission denied",
            f"{root}/secret: open {root}/secret: permission denied",
        ])
        recs = {x["p"]: x for x in read_manifest(os.path.join(out, "begin-manifest.jsonl.gz"))}
        self.assertNotIn("h", recs[root + "/secret"])
        self.assertEqual(recs[root + "/secret"]["s"], 1)
        self.assertIn(root + "/locked", recs)
        self.assertNotIn(root + "/locked/sub", recs)
        self.assertIn("h", recs[root + "/open/f"])

    def test_full_output_file(self):
        """A file size limit makes the manifest write fail: status 1, no summary,
        the partial file left in place."""
        for i in range(300):
            self.write("f%03d-%s" % (i, os.urandom(20).hex()), os.urandom(10))

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        p = subprocess.run([BIN, "begin", "--workdir", self.out, "--root", self.root],
                           capture_output=True, preexec_fn=limit)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, b"")
        mf = os.path.join(self.out, "begin-manifest.jsonl.gz")
        self.assertEqual(p.stderr, f"vexal-korvane: write {mf}: file too large\n".encode())
        self.assertEqual(os.path.getsize(mf), 4096)


if __name__ == "__main__":
    unittest.main()
