"""vexal-korvane-report's security-relevant changes on real runs: listed
first (after the violations of rules), in every list form and with --diff;
counted in the header on a terminal; selected alone by --security, which
leaves the exit status to every change."""
import json
import os
import re
import shutil
import stat
import subprocess
import unittest

import vkharness
from vkharness import TreeCase
from test_report import REPORT, report, walk_key

CHANGE_LINE = re.compile(rb"^[ADMPRN] \S \S+ ")
JUDGED_LINE = re.compile(rb"^(deny|allow)@\S+ [ADMPRN] \S \S+ ")


def tool_works(*cmd):
    return shutil.which(cmd[0]) is not None and subprocess.run(
        cmd, capture_output=True).returncode == 0


class Security(TreeCase):
    def make_pair(self):
        """A strict pair; returns the root-relative paths whose change is
        security-relevant."""
        j = lambda rel: os.path.join(self.root, rel)
        self.write("plain", b"1", mode=0o644)
        self.write("bin/su", b"s", mode=0o755)
        self.write("bin/sg", b"g", mode=0o755)
        self.write("old-suid", b"o", mode=0o4755)
        self.write("tool", b"t", mode=0o4755)
        self.write("cap", b"c", mode=0o755)
        self.write("acl", b"a", mode=0o644)
        for d, mode in (("open", 0o755), ("pub", 0o777), ("share", 0o1777)):
            os.mkdir(j(d))
            os.chmod(j(d), mode)
        self.begin("--strict", "--bytes")
        sec = {"bin/su", "bin/sg", "open", "share", "new/sgid", "new/tool"}
        self.write("plain", b"22")                    # content: the rest
        os.chmod(j("bin/su"), 0o4755)                 # u+s
        os.chmod(j("bin/sg"), 0o2755)                 # g+s
        os.chmod(j("open"), 0o757)                    # o+w on a directory
        os.chmod(j("pub"), 0o1777)                    # +t: safer, the rest
        os.chmod(j("share"), 0o777)                   # -t while world-writable
        os.unlink(j("old-suid"))                      # a set-uid file gone: the rest
        self.write("new/sgid", b"n", mode=0o2755)     # added set-gid
        self.write("new/plain", b"p", mode=0o644)     # added, the rest
        os.chmod(j("new"), 0o755)
        os.rename(j("tool"), j("new/tool"))           # a set-uid file moved: a rename
        if os.geteuid() == 0:
            os.mknod(j("new/null"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            sec.add("new/null")
        if tool_works("setcap", "cap_net_raw+ep", j("cap")):
            sec.add("cap")
        if tool_works("setfacl", "-m", "u:1000:rw", j("acl")):
            sec.add("acl")
        self.end("--strict")
        return sec

    def rel(self, shown):
        return os.path.relpath(shown, self.root)

    def text_paths(self, out):
        """The (new) paths of the change lines."""
        return [self.rel(l.split(b" ", 3)[3].decode().split(" -> ")[-1])
                for l in out.splitlines() if CHANGE_LINE.match(l)]

    def expect(self, paths, first):
        """The list's order: each group in walk order, one after the other."""
        key = lambda p: walk_key(p.encode())
        want = []
        for group in first:
            want += sorted((p for p in paths if p in group), key=key)
            paths = [p for p in paths if p not in group]
        return want + sorted(paths, key=key)

    def test_first_in_every_list_form_counted_and_selected(self):
        sec = self.make_pair()
        # Every directory listed, as in the forms that never fold.
        plain = report("--workdir", self.out, "--all-dirs")
        self.assertEqual(plain.returncode, 1, plain.stderr)
        paths = self.text_paths(plain.stdout)
        self.assertTrue(sec <= set(paths), (sec, paths))
        self.assertIn("pub", paths)
        self.assertIn("old-suid", paths)
        self.assertIn(b"R f - %s/tool -> %s/new/tool\n" % ((self.root.encode(),) * 2),
                      plain.stdout)
        self.assertEqual(paths, self.expect(paths, [sec]))
        # The other list forms in the same order; --diff writes as it goes,
        # from one pass per group.
        js = report("--workdir", self.out, "--format", "json").stdout.splitlines()
        self.assertEqual([self.rel(json.loads(l)["p"]) for l in js], paths)
        nul = report("--workdir", self.out, "-z", "--name-only").stdout.split(b"\0")[:-1]
        self.assertEqual([self.rel(p.decode()) for p in nul], paths)
        diff = report("--workdir", self.out, "--diff", "--all-dirs")
        self.assertEqual(diff.returncode, 1, diff.stderr)
        self.assertEqual(self.text_paths(diff.stdout), paths)
        self.assertIn(b"\n+22\n", diff.stdout)
        # On a terminal, the header counts them.
        data, status = vkharness.run_on_terminal(REPORT, "--workdir", self.out, "--color=never",
                                                 "--all-dirs")
        self.assertEqual(status, 1)
        head, rest = data.split(b"\n", 1)
        letters = [l[:1] for l in plain.stdout.splitlines()]
        self.assertEqual(head.decode(), "added %d, modified %d, deleted %d, properties only %d; "
                         "security-relevant %d; shown as renames: 1 added and 1 deleted" % (
                             letters.count(b"A") + 1, letters.count(b"M"),
                             letters.count(b"D") + 1, letters.count(b"P"), len(sec)))
        self.assertEqual(rest, plain.stdout)
        # --security lists them alone; the exit status is every change's.
        only = report("--workdir", self.out, "--security")
        self.assertEqual(only.returncode, 1)
        self.assertEqual(only.stdout.splitlines(), plain.stdout.splitlines()[:len(sec)])
        none = report("--workdir", self.out, "--security", "--path", "/plain")
        self.assertEqual((none.returncode, none.stdout), (1, b""))
        data, _ = vkharness.run_on_terminal(REPORT, "--workdir", self.out, "--path", "bin",
                                            "--path", "/plain")
        self.assertEqual(data.split(b"\n", 1)[0],
                         b"added 0 of %d, modified 3 of %d, deleted 0 of %d, properties only 0 of "
                         b"%d; security-relevant 2 of %d" % (
                             letters.count(b"A") + 1, letters.count(b"M"),
                             letters.count(b"D") + 1, letters.count(b"P"), len(sec)))

    def test_violations_before_security(self):
        sec = self.make_pair()
        rules = os.path.join(self.tmp, "r.conf")
        with open(rules, "wb") as f:
            f.write(b"allow **\ndeny /plain\ndeny bin/su\n")
        for extra in ((), ("--diff",)):
            out = report("--workdir", self.out, "--rules", rules, *extra)
            self.assertEqual(out.returncode, 1, out.stderr)
            lines = [l for l in out.stdout.splitlines() if JUDGED_LINE.match(l)]
            paths = [self.rel(l.split(b" ", 4)[4].decode()) for l in lines]
            self.assertEqual(paths, self.expect(paths, [{"plain", "bin/su"}, sec]), extra)
            self.assertEqual([l.split(b"@")[0] for l in lines[:2]], [b"deny", b"deny"])
        only = report("--workdir", self.out, "--rules", rules, "--security")
        self.assertEqual([self.rel(l.split(b" ", 4)[4].decode()) for l in only.stdout.splitlines()],
                         self.expect(list(sec), [{"bin/su"}]))


if __name__ == "__main__":
    unittest.main()
