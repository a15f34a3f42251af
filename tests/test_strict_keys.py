"""--strict on a loop-mounted ext4 with 128-byte inodes (whole-second times,
file flags, user and trusted attributes): link counts against stat, file
flags against lsattr, extended attributes against getfattr, and a strict
manifest from before these keys against a new one. Needs root and a loop
device; skipped with the reason otherwise."""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, Result, raw_path, read_manifest, run  # noqa: E402

DROP_ADMIN = ["setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin", "--"]
REPORT = os.path.abspath(os.environ.get("VK_REPORT_BIN") or os.path.join(
    os.path.dirname(BIN), "vexal-korvane-report"))


def why_not_loop():
    if os.geteuid() != 0:
        return "not root: no loop mount"
    for tool in ("mkfs.ext4", "losetup", "chattr", "lsattr", "getfattr", "setfattr"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices"
    return None


class Ext4Case(unittest.TestCase):
    def setUp(self):
        reason = why_not_loop()
        if reason:
            self.skipTest(reason)
        self.tmp = tempfile.mkdtemp(prefix="vk-ext4-")
        os.chmod(self.tmp, 0o755)  # the unprivileged writer reaches the tree
        img = os.path.join(self.tmp, "img")
        self.root = os.path.join(self.tmp, "m")
        self.out = os.path.join(self.tmp, "out")
        os.mkdir(self.root)
        with open(img, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", img], check=True,
                       capture_output=True)
        r = subprocess.run(["mount", "-o", "loop", img, self.root], capture_output=True)
        if r.returncode != 0:
            shutil.rmtree(self.tmp)
            self.skipTest("loop mount failed: " + r.stderr.decode().strip())

    def tearDown(self):
        subprocess.run(["chattr", "-R", "-a", "-i", self.root], capture_output=True)
        subprocess.run(["umount", self.root], check=True)
        shutil.rmtree(self.tmp)

    def rel(self, name):
        return os.path.join(self.root, name)

    def write(self, name, data):
        with open(self.rel(name), "wb") as f:
            f.write(data)

    def phase(self, word, *extra, drop_admin=False):
        args = [word, "--workdir", self.out, "--root", self.root, *extra]
        if word == "end":
            args += ["--begin-manifest", os.path.join(self.out, "begin-manifest.jsonl.gz")]
        if drop_admin:
            # Root without CAP_SYS_ADMIN: reads the tree, cannot list trusted.*.
            r = Result(subprocess.run([*DROP_ADMIN, BIN, *args], capture_output=True,
                                      timeout=120))
        else:
            r = run(*args)
        self.assertEqual(r.code, 0, r.err)
        return r.summary()

    def records(self, phase):
        return {raw_path(r).decode(): r
                for r in read_manifest(os.path.join(self.out, phase + "-manifest.jsonl.gz"))}

    def report_lines(self):
        r = subprocess.run([REPORT, "--workdir", self.out], capture_output=True, timeout=60)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return r.stdout.decode().splitlines()

    def recipe_lines(self):
        """What the README's added-modified jq recipe lists for the pair."""
        import re
        with open(os.path.join(os.path.dirname(__file__), "..", "README.md")) as f:
            recipe = re.search(r"<!-- recipe: added-modified -->\n```sh\n(.*?)^```", f.read(),
                               re.S | re.M).group(1)
        r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", recipe], capture_output=True,
                           env=dict(os.environ, OUT=self.out), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(r.stdout.decode().splitlines())


def lsattr_letters(path):
    flags = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True,
                           check=True).stdout.split()[0]
    # "e" (extents) is a flag statx does not report.
    return set(flags) & set("iadcEVx")


def getfattr_items(path):
    """NAME=VALUE of every attribute getfattr lists, the raw value as text
    when printable (a closing NUL dropped), else 0x and hex."""
    out = subprocess.run(["getfattr", "-h", "-d", "-m", "-", "-e", "hex", "--absolute-names",
                          path], capture_output=True, text=True, check=True).stdout
    items = []
    for line in out.splitlines():
        if "=" in line and not line.startswith("#"):
            name, value = line.split("=", 1)
            raw = bytes.fromhex(value[2:])
            text = raw.rstrip(b"\0")
            if all(0x20 <= c < 0x7f for c in text):
                items.append(name + "=" + text.decode())
            else:
                items.append(name + "=0x" + raw.hex())
    return sorted(items)


