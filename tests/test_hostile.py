# ctest-cost: 5
"""Hostile trees: names of every byte value, very long names and paths,
deep nesting, hard links, and permissions that hide things from an
unprivileged user. Each tree goes through begin and end; the manifests are
checked record by record against lstat, and the archives are read back in
full. The trees that need large fixtures are in test_hostile_large.py."""
import hashlib
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, raw_path, read_manifest  # noqa: E402
from vkhostile import HostileTreeCase, make_file  # noqa: E402
from vkverify import TIMEOUT, check_archive, check_outputs, expected_record, snapshot  # noqa: E402

ALL_BYTES = bytes(b for b in range(1, 256) if b != 0x2F)


class Hostile(HostileTreeCase):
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
