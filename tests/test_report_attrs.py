"""The reasons field of the report's text lines against os.lstat: each
changed key's old and new values, an added entry's reviewed attributes,
hostile link targets and attribute values kept to one blank-free token; and
the JSON records of both sides against the manifests, read with gzip and
json, their ISO 8601 times against datetime."""
import datetime
import decimal
import hashlib
import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, TreeCase, iso_time, raw_path, read_manifest  # noqa: E402

REPORT = os.path.abspath(os.environ.get("VK_REPORT_BIN") or os.path.join(
    os.path.dirname(BIN), "vexal-korvane-report"))


def escaped(raw):
    """A value as the reasons show it: %XX for each byte outside printable
    ASCII and for , = > %, a digest when that is longer than 128 bytes."""
    out = "".join(chr(b) if 0x21 <= b <= 0x7e and chr(b) not in ",=>%" else "%%%02X" % b
                  for b in raw)
    if len(out) > 128:
        return "%sha256:" + hashlib.sha256(raw).hexdigest()[:16]
    return out


def mode_text(st):
    kind = {stat.S_IFREG: 0o100000, stat.S_IFDIR: 0o040000, stat.S_IFLNK: 0o120000}
    return "%06o" % (kind.get(stat.S_IFMT(st.st_mode), 0) | (st.st_mode & 0o777))


def device_text(st):
    if not (stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode)):
        return ""
    return "%s%d:%d" % ("c" if stat.S_ISCHR(st.st_mode) else "b", os.major(st.st_rdev),
                        os.minor(st.st_rdev))


def lstat_value(st, target, key):
    """What the reasons show for key, from an lstat result and the link's
    target."""
    if key == "s":
        return str(st.st_size if stat.S_ISREG(st.st_mode) else 0)
    if key in ("m", "c"):
        ns = st.st_mtime_ns if key == "m" else st.st_ctime_ns
        return iso_time(ns / 1e9)
    if key == "mode":
        return mode_text(st)
    if key in ("u", "g", "i", "dv", "nl"):
        return str({"u": st.st_uid, "g": st.st_gid, "i": st.st_ino, "dv": st.st_dev,
                    "nl": st.st_nlink}[key])
    if key == "lt":
        # The manifest holds a target that is not UTF-8 with U+FFFD in place.
        return escaped(target.decode("utf-8", "replace").encode()) if target else ""
    if key == "rd":
        return device_text(st)
    if key == "t":
        return {stat.S_IFREG: "f", stat.S_IFDIR: "d", stat.S_IFLNK: "l"}.get(
            stat.S_IFMT(st.st_mode), "b")
    return None


def iso_of(number):
    """ISO 8601 UTC of a JSON number read as a Decimal: its digits as written."""
    whole = int(number.to_integral_value(rounding=decimal.ROUND_FLOOR))
    t = datetime.datetime.fromtimestamp(whole, datetime.timezone.utc)
    frac = str(number - whole).rstrip("0") if number != whole else ""
    if frac.startswith("0."):
        frac = frac[1:]
    return t.strftime("%Y-%m-%dT%H:%M:%S") + frac + "Z"


