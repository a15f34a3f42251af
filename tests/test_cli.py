"""The command line: messages, usage listing, validation order, the output
directory and standard descriptors."""
import os
import re
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, TreeCase, run  # noqa: E402

USAGE = """Usage of {phase}:
  -begin-manifest string
    \tbegin manifest path (end phase)
  -bytes
    \tbegin phase: also archive every inventoried file/symlink into begin-bytes.tar.gz
  -exclude string
    \tcolon-separated extra path prefixes to exclude
  -hash
    \tsha256 every regular file (slow, closes mtime-preserving edits)
  -max-begin-bytes int
    \tbegin archive guard (further capped at 50% free space) (default 34359738368)
  -max-delta-bytes int
    \tdelta tar guard (further capped at 50% free space) (default 2147483648)
  -max-files int
    \tinventory guard (default 2000000)
  -max-seconds float
    \tself-imposed wall-clock deadline; 0 disables. Set below the caller's exec timeout so the process exits itself.
  -root string
    \tscan root (default "/")
  -strict
    \talso record inode, device, birth and change times and security xattrs (capabilities, ACLs, labels); count any difference between two strict manifests as modified
  -workdir string
    \toutput directory (required)
"""

SHORT_USAGE = """Usage: vexal-korvane begin --workdir DIR [options]
       vexal-korvane end --workdir DIR --begin-manifest FILE [options]
       vexal-korvane-report [options] BEGIN_MANIFEST END_MANIFEST
       vexal-korvane-report [options] --workdir DIR

begin inventories the tree into DIR/begin-manifest.jsonl.gz; end walks it
again into DIR/end-manifest.jsonl.gz, archives what was added or modified
into DIR/end-delta.tar.gz and prints one summary line. The report lists
what changed between two manifests.

"vexal-korvane begin --help" and "vexal-korvane end --help" list a phase's
options; "vexal-korvane-report --help" the report's.
"""