class StrictKeys(Ext4Case):
    def test_links_flags_and_attributes_against_the_oracles(self):
        for n in ("link", "append", "immutable", "nodump", "user", "trusted", "quiet"):
            self.write(n, b"x")
        self.phase("begin", "--strict")
        os.link(self.rel("link"), self.rel("link2"))
        subprocess.run(["chattr", "+a", self.rel("append")], check=True)
        subprocess.run(["chattr", "+i", self.rel("immutable")], check=True)
        subprocess.run(["chattr", "+d", self.rel("nodump")], check=True)
        subprocess.run(["setfattr", "-n", "user.note", "-v", "evil", self.rel("user")], check=True)
        subprocess.run(["setfattr", "-n", "trusted.t", "-v", "0x0001", self.rel("trusted")],
                       check=True)
        s = self.phase("end", "--strict")
        # link, append, immutable, nodump, user, trusted; link2 is added.
        # (The root directory too when its times moved on to another second.)
        self.assertEqual(s["stats"]["added"], 1)
        self.assertIn(s["stats"]["modified"], (6, 7))
        e = self.records("end")
        for name, r in e.items():
            st = os.lstat(name)
            self.assertEqual(r["nl"], st.st_nlink, name)
            self.assertEqual(set(r.get("fl", "")), lsattr_letters(name), name)
            items = r["xa"].split("\n") if "xa" in r else []
            self.assertEqual(items, getfattr_items(name), name)
        self.assertEqual(e[self.rel("append")]["fl"], "a")
        self.assertEqual(e[self.rel("immutable")]["fl"], "i")
        self.assertEqual(e[self.rel("nodump")]["fl"], "d")
        self.assertEqual(e[self.rel("trusted")]["xa"], "trusted.t=0x0001")
        lines = self.report_lines()
        # "c" stands beside them only when the change time moved on to
        # another second.
        want = {"append": "fl=>a", "immutable": "fl=>i", "nodump": "fl=>d", "link": "nl=1>2",
                "user": "xa+user.note=evil", "trusted": "xa+trusted.t=0x0001"}
        for name, reason in want.items():
            line = [l for l in lines if l.endswith(" " + self.rel(name))]
            self.assertEqual(len(line), 1, (name, lines))
            kind, typ, reasons = line[0].split(" ")[:3]
            self.assertEqual((kind, typ), ("M", "f"))
            self.assertEqual([r for r in reasons.split(",") if not r.startswith("c=")], [reason])
        self.assertFalse(any(l.endswith(" " + self.rel("quiet")) for l in lines))

    def test_an_old_strict_manifest_compares_what_both_recorded(self):
        """A strict manifest from before the link count, the flags and every
        namespace (made here by taking them out, as the tool wrote it then)
        against a new one: attributes of a namespace it did not read, a
        second link and a flag are no change; a security name still is."""
        for n in ("user", "flag", "label"):
            self.write(n, b"x")
        subprocess.run(["setfattr", "-n", "user.note", "-v", "evil", self.rel("user")], check=True)
        subprocess.run(["chattr", "+d", self.rel("flag")], check=True)
        os.link(self.rel("flag"), self.rel("flag2"))
        self.phase("begin", "--strict")
        path = os.path.join(self.out, "begin-manifest.jsonl.gz")
        with gzip.open(path) as f:
            recs = [json.loads(line) for line in f]
        for r in recs:
            r.pop("nl", None)
            r.pop("fl", None)
            items = [i for i in r.pop("xa", "").split("\n") if i.startswith(
                ("security.", "system.posix_acl_access", "system.posix_acl_default"))]
            if items:
                r["xa"] = "\n".join(items)
        # The key order of the old writer: xa last.
        with gzip.open(path, "wb") as f:
            for r in recs:
                f.write(json.dumps(r, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")
        s = self.phase("end", "--strict")
        self.assertEqual(s["stats"]["modified"], 0)
        self.assertEqual(self.recipe_lines(), [])
        subprocess.run(["setfattr", "-n", "security.vk", "-v", "x", self.rel("label")], check=True)
        s = self.phase("end", "--strict")
        self.assertEqual(s["stats"]["modified"], 1)
        self.assertEqual(self.recipe_lines(), ["modified\t" + self.rel("label")])

    def test_trusted_attributes_only_where_both_runs_list_them(self):
        """A trusted.* attribute between a run that cannot list it (root
        without CAP_SYS_ADMIN) and one that can, either way round, is no
        change; a user.* attribute set meanwhile still is."""
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        for n in ("t", "u"):
            self.write(n, b"x")
        subprocess.run(["setfattr", "-n", "trusted.t", "-v", "1", self.rel("t")], check=True)
        listed = subprocess.run([*DROP_ADMIN, "getfattr", "-d", "-m", "-", self.rel("t")],
                                capture_output=True, text=True, check=True).stdout
        self.assertNotIn("trusted.t", listed)  # the oracle: not listed without it
        for begin_drops in (True, False):
            with self.subTest(begin_drops=begin_drops):
                subprocess.run(["setfattr", "-x", "user.note", self.rel("u")],
                               capture_output=True)
                self.phase("begin", "--strict", drop_admin=begin_drops)
                b = self.records("begin")
                self.assertEqual({r.get("xn") for r in b.values()},
                                 {"trusted" if begin_drops else None})
                self.assertEqual(b[self.rel("t")].get("xa"),
                                 None if begin_drops else "trusted.t=1")
                s = self.phase("end", "--strict", drop_admin=not begin_drops)
                self.assertEqual(s["stats"]["modified"], 0)
                self.assertEqual(self.report_lines(), [])
                self.assertEqual(self.recipe_lines(), [])
                subprocess.run(["setfattr", "-n", "user.note", "-v", "evil", self.rel("u")],
                               check=True)
                s = self.phase("end", "--strict", drop_admin=not begin_drops)
                self.assertEqual(s["stats"]["modified"], 1)
                line = self.report_lines()
                self.assertEqual(len(line), 1, line)
                self.assertRegex(line[0], r"^M f (c=[^ ,]*,)?xa\+user\.note=evil " +
                                 re.escape(self.rel("u")) + "$")
                self.assertEqual(self.recipe_lines(), ["modified\t" + self.rel("u")])


class RacyEdit(Ext4Case):
    def test_same_second_edit_by_another_user(self):
        """A file written just after a second boundary, begin --strict, then
        the same size rewritten by an unprivileged user within that second:
        size and times (whole seconds) are as at begin, but the racy digest
        makes it modified. Without --strict the default cannot see it."""
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        target = self.rel("racy")
        for attempt in range(3):
            for strict in (("--strict",), ()):
                with self.subTest(attempt=attempt, strict=strict):
                    while time.time() % 1 > 0.05:
                        time.sleep(0.002)
                    self.write("racy", b"before\n")
                    os.chmod(target, 0o666)
                    self.phase("begin", *strict)
                    subprocess.run(["setpriv", "--reuid=65534", "--regid=65534",
                                    "--clear-groups", "sh", "-c", "printf 'after!\\n' > " + target],
                                   check=True)
                    st = os.stat(target)
                    b = self.records("begin")[target]
                    if int(st.st_ctime) != int(b.get("c", st.st_ctime)) or \
                            st.st_mtime != b["m"]:
                        break  # another second: try again
                    s = self.phase("end", *strict)
                    if strict:
                        self.assertIn("rh", b)
                        self.assertEqual(s["stats"]["modified"], 1)
                        e = self.records("end")[target]
                        self.assertEqual(self.report_lines(),
                                         [f"M f rh={b['rh'][:12]}>{e['rh'][:12]} {target}"])
                    else:
                        self.assertEqual(s["stats"]["modified"], 0)
            else:
                return
        self.skipTest("every try crossed a second boundary")

    def test_over_the_caps_counts_modified(self):
        """A racy record marked rx (its digest not taken) is modified at
        end with rx as its reason, whatever the content."""
        self.write("f", b"x")
        self.phase("begin", "--strict")
        path = os.path.join(self.out, "begin-manifest.jsonl.gz")
        with gzip.open(path) as f:
            recs = [json.loads(line) for line in f]
        for r in recs:
            if r["p"] == self.rel("f"):
                r.pop("rh", None)
                r["rx"] = 1
        with gzip.open(path, "wb") as f:
            for r in recs:
                f.write(json.dumps(r, separators=(",", ":")).encode() + b"\n")
        s = self.phase("end", "--strict")
        self.assertEqual(s["stats"]["modified"], 1)
        self.assertEqual(self.report_lines(), [f"M f rx=1>0 {self.rel('f')}"])


if __name__ == "__main__":
    unittest.main()