class ReportAttributes(TreeCase):
    maxDiff = None

    def snapshot(self):
        out = {}
        for d, dirs, files in os.walk(self.root.encode()):
            for n in [b""] + dirs + files:
                p = os.path.join(d, n) if n else d
                st = os.lstat(p)
                out[p] = (st, os.readlink(p) if stat.S_ISLNK(st.st_mode) else None)
        return out

    def report(self, *extra):
        r = subprocess.run([REPORT, *extra, "--workdir", self.out], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        return r.stdout

    def manifest(self, phase):
        return {raw_path(r): r
                for r in read_manifest(os.path.join(self.out, phase + "-manifest.jsonl.gz"))}

    def text_lines(self):
        """{raw path: (letter, reasons)}; every line splits at its first
        three blanks, and its reasons hold printable ASCII alone."""
        got = {}
        for line in self.report("--all-dirs").split(b"\n")[:-1]:
            letter, _, reasons, path = line.split(b" ", 3)
            self.assertTrue(all(0x21 <= b <= 0x7e for b in reasons), line)
            got[os.fsencode(path.decode())] = (letter.decode(), reasons.decode())
        return got

    def check_json(self, begin, end):
        """Each JSON object's records are the manifests' records, their ISO
        times those of the numbers as written; "begin" and "end" hold the
        differing keys alone."""
        lines = self.report("--format", "json").split(b"\n")[:-1]
        self.assertTrue(lines)
        for line in lines:
            j = json.loads(line, parse_float=decimal.Decimal)
            p = j["p"].encode()
            self.assertNotEqual(j["change"], "renamed")
            for side, man in (("begin_attrs", begin), ("end_attrs", end)):
                want_side = p in man and not (j["change"] == "added" and side == "begin_attrs") \
                    and not (j["change"] == "deleted" and side == "end_attrs")
                self.assertEqual(side in j, want_side, line)
                if not want_side:
                    continue
                rec = json.loads(json.dumps(man[p]), parse_float=decimal.Decimal)
                want = {}
                for k, v in rec.items():
                    if k in ("p", "pb"):
                        continue
                    want[k] = v
                    if k in ("m", "bt", "c"):
                        want[k + "_iso"] = iso_of(decimal.Decimal(v))
                self.assertEqual(list(j[side].items()), list(want.items()), line)
            self.assertEqual(set(j.get("begin", {})), set(j.get("end", {})), line)
            self.assertFalse(any(k.endswith("_iso") for k in j.get("begin", {})), line)

    def test_changed_values_against_lstat(self):
        self.write("grow", b"one")
        self.write("chmod", b"c", mode=0o644)
        self.write("chown", b"o")
        self.write("suid", b"s", mode=0o755)
        os.symlink("a", os.path.join(self.root, "link"))
        os.symlink("b", os.path.join(self.root, "hostile"))
        os.symlink("c", os.path.join(self.root, "long"))
        os.mknod(os.path.join(self.root, "dev"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        self.begin("--strict")
        before = self.snapshot()
        r = self.root
        with open(os.path.join(r, "grow"), "ab") as f:
            f.write(b"more")
        os.utime(os.path.join(r, "grow"), ns=(0, 1797414102939428600))
        os.chmod(os.path.join(r, "chmod"), 0o600)
        os.chown(os.path.join(r, "chown"), 1234, 5678)
        os.chmod(os.path.join(r, "suid"), 0o4755)
        for name, target in (("link", b"sub/../a"), ("hostile", b"\x1b[2J x,y=z>w%\xff\n"),
                             ("long", b"d/" * 100)):
            os.unlink(os.path.join(r, name))
            os.symlink(target, os.path.join(r.encode(), name.encode()))
        os.unlink(os.path.join(r, "dev"))
        os.mknod(os.path.join(r, "dev"), 0o600 | stat.S_IFCHR, os.makedev(1, 5))
        self.end("--strict")
        after = self.snapshot()
        lines = self.text_lines()
        seen = set()
        for p, (letter, reasons) in lines.items():
            self.assertIn(letter, "MP", (p, reasons))
            for token in reasons.split(","):
                if token.startswith("ms"):
                    continue
                key, values = token.split("=", 1)
                old, new = values.split(">")
                if key in ("bt", "rh"):
                    continue  # no birth time in Python's lstat; a racy file's digests
                want = (lstat_value(*before[p], key), lstat_value(*after[p], key))
                self.assertEqual((old, new), want, (p, token))
                seen.add(key)
        rel = {p[len(r) + 1:].decode("utf-8", "replace"): v for p, v in lines.items()
               if len(p) > len(r)}
        self.assertIn("ms+4000", rel["suid"][1].split(","))
        self.assertIn("lt=b>%1B[2J%20x%2Cy%3Dz%3Ew%25%EF%BF%BD%0A", rel["hostile"][1].split(","))
        self.assertIn(">%sha256:" + hashlib.sha256(b"d/" * 100).hexdigest()[:16],
                      rel["long"][1])
        self.assertIn("m=%s>2026-12-16T09:41:42.9394286Z" % iso_time(
            before[os.path.join(r, "grow").encode()][0].st_mtime_ns / 1e9), rel["grow"][1])
        # (A replaced file may get its inode number again.)
        self.assertLessEqual({"s", "m", "mode", "u", "g", "lt", "rd", "c"}, seen)
        self.check_json(self.manifest("begin"), self.manifest("end"))

    def test_added_entries_show_what_a_reviewer_looks_for(self):
        self.write("old", b"x")
        self.begin("--strict")
        w = self.write
        w("plain", b"p", mode=0o644)
        w("shared", b"p", mode=0o664)
        w("suid", b"s", mode=0o4755)
        w("both", b"s", mode=0o6755)
        os.mkdir(os.path.join(self.root, "tmp"))
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        os.mknod(os.path.join(self.root, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.chmod(os.path.join(self.root, "null"), 0o666)
        os.mknod(os.path.join(self.root, "disk"), 0o600 | stat.S_IFBLK, os.makedev(8, 0))
        os.symlink("plain", os.path.join(self.root, "link"))
        w("ping", b"p", mode=0o755)
        subprocess.run(["setcap", "cap_net_raw+ep", self.rel("ping")], check=True)
        w("acl", b"a", mode=0o640)
        subprocess.run(["setfacl", "-m", "u:1000:r", self.rel("acl")], check=True)
        w("label", b"l", mode=0o644)
        subprocess.run(["setfattr", "-n", "user.note", "-v", "a b,c", self.rel("label")],
                       check=True)
        self.end("--strict")
        want = {
            "plain": "-",
            "shared": "mode=100664",
            "suid": "ms+4000",
            "both": "ms+4000,ms+2000",
            "tmp": "mode=040777,ms+1000",
            "null": "mode=000666,rd=c1:3",
            "disk": "rd=b8:0",
            "link": "-",
            "ping": "cap+cap_net_raw",
            "acl": "acl+m::r--,acl+u:1000:r--",
            "label": "-",
        }
        lines = self.text_lines()
        added = {p: reasons for p, (letter, reasons) in lines.items() if letter == "A"}
        self.assertEqual(added, {self.rel(n).encode(): v for n, v in want.items()})
        # The same from lstat for the bits and the devices.
        for n, v in want.items():
            st = os.lstat(self.rel(n))
            bits = [t for b, t in ((stat.S_ISUID, "ms+4000"), (stat.S_ISGID, "ms+2000"),
                                   (stat.S_ISVTX, "ms+1000")) if st.st_mode & b]
            self.assertEqual([t for t in v.split(",") if t.startswith("ms")], bits, n)
            if device_text(st):
                self.assertIn("rd=" + device_text(st), v.split(","))
            writable = st.st_mode & 0o022 and not stat.S_ISLNK(st.st_mode)
            self.assertEqual("mode=" + mode_text(st) in v.split(","), bool(writable), n)
        # A changed attribute value of another kind: escaped, one token.
        self.begin("--strict")
        subprocess.run(["setfattr", "-n", "user.note", "-v", "x>y z", self.rel("label")],
                       check=True)
        self.end("--strict")
        self.assertIn("xa~user.note=a%20b%2Cc>x%3Ey%20z", self.text_lines()[
            self.rel("label").encode()][1].split(","))

    def rel(self, name):
        return os.path.join(self.root, name)


if __name__ == "__main__":
    unittest.main()