class CommandLine(TreeCase):
    def test_usage_and_phase_errors(self):
        r = subprocess.run([BIN], capture_output=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"vexal-korvane: usage: {BIN} begin|end --workdir DIR [flags]\n".encode())
        self.assertEqual(r.stdout, b"")
        for word, shown in [("Begin", '"Begin"'), ("begins", '"begins"'),
                            ("--workdir", '"--workdir"'), ("b\xe9", '"b\\xe9"')]:
            arg = word.encode("latin-1") if "\xe9" in word else word
            r = run(arg, "--workdir", self.out)
            self.assertEqual(r.code, 1)
            self.assertEqual(r.err, f"vexal-korvane: unknown phase {shown} (want begin|end)\n".encode())
            self.assertFalse(os.path.exists(self.out))

    def test_version_and_help_without_a_phase(self):
        """In the phase's place only: the version or a short usage on standard
        output, exit 0. Other words there, and --help after a phase, are as
        they were."""
        with open(os.path.join(os.path.dirname(__file__), "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(vexal-korvane VERSION (\S+)", f.read()).group(1)
        for word in ("--version", "-version"):
            r = run(word, "--workdir", self.out)
            self.assertEqual((r.code, r.out, r.err), (0, b"vexal-korvane " + version.encode() +
                                                      b"\n", b""), word)
        for word in ("--help", "-help", "-h", "help"):
            r = run(word)
            self.assertEqual((r.code, r.out.decode(), r.err), (0, SHORT_USAGE, b""), word)
        self.assertFalse(os.path.exists(self.out))
        for word in ("-v", "--Version", "version", "HELP", "--help=1", "-hh"):
            r = run(word, "--workdir", self.out)
            self.assertEqual((r.code, r.out), (1, b""), word)
            self.assertEqual(r.err.decode(), 'vexal-korvane: unknown phase "%s" (want begin|end)\n'
                             % word)
        r = run("begin", "--version")
        self.assertEqual((r.code, r.out), (1, b""))
        self.assertTrue(r.err.startswith(b"flag provided but not defined: -version\n"))

    def test_parse_failures(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["---x"], "bad flag syntax: ---x"),
            (["-=x"], "bad flag syntax: -=x"),
            (["--workdir"], "flag needs an argument: -workdir"),
            (["--hash=maybe"], 'invalid boolean value "maybe" for -hash: parse error'),
            (["--max-files", "1e3"], 'invalid value "1e3" for flag -max-files: parse error'),
            (["--max-files=9223372036854775808"],
             'invalid value "9223372036854775808" for flag -max-files: value out of range'),
            (["--max-seconds=1e400"], 'invalid value "1e400" for flag -max-seconds: value out of range'),
            (["--max-seconds=abc"], 'invalid value "abc" for flag -max-seconds: parse error'),
        ]
        for args, msg in cases:
            r = run("begin", *args)
            self.assertEqual(r.code, 1, args)
            self.assertEqual(r.err.decode(), msg + "\n" + USAGE.format(phase="begin") +
                             "vexal-korvane: " + msg + "\n", args)
            self.assertEqual(r.out, b"")

    def test_help(self):
        for h in ["-h", "--help", "-help=1"]:
            r = run("end", h)
            self.assertEqual(r.code, 1)
            self.assertEqual(r.err.decode(), USAGE.format(phase="end") +
                             "vexal-korvane: flag: help requested\n")

    def test_validation_order(self):
        cases = [
            (["begin"], "--workdir is required"),
            (["begin", "--workdir="], "--workdir is required"),
            (["end", "--workdir", "W", "--bytes"], "end phase requires --begin-manifest"),
            (["end", "--workdir", "W", "--begin-manifest", "x", "--bytes"],
             "--bytes is a begin-phase flag"),
            # A boolean never takes the next argument: "false" ends parsing.
            (["begin", "--hash", "false", "--workdir", "W"], "--workdir is required"),
        ]
        for args, msg in cases:
            r = run(*args, cwd=self.tmp)
            self.assertEqual((r.code, r.err.decode()), (1, f"vexal-korvane: {msg}\n"), args)
            self.assertFalse(os.path.exists(os.path.join(self.tmp, "W")))

    def test_output_directory(self):
        out = os.path.join(self.tmp, "a", "b", "c")
        old = os.umask(0)
        try:
            r = run("begin", "--workdir", out, "--root", self.root)
        finally:
            os.umask(old)
        self.assertEqual(r.code, 0, r.err)
        for d in [os.path.join(self.tmp, "a"), os.path.join(self.tmp, "a", "b"), out]:
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        # An existing directory keeps its permissions.
        os.chmod(out, 0o755)
        self.assertEqual(run("begin", "--workdir", out, "--root", self.root).code, 0)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o755)
        # A file in the way.
        f = self.write("file")
        r = run("begin", "--workdir", f, "--root", self.root)
        self.assertEqual(r.err.decode(), f"vexal-korvane: mkdir {f}: not a directory\n")
        r = run("begin", "--workdir", f + "/sub", "--root", self.root)
        self.assertEqual(r.err.decode(), f"vexal-korvane: mkdir {f}: not a directory\n")

    def test_option_forms_are_equivalent(self):
        self.write("a")
        forms = [["-workdir", self.out, "-root", self.root],
                 ["--workdir=" + self.out, "--root=" + self.root],
                 ["-workdir=" + self.out, "--root", self.root]]
        for f in forms:
            r = run("begin", *f)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(r.summary()["stats"]["entries"], 2)
        # Options after the first non-option argument have no effect.
        r = run("begin", "--workdir", self.out, "--root", self.root, "extra", "--hash")
        self.assertEqual(r.summary()["hash_mode"], "fast")
        # Integer literals with base prefixes: 0x2 = 2 entries admitted.
        r = run("begin", "--workdir", self.out, "--root", self.root, "--max-files", "0b1")
        s = r.summary()
        self.assertTrue(s["truncated"])
        self.assertEqual(s["stats"]["entries"], 2)

    def test_arguments_not_read_are_named(self):
        # They are still not read (no digests, exit status 0), but the
        # summary names them: after the root line, in the quoted form, at
        # most ten in 1,000 bytes.
        self.write("a", b"x")
        r = run("begin", "--workdir", self.out, "--max-files", "5", "--root", self.root,
                "/etc", "--hash")
        self.assertEqual((r.code, r.err), (0, b""))
        s = r.summary()
        self.assertEqual(s["hash_mode"], "fast")
        self.assertFalse(s["truncated"])
        self.assertEqual(s["errors"], ['arguments not read: "/etc" "--hash"'])
        link = os.path.join(self.tmp, "link")
        os.symlink(self.root, link)
        long = "L" * 1200
        rest = ["--", "-x", b"tab\tbad\xff", "", long] + [str(i) for i in range(10)]
        r = run("end", "--workdir", self.out, "--root", link, "--begin-manifest",
                os.path.join(self.out, "begin-manifest.jsonl.gz"), *rest)
        self.assertEqual((r.code, r.err), (0, b""))
        self.assertEqual(r.summary()["errors"], [
            'root "%s": the begin manifest\'s root is "%s"' % (link, self.root),
            'arguments not read: "-x" "tab\\tbad\\xff" "" \u2026 and 11 more'])
        # Nothing else is named: "--" alone ends the options and is consumed.
        r = run("begin", "--workdir", self.out, "--root", self.root, "--")
        self.assertIsNone(r.summary()["errors"])

    def test_closed_standard_descriptors(self):
        self.write("a", b"x")
        # With stdout closed the summary goes nowhere and no output file takes fd 1.
        r = subprocess.run(f'exec 1>&-; "{BIN}" begin --workdir "{self.out}" --root "{self.root}"',
                           shell=True, capture_output=False, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.out, "begin-manifest.jsonl.gz"), "rb") as f:
            import gzip
            self.assertTrue(all(not l.startswith(b"VKRN1") for l in gzip.decompress(f.read()).split(b"\n")))

    def test_stdout_full(self):
        self.write("a", b"x")
        with open("/dev/full", "wb") as full:
            r = subprocess.run([BIN, "begin", "--workdir", self.out, "--root", self.root],
                               stdout=full, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"vexal-korvane: write /dev/stdout: no space left on device\n")
        subprocess.run(["gzip", "-t", os.path.join(self.out, "begin-manifest.jsonl.gz")], check=True)

    def test_broken_pipe_keeps_its_default_action(self):
        self.write("a", b"x")
        r, w = os.pipe()
        os.close(r)
        # Even when the caller ignores SIGPIPE, the tool dies of it on a pipe
        # nobody reads, instead of printing a failure line.
        p = subprocess.run([BIN, "begin", "--workdir", self.out, "--root", self.root],
                           stdout=w, stderr=subprocess.PIPE,
                           preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        os.close(w)
        self.assertEqual(p.returncode, -13)
        self.assertEqual(p.stderr, b"")


if __name__ == "__main__":
    unittest.main()
