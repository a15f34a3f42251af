"""The report on a terminal (script(1) gives it one): its text through the
pager the environment names, recorded by a pager of this file's own; the
colours decided on the terminal; the exit status kept when the pager quits.
No case runs less: the PATH each case gets holds a recorder by that name,
or no less at all."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import time
import unittest

from vkharness import TreeCase
from test_report import REPORT, report

SCRIPT = shutil.which("script")
SGR = re.compile(rb"\x1b\[[0-9;]*m")

# Records its LESS and LV and what it reads, beside itself.
RECORDER = b"""#!/bin/sh
printf '%s|%s' "${LESS-unset}" "${LV-unset}" >"$0.env"
cat >"$0.out"
"""

KIND_COLOUR = {b"A": b"\x1b[32m", b"D": b"\x1b[31m", b"M": b"\x1b[33m", b"R": b"\x1b[36m",
               b"P": b"\x1b[35m", b"N": b"\x1b[2m"}

HEAD = b"added 1, modified 1, deleted 0, properties only 1; security-relevant 1\n"


@unittest.skipIf(SCRIPT is None, "script(1) is not installed")
class Pager(TreeCase):
    def setUp(self):
        super().setUp()
        # Two directories for PATH: the tools the recorders use, and "less"
        # among them or not.
        self.bin = os.path.join(self.tmp, "bin")
        self.lessbin = os.path.join(self.tmp, "lessbin")
        for d in (self.bin, self.lessbin):
            os.mkdir(d)
            for tool in ("cat", "true", "sh", "sleep"):
                os.symlink(shutil.which(tool), os.path.join(d, tool))
        self.recorders = {}
        for name, d in (("less", self.lessbin), ("rec", self.tmp), ("rec2", self.tmp)):
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(RECORDER)
            os.chmod(path, 0o755)
            self.recorders[name] = path

    def pair(self):
        self.write("a", b"1")
        self.write("b", b"2")
        self.begin()
        self.write("b", b"22")
        self.write("c", b"3")
        os.chmod(os.path.join(self.root, "a"), 0o4755)
        self.end()

    def on_terminal(self, *args, less=True, **env):
        """The report under script(1) in an environment of `env` alone: its
        exit status, what reached the terminal (standard error included),
        and which recorders ran with what."""
        e = {"PATH": self.lessbin if less else self.bin, "SHELL": "/bin/sh", "TERM": "dumb"}
        e.update(env)
        cmd = " ".join(shlex.quote(a) for a in [REPORT, "--workdir", self.out, *args])
        p = subprocess.run([SCRIPT, "-q", "-e", "-c", cmd, "/dev/null"],
                           stdin=subprocess.DEVNULL, capture_output=True, env=e, timeout=120)
        ran = {}
        for name, path in self.recorders.items():
            if os.path.exists(path + ".out"):
                with open(path + ".out", "rb") as f, open(path + ".env", "rb") as g:
                    ran[name] = (f.read(), g.read().decode())
                os.unlink(path + ".out")
                os.unlink(path + ".env")
        return p.returncode, p.stdout.replace(b"\r\n", b"\n"), ran

    def test_which_pager_gets_the_text(self):
        self.pair()
        plain = report("--workdir", self.out).stdout
        text = HEAD + plain
        rec, rec2 = self.recorders["rec"], self.recorders["rec2"]
        cases = [
            # env, args, PATH with less, the recorder that gets the text
            ({}, (), True, "less"),
            ({"PAGER": rec}, (), True, "rec"),
            ({"PAGER": rec, "VEXAL_KORVANE_PAGER": rec2}, (), True, "rec2"),
            # A command with blanks runs through the shell.
            ({"PAGER": "exec " + rec}, (), True, "rec"),
            ({"PAGER": rec, "VEXAL_KORVANE_PAGER": ""}, (), True, None),
            ({"PAGER": rec, "VEXAL_KORVANE_PAGER": "cat"}, (), True, None),
            ({"PAGER": ""}, (), True, None),
            ({"PAGER": "cat"}, (), True, None),
            ({"PAGER": rec}, ("--no-pager",), True, None),
            ({}, (), False, None),  # no PAGER and no less: straight out
        ]
        for env, args, less, who in cases:
            with self.subTest(env=env, args=args, less=less):
                code, term, ran = self.on_terminal(*args, less=less, **env)
                self.assertEqual(code, 1)
                self.assertEqual(sorted(ran), [who] if who else [])
                got = ran[who][0] if who else term
                if who:
                    self.assertEqual(term, b"")
                    self.assertEqual(ran[who][1], "FRX|-c")
                # Coloured, as on the terminal the report was started on;
                # without the colours, the plain text.
                self.assertIn(b"\x1b[32mA\x1b[m f - ", got)
                self.assertEqual(SGR.sub(b"", got), text)

        # LESS and LV as the user set them.
        code, term, ran = self.on_terminal(LESS="-S", LV="x")
        self.assertEqual((code, term, ran["less"][1]), (1, b"", "-S|x"))
        # The forms for programs are not paged: JSON, -z.
        for args in (("--format=json",), ("-z",)):
            code, term, ran = self.on_terminal(*args, PAGER=rec)
            self.assertEqual((code, ran), (1, {}))
            self.assertEqual(term, report("--workdir", self.out, *args).stdout.replace(
                b"\r\n", b"\n"))
        # --name-only is: the paths, uncoloured.
        code, term, ran = self.on_terminal("--name-only", PAGER=rec)
        self.assertEqual(ran["rec"][0], report("--workdir", self.out, "--name-only").stdout)

    def test_colour_in_a_pipe_only_when_asked(self):
        self.pair()
        plain = report("--workdir", self.out)
        self.assertEqual(plain.returncode, 1)
        self.assertNotIn(b"\x1b", plain.stdout)
        always = report("--workdir", self.out, "--color=always").stdout
        # The kind letter in its kind's colour, the reasons in blue, the
        # rest as it is.
        want = b""
        for line in plain.stdout.splitlines(keepends=True):
            kind, t, reasons, rest = line.split(b" ", 3)
            if reasons != b"-":
                reasons = b"\x1b[34m" + reasons + b"\x1b[m"
            want += b" ".join([KIND_COLOUR[kind] + kind + b"\x1b[m", t, reasons, rest])
        self.assertEqual([l[:1] for l in plain.stdout.splitlines()], [b"P", b"M", b"A"])
        self.assertEqual(always, want)
        # On the terminal, --color=never.
        code, term, ran = self.on_terminal("--color=never", PAGER=self.recorders["rec"])
        self.assertEqual(ran["rec"][0], HEAD + plain.stdout)

    def test_a_pager_that_quits_keeps_the_status(self):
        # More than a pipe holds, for a pager that reads none of it.
        self.write("d/old", b"")
        self.begin()
        for i in range(1500):
            self.write("d/%s%04d" % ("n" * 60, i), b"")
        self.end()
        for pager in ("true", "exit 3"):
            code, term, ran = self.on_terminal(VEXAL_KORVANE_PAGER=pager)
            self.assertEqual((code, term, ran), (1, b"", {}))

    def test_ended_by_a_signal_after_the_pager(self):
        """Terminated while its pager runs, the report ends after the pager,
        so that the shell does not take the terminal back from it."""
        self.pair()
        t = lambda name: shlex.quote(os.path.join(self.tmp, name))
        pager = ("cat >%s; while [ ! -e %s ]; do sleep 0.02; done; echo pager >>%s"
                 % (t("paged"), t("go"), t("log")))
        inner = "echo $$ >%s; exec %s --workdir %s" % (t("pid"), shlex.quote(REPORT),
                                                        shlex.quote(self.out))
        cmd = "sh -c %s; echo status $? >>%s" % (shlex.quote(inner), t("log"))
        env = {"PATH": self.bin, "SHELL": "/bin/sh", "VEXAL_KORVANE_PAGER": pager}
        p = subprocess.Popen([SCRIPT, "-q", "-c", cmd, "/dev/null"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, env=env)
        try:
            for _ in range(3000):
                if os.path.exists(os.path.join(self.tmp, "paged")):
                    break
                time.sleep(0.01)
            with open(os.path.join(self.tmp, "pid")) as f:
                os.kill(int(f.read()), signal.SIGTERM)
            # A report that did not wait would have ended by now.
            time.sleep(0.3)
            open(os.path.join(self.tmp, "go"), "w").close()
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(os.path.join(self.tmp, "log")) as f:
            self.assertEqual(f.read(), "pager\nstatus %d\n" % (128 + signal.SIGTERM))

    def test_a_pager_that_cannot_run(self):
        self.pair()
        code, term, ran = self.on_terminal("--color=never", PAGER=self.tmp + "/none")
        self.assertEqual((code, ran), (1, {}))
        self.assertEqual(term, HEAD + report("--workdir", self.out).stdout +
                         b"vexal-korvane-report: note: cannot run the pager \"" +
                         self.tmp.encode() + b"/none\": no such file or directory; writing to "
                         b"standard output directly\n")


if __name__ == "__main__":
    unittest.main()
