"""What an activity changes behind size and modification time: set-id and
sticky bits, device numbers, a digest that cannot be taken, and with
--strict file capabilities, ACLs, change times and replaced inodes. Each
activity restores the modification times it touched; the manifests are read
with gzip and json, the delta archive with tarfile, capabilities and ACLs
are set with setcap and setfacl."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, TreeCase, raw_path, iso_time, read_manifest, reason_keys  # noqa: E402

REPORT = os.path.abspath(os.environ.get("VK_REPORT_BIN") or os.path.join(
    os.path.dirname(BIN), "vexal-korvane-report"))


def keep_times(path):
    """A function that puts back the access and modification times of path."""
    st = os.lstat(path)
    return lambda: os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)


class Attributes(TreeCase):
    def records(self, phase):
        return {raw_path(r).decode(): r
                for r in read_manifest(os.path.join(self.out, phase + "-manifest.jsonl.gz"))}

    def report(self, *extra):
        return subprocess.run([REPORT, *extra, "--workdir", self.out], capture_output=True,
                              timeout=60)

    def report_lines(self, *extra):
        r = self.report(*extra)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return r.stdout.decode().splitlines(), r.returncode

    def delta_names(self):
        with tarfile.open(os.path.join(self.out, "end-delta.tar.gz")) as t:
            return sorted(m.name for m in t.getmembers())

    def rel(self, name):
        return os.path.join(self.root, name)

    def test_set_id_and_sticky_bits(self):
        """chmod u+s, g+s and +t with the times restored: recorded as "ms",
        not counted, shown by the report as a properties change; a bit lost
        shows as well, although "ms" is then on the begin side only."""
        shutil.copy2("/bin/true", self.rel("suid"))
        self.write("sgid", b"x", mode=0o755)
        os.mkdir(self.rel("tmpdir"))
        self.write("was-suid", b"y", mode=0o4755)
        self.write("plain", b"z", mode=0o644)
        self.begin()
        b = self.records("begin")
        self.assertEqual(b[self.rel("was-suid")]["ms"], "4000")
        for p in ("suid", "sgid", "tmpdir", "plain"):
            self.assertNotIn("ms", b[self.rel(p)], p)
        for p, bits in (("suid", 0o4000), ("sgid", 0o2000), ("tmpdir", 0o1000),
                        ("was-suid", -0o4000)):
            restore = keep_times(self.rel(p))
            mode = stat.S_IMODE(os.lstat(self.rel(p)).st_mode)
            os.chmod(self.rel(p), mode | bits if bits > 0 else mode & ~-bits)
            restore()
        s = self.end().summary()
        self.assertEqual((s["stats"]["added"], s["stats"]["modified"], s["stats"]["deleted"]),
                         (0, 0, 0))
        e = self.records("end")
        self.assertEqual(e[self.rel("suid")]["ms"], "4000")
        self.assertEqual(e[self.rel("sgid")]["ms"], "2000")
        self.assertEqual(e[self.rel("tmpdir")]["ms"], "1000")
        self.assertNotIn("ms", e[self.rel("was-suid")])
        self.assertEqual(e[self.rel("plain")], b[self.rel("plain")])
        lines, code = self.report_lines()
        self.assertEqual(code, 1)
        self.assertEqual(lines, [f"P f ms+2000 {self.rel('sgid')}",
                                 f"P f ms+4000 {self.rel('suid')}",
                                 f"P d ms+1000 {self.rel('tmpdir')}",
                                 f"P f ms-4000 {self.rel('was-suid')}"])
        js = self.report("--format", "json")
        self.assertIn(b'"begin":{"ms":""},"end":{"ms":"4000"}', js.stdout)

    def test_device_renumbered_and_retyped(self):
        """A char device 1:3 replaced by 1:1, and one replaced by a block
        device 1:3, with the times restored: "t" is "b" for all, "rd" tells
        them apart; counted only under --strict."""
        for strict in ((), ("--strict",)):
            with self.subTest(strict=strict):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                shutil.rmtree(self.out, ignore_errors=True)
                os.mknod(self.rel("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                os.mknod(self.rel("other"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                dir_times = keep_times(self.root)
                self.begin(*strict)
                b = self.records("begin")
                self.assertEqual(b[self.rel("null")]["rd"], "c1:3")
                self.assertEqual(b[self.rel("null")]["t"], "b")
                for name, kind, dev in (("null", stat.S_IFCHR, (1, 1)),
                                        ("other", stat.S_IFBLK, (1, 3))):
                    restore = keep_times(self.rel(name))
                    os.unlink(self.rel(name))
                    os.mknod(self.rel(name), 0o666 | kind, os.makedev(*dev))
                    restore()
                dir_times()
                s = self.end(*strict).summary()
                e = self.records("end")
                self.assertEqual(e[self.rel("null")]["rd"], "c1:1")
                self.assertEqual(e[self.rel("other")]["rd"], "b1:3")
                self.assertEqual(e[self.rel("other")]["t"], "b")
                # The root's line whether or not it folds (its entries
                # replaced, unless by the same inode numbers).
                lines, code = self.report_lines("--all-dirs")
                self.assertEqual(code, 1)
                if strict:
                    # Inode and change time moved as well; the root's change
                    # time too, as its entries were replaced.
                    self.assertEqual(s["stats"]["modified"], 3)
                    # (The file system may give a freed inode number again.)
                    # A new device number is security-relevant: the devices
                    # come before the root.
                    self.assertEqual([l.split(" ")[3] for l in lines],
                                     [self.rel("null"), self.rel("other"), self.root])
                    for l in lines[:2]:
                        self.assertTrue(l.startswith("M b "), l)
                        self.assertLessEqual({"rd", "c"}, reason_keys(l.split(" ")[2]), l)
                else:
                    self.assertEqual(s["stats"]["modified"], 0)
                    self.assertEqual(lines, [f"P b rd=c1:3>c1:1 {self.rel('null')}",
                                             f"P b rd=c1:3>b1:3 {self.rel('other')}"])

    def test_leased_file_under_hash(self):
        """A same-size edit with the time restored, whose file a child holds
        under a write lease while end runs: the digest cannot be taken, which
        is counted as modified and said in the record ("he"); the run does
        not wait for the lease holder."""
        victim = self.write("leased", b"good")
        for i in range(3):
            self.write(f"a{i}", b"decoy")
        self.begin("--hash")
        restore = keep_times(victim)
        with open(victim, "r+b") as f:
            f.write(b"evil")
        restore()
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, signal, sys\n"
             "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
             "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
             "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n", victim],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            s = self.end("--hash", timeout=30).summary()
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
            holder.stdout.close()
        self.assertEqual(s["stats"]["modified"], 1)
        # The delta stage cannot read it either, and says so.
        self.assertEqual(s["errors"],
                         [f"{victim}: open {victim}: resource temporarily unavailable",
                          f"delta {victim}: open {victim}: resource temporarily unavailable"])
        rec = self.records("end")[victim]
        self.assertNotIn("h", rec)
        self.assertEqual(rec["he"], 1)
        self.assertEqual(self.delta_names(), [])
        lines, code = self.report_lines()
        old = self.records("begin")[victim]["h"][:12]
        self.assertEqual((lines, code), ([f"M f h={old}>,he=0>1 {victim}"], 1))
        # Without --hash at end there is nothing to compare: the pair falls
        # back to size and time, as it always did.
        s = self.end().summary()
        self.assertEqual(s["stats"]["modified"], 0)

    def test_strict_sees_what_the_default_does_not(self):
        """Under --strict: a capability added, an ACL added and a same-size
        edit with the time restored (no --hash) are counted and archived;
        without --strict at end the same changes are not counted."""
        shutil.copy2("/bin/true", self.rel("tool"))
        self.write("shadow", b"secret:x:1\n", mode=0o640)
        self.write("config", b"port=22\n")
        self.write("quiet", b"q")
        self.begin("--strict")
        b = self.records("begin")
        self.assertTrue(all("i" in r and "dv" in r and "c" in r for r in b.values()))
        self.assertNotIn("xa", b[self.rel("tool")])
        restore = keep_times(self.rel("tool"))
        subprocess.run(["setcap", "cap_setuid,cap_dac_override+ep", self.rel("tool")], check=True)
        restore()
        restore = keep_times(self.rel("shadow"))
        subprocess.run(["setfacl", "-m", "u:1000:r", self.rel("shadow")], check=True)
        restore()
        restore = keep_times(self.rel("config"))
        with open(self.rel("config"), "r+b") as f:
            f.write(b"port=23\n")
        restore()

        s = self.end("--strict").summary()
        self.assertEqual(s["stats"]["modified"], 3)
        e = self.records("end")
        getcap = subprocess.run(["getcap", self.rel("tool")], capture_output=True, text=True,
                                check=True).stdout.split()[-1]
        self.assertEqual(e[self.rel("tool")]["xa"], "security.capability=" + getcap)
        self.assertEqual(e[self.rel("shadow")]["xa"],
                         "system.posix_acl_access=u::rw-,u:1000:r--,g::r--,m::r--,o::---")
        self.assertNotIn("xa", e[self.rel("config")])
        self.assertEqual(e[self.rel("quiet")], b[self.rel("quiet")])
        self.assertEqual(self.delta_names(),
                         sorted(self.rel(n).lstrip("/") for n in ("config", "shadow", "tool")))
        lines, code = self.report_lines()
        self.assertEqual(code, 1)
        # The files were written just before begin: when that was within
        # 20 ms of its start, config's content was digested then (rh) and
        # the end run's digest differs.
        def ctime(n):
            return f"c={iso_time(b[self.rel(n)]['c'])}>{iso_time(e[self.rel(n)]['c'])}"
        if lines and lines[-1].startswith(f"M f {ctime('config')},rh="):
            lines[-1] = f"M f {ctime('config')} {self.rel('config')}"
        # The ACL and the capabilities are security-relevant: listed first.
        self.assertEqual(lines, [
            f"M f {ctime('shadow')},acl+m::r--,acl+u:1000:r-- {self.rel('shadow')}",
            f"M f {ctime('tool')},cap+cap_dac_override,cap+cap_setuid {self.rel('tool')}",
            f"M f {ctime('config')} {self.rel('config')}"])

        # Mixed: a strict begin and a default end compare as the default does.
        s = self.end().summary()
        self.assertEqual(s["stats"]["modified"], 0)
        self.assertFalse(any("i" in r for r in self.records("end").values()))

    def test_strict_end_on_a_default_begin(self):
        """A begin manifest without --strict and an end with it: the strict
        keys are recorded at end but not compared; the default rule holds."""
        self.write("f", b"one")
        self.write("g", b"two")
        self.begin()
        restore = keep_times(self.rel("f"))
        subprocess.run(["setfacl", "-m", "u:1000:rw", self.rel("f")], check=True)
        restore()
        with open(self.rel("g"), "ab") as fh:
            fh.write(b"!")
        s = self.end("--strict").summary()
        self.assertEqual((s["stats"]["added"], s["stats"]["modified"]), (0, 1))
        e = self.records("end")
        self.assertTrue(all("i" in r for r in e.values()))
        self.assertIn("xa", e[self.rel("f")])
        lines, _ = self.report_lines()
        # The ACL's mask is the group bits of the mode.
        b, e = self.records("begin")[self.rel("g")], self.records("end")[self.rel("g")]
        self.assertEqual(lines, [f"P f mode=100644>100664 {self.rel('f')}",
                                 f"M f s=3>4,m={iso_time(b['m'])}>{iso_time(e['m'])} "
                                 f"{self.rel('g')}"])

    def test_copy_and_swap_above_the_root(self):
        """The tree copied with cp -a and the copy swapped in for its parent:
        every record is the same by default; --strict sees every path
        replaced."""
        top = os.path.join(self.tmp, "top")
        os.mkdir(top)
        self.root = os.path.join(top, "root")
        os.mkdir(self.root)
        self.write("a/b", b"bee")
        self.write("c", b"sea")
        os.symlink("c", self.rel("l"))
        n = 5  # root, a, a/b, c, l
        for strict in ((), ("--strict",)):
            with self.subTest(strict=strict):
                shutil.rmtree(self.out, ignore_errors=True)
                self.begin(*strict)
                copy = os.path.join(self.tmp, "top.copy")
                subprocess.run(["cp", "-a", top, copy], check=True)
                os.rename(top, os.path.join(self.tmp, "top.old"))
                os.rename(copy, top)
                shutil.rmtree(os.path.join(self.tmp, "top.old"))
                s = self.end(*strict).summary()
                self.assertEqual((s["stats"]["added"], s["stats"]["deleted"]), (0, 0))
                self.assertEqual(s["stats"]["modified"], n if strict else 0)
                lines, code = self.report_lines()
                if strict:
                    self.assertEqual(len(lines), n)
                    for l in lines:
                        self.assertTrue(l.startswith("M "), l)
                        self.assertLessEqual({"i", "c"}, reason_keys(l.split(" ")[2]), l)
                else:
                    self.assertEqual((lines, code), ([], 0))


if __name__ == "__main__":
    unittest.main()
