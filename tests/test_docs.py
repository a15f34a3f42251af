"""What README.md and the man page tell users, held against the binary: the
option table against the usage listing, the entry guard's count, and each
pitfall of the README that a command can show. (The one about --hash on
one phase only is shown by test_recipes.py, through the README's own
recipe.)"""
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import TreeCase, read_manifest, run  # noqa: E402

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
README = os.path.join(TOP, "README.md")
MANPAGE = os.path.join(TOP, "docs", "vexal-korvane.1")
FORMATS = os.path.join(TOP, "docs", "formats.md")
REPORT = os.path.abspath(os.environ.get("VK_REPORT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "vexal-korvane-report"))


def usage_listing():
    """{option: default text or None} from the tool's own listing."""
    r = run("begin", "--help")
    lines = r.err.decode().splitlines()
    assert lines[0] == "Usage of begin:", lines
    opts = {}
    for name_line, help_line in zip(lines[1:-1:2], lines[2::2]):
        name = re.fullmatch(r"  -([a-z-]+)( \w+)?", name_line).group(1)
        m = re.search(r" \(default (.*)\)$", help_line)
        opts[name] = m.group(1) if m else None
    return opts


def readme_options():
    """{option: default column} from the README's option table."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    usage = text[text.index("\n## Usage\n"):]
    usage = usage[:usage.index("\n## ", 1)]
    rows = re.findall(r"^\| (?:`-[a-z]`, )?`--([a-z-]+)[^`]*` \|([^|]*)\|", usage, re.M)
    return {name: default.strip() for name, default in rows}


def man_option_defaults():
    """{option: the default its man page entry names, or its whole text when
    it names none} from the OPTIONS section, macros joined into the text."""
    with open(MANPAGE, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n.SH OPTIONS\n"):]
    section = section[:section.index("\n.SH ", 1)]
    found = {}
    for block in section.split("\n.TP\n")[1:]:
        plain = re.sub(r"\n\.[A-Z]+ ", " ", block).replace("\\-", "-")
        m = re.match(r"\.BR? (?:-[a-z] \", \" )?--([a-z-]+)|\.BI --([a-z-]+)", plain)
        if m:
            d = re.search(r"Default: (\S+?)(?:[ ,.]|$)", plain)
            found[m.group(1) or m.group(2)] = d.group(1) if d else plain
    return found


class OptionDocs(unittest.TestCase):
    def test_readme_and_man_page_name_every_option_with_its_default(self):
        listing = usage_listing()
        readme = readme_options()
        man = man_option_defaults()
        # --help and --version belong to no phase's listing.
        self.assertEqual(set(readme) - {"help", "version"}, set(listing))
        self.assertEqual(set(man) - {"help", "version"}, set(listing))
        for word in ("help", "version"):
            self.assertIn(word, readme)
            self.assertIn(word, man)
        for name, default in listing.items():
            with self.subTest(option=name):
                if default is None:
                    # The zero value: off, 0, empty or none at all.
                    self.assertIn(readme[name], ["", "off", "0 (off)", "(required)"])
                    self.assertRegex(man[name], r"^(off|0|empty)$|[Nn]o default")
                else:
                    self.assertEqual(readme[name].strip("`"), default.strip('"'))
                    self.assertEqual(man[name], default.strip('"'))


class InstalledDocuments(unittest.TestCase):
    def test_man_pages_name_the_documents_where_they_are_installed(self):
        """Every document a page names lies where the package installs it
        (the list of tests/test_installed.py); none is named by its place
        in the source alone."""
        installed = {"README.md", "formats.md", "NEWS.md", "copyright", "changelog.gz"}
        named = []
        for page in ("vexal-korvane.1", "vexal-korvane-report.1"):
            with open(os.path.join(TOP, "docs", page), encoding="utf-8") as f:
                text = f.read().replace("\\-", "-")
            named += re.findall(r"/usr/share/doc/vexal-korvane/([^\s,;)]+)", text)
            for m in re.finditer(r"docs/[\w.]+", text):
                self.assertIn("in the source", text[m.end():m.end() + 40], (page, m.group(0)))
            self.assertNotIn("project's", text)
        self.assertIn("formats.md", named)
        self.assertLessEqual(set(named), installed)


class OptionValues(TreeCase):
    def test_numbers_are_read_as_the_option_table_says(self):
        """The README's list of how values are read, against the binary: the
        octal and other prefixes, negative values, nan and inf."""
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        for phrase in ["bare leading `0` (octal: `--max-files=010` is 8)",
                       "Negative values are used as given: `--max-files=-1` stops at the root",
                       "0, negative values, `-inf` and `nan` set no deadline, and `inf`"]:
            self.assertIn(phrase, readme.replace("\n  ", " "))
        for i in range(12):
            self.write("f%02d" % i, b"x")  # 13 entries with the root
        cases = [("--max-files=010", 8), ("--max-files=0x0a", 10), ("--max-files=0o7", 7),
                 ("--max-files=0b11", 3), ("--max-files=1_0", 10), ("--max-files=-1", 0),
                 ("--max-files=012", 10)]
        for i, (arg, kept) in enumerate(cases):
            with self.subTest(arg=arg):
                out = os.path.join(self.tmp, "n%d" % i)
                s = run("begin", "--workdir", out, "--root", self.root, arg).summary()
                self.assertTrue(s["truncated"])
                self.assertEqual(len(read_manifest(os.path.join(out, "begin-manifest.jsonl.gz"))),
                                 kept)
        for i, value in enumerate(["nan", "NaN", "-inf", "-1", "0", "inf", "1e300"]):
            with self.subTest(max_seconds=value):
                out = os.path.join(self.tmp, "s%d" % i)
                s = run("begin", "--workdir", out, "--root", self.root,
                        "--max-seconds=" + value).summary()
                self.assertEqual((s["truncated"], s["errors"], s["stats"]["entries"]),
                                 (False, None, 13))
        r = run("begin", "--workdir", self.out, "--max-files", "1e3")
        self.assertEqual(r.code, 1)
        self.assertTrue(r.err.endswith(b"vexal-korvane: invalid value \"1e3\" for flag -max-files: "
                                       b"parse error\n"))


class FormatsExample(TreeCase):
    def example(self, heading):
        """The indented lines after heading in docs/formats.md section 5."""
        with open(FORMATS, encoding="utf-8") as f:
            text = f.read()
        text = text[text.index(heading):]
        m = re.search(r"\n\n((?:    .*\n)+)", text)
        return [l[4:] for l in m.group(1).splitlines()]

    def test_the_change_list_example_is_what_the_report_prints(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        for name, data in [("a", b"aa"), ("sub/b", b"bb")]:
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(tree, "a"), 0o644)
        os.chmod(os.path.join(tree, "sub"), 0o755)
        os.symlink("a", os.path.join(tree, "l"))
        # Fixed times and modes, as the example shows them.
        os.utime(os.path.join(tree, "a"), ns=(0, 1797414102939428600))
        r = run("begin", "--workdir", self.out, "--root", "tree", cwd=self.tmp)
        self.assertEqual(r.code, 0, r.err)
        with open(os.path.join(tree, "a"), "wb") as f:
            f.write(b"8 bytes!")
        os.chmod(os.path.join(tree, "a"), 0o600)
        os.unlink(os.path.join(tree, "sub", "b"))
        with open(os.path.join(tree, "sub", "new"), "wb") as f:
            f.write(b"four")
        with open(os.path.join(tree.encode(), b"bad\xffname"), "wb") as f:
            f.write(b"1")
        os.unlink(os.path.join(tree, "l"))
        os.symlink("sub", os.path.join(tree, "l"))
        os.chmod(os.path.join(tree, "sub"), 0o700)
        os.utime(os.path.join(tree, "a"), ns=(0, 1797414102991428600))
        os.chmod(os.path.join(tree, "sub", "new"), 0o644)
        os.chmod(os.path.join(tree.encode(), b"bad\xffname"), 0o644)
        r = run("end", "--workdir", self.out, "--root", "tree", "--begin-manifest",
                os.path.join(self.out, "begin-manifest.jsonl.gz"), cwd=self.tmp)
        self.assertEqual(r.code, 0, r.err)
        text = subprocess.run([REPORT, "--workdir", self.out], capture_output=True)
        self.assertEqual(text.returncode, 1)
        lines = text.stdout.decode().splitlines()
        self.assertEqual(lines, self.example("Example (begin with `--root tree`"))
        counts = self.example("output, a first line gives the counts:")[0]
        letters = [l[0] for l in lines]
        self.assertEqual(counts, "added %d, modified %d, deleted %d, properties only %d; "
                         "security-relevant 0" % (letters.count("A"), letters.count("M"),
                                                  letters.count("D"), letters.count("P")))
        # The JSON example: the same changes with the same differing keys.
        js = subprocess.run([REPORT, "--format", "json", "--workdir", self.out],
                            capture_output=True).stdout.decode().splitlines()
        shape = [(x["change"], x["p"], sorted(x.get("begin", {}))) for x in map(json.loads, js)]
        doc = [(x["change"], x["p"], sorted(x.get("begin", {})))
               for x in map(json.loads, self.example("The same example:"))]
        self.assertEqual(shape, doc)
        table = subprocess.run([REPORT, "--by-dir", "1", "--workdir", self.out],
                               capture_output=True).stdout.decode().splitlines()
        self.assertEqual(table, self.example("directory last (shown as `PATH` above):"))


class EntryGuard(TreeCase):
    def test_the_manifest_keeps_n_entries_and_the_scan_stops_at_the_next(self):
        self.write("a", b"1")
        self.write("sub/b", b"2")
        walk = [self.root, self.p("a"), self.p("sub"), self.p("sub/b")]
        for limit, truncated, kept in [(4, False, 4), (5, False, 4), (3, True, 3), (0, True, 0)]:
            with self.subTest(max_files=limit):
                shutil.rmtree(self.out, ignore_errors=True)
                s = self.begin("--max-files", str(limit)).summary()
                self.assertEqual(s["truncated"], truncated)
                self.assertEqual(s["stats"]["entries"], kept + 1 if truncated else kept)
                recs = read_manifest(os.path.join(self.out, "begin-manifest.jsonl.gz"))
                self.assertEqual([r["p"] for r in recs], walk[:kept])

    def p(self, rel):
        return os.path.join(self.root, rel)


class Pitfalls(TreeCase):
    def manifest(self, out=None, phase="begin"):
        return read_manifest(os.path.join(out or self.out, phase + "-manifest.jsonl.gz"))

    def test_without_root_the_scan_starts_at_the_file_system_root(self):
        s = run("begin", "--workdir", self.out, "--max-files", "2", cwd=self.tmp).summary()
        self.assertTrue(s["truncated"])
        self.assertEqual(self.manifest()[0]["p"], "/")

    def test_a_root_spelt_otherwise_shares_no_path_with_the_begin_manifest(self):
        self.write("a", b"1")
        self.write("sub/b", b"2")
        self.begin()
        begin_manifest = os.path.join(self.out, "begin-manifest.jsonl.gz")
        os.symlink(self.tmp, os.path.join(self.tmp, "alias"))
        os.symlink(self.root, os.path.join(self.tmp, "rootlink"))
        n = 4
        cases = [
            # (end --root, entries, added, deleted, members of the delta)
            ("root", n, n, n, 2),  # relative, from the root's parent
            (os.path.join(self.tmp, "alias", "root"), n, n, n, 2),  # through a linked directory
            (os.path.join(self.tmp, "rootlink"), 1, 1, n, 1),  # the link alone
            (self.tmp + "//root/./", n, 0, 0, 0),  # the same path once cleaned
        ]
        for i, (root, entries, added, deleted, members) in enumerate(cases):
            with self.subTest(root=root):
                out = os.path.join(self.tmp, "end%d" % i)
                r = run("end", "--workdir", out, "--root", root, "--begin-manifest",
                        begin_manifest, cwd=self.tmp)
                self.assertEqual(r.code, 0, r.err)
                st = r.summary()["stats"]
                self.assertEqual((st["entries"], st["added"], st["deleted"], st["modified"]),
                                 (entries, added, deleted, 0))
                with tarfile.open(os.path.join(out, "end-delta.tar.gz")) as t:
                    self.assertEqual(len(t.getmembers()), members)

    def test_a_failed_run_leaves_its_files_as_far_as_it_got(self):
        self.write("a", b"1")
        first = self.begin().summary()
        manifest = os.path.join(self.out, "begin-manifest.jsonl.gz")
        kept = os.path.join(self.tmp, "kept-begin-manifest.jsonl.gz")
        shutil.copyfile(manifest, kept)
        self.assertEqual(os.path.getsize(manifest),
                         first["files"]["begin-manifest.jsonl.gz"]["size_bytes"])

        # A second begin into the same directory fails after it has emptied
        # the manifest of the first.
        missing = os.path.join(self.tmp, "missing")
        r = run("begin", "--workdir", self.out, "--root", missing)
        self.assertEqual((r.code, r.out), (1, b""))
        self.assertEqual(r.err.decode(),
                         "vexal-korvane: stat root: lstat %s: no such file or directory\n" % missing)
        self.assertEqual(os.path.getsize(manifest), 0)

        # An end against it fails too, leaving an empty end manifest.
        r = self.end(check=False)
        self.assertEqual(r.code, 1)
        self.assertTrue(r.err.startswith(b"vexal-korvane: load begin manifest: "), r.err)
        self.assertEqual(os.path.getsize(os.path.join(self.out, "end-manifest.jsonl.gz")), 0)

        # The copy kept elsewhere still serves.
        r = run("end", "--workdir", self.out, "--root", self.root, "--begin-manifest", kept)
        st = r.summary()["stats"]
        self.assertEqual((st["begin_entries"], st["added"], st["deleted"], st["modified"]),
                         (2, 0, 0, 0))

    def test_option_parsing_stops_at_the_first_argument_that_is_no_option(self):
        self.write("f", b"content")
        # The entry guard comes first, so that a scan of "/" stops at once.
        cases = [
            # (arguments after the guard, scanned root, hash_mode)
            (["stray", "--root", self.root, "--hash"], "/", "fast"),
            (["--hash", "false", "--root", self.root], "/", "sha256"),
            (["--", "--root", self.root], "/", "fast"),
            (["-", "--root", self.root], "/", "fast"),
            (["--root", self.root, "stray", "-h"], self.root, "fast"),
            (["--hash=false", "--root", self.root], self.root, "fast"),
        ]
        for i, (args, root, hash_mode) in enumerate(cases):
            with self.subTest(args=args):
                out = os.path.join(self.tmp, "out%d" % i)
                r = run("begin", "--workdir", out, "--max-files", "1", *args, cwd=self.tmp)
                self.assertEqual((r.code, r.err), (0, b""))
                s = r.summary()
                self.assertEqual(s["hash_mode"], hash_mode)
                self.assertEqual([x["p"] for x in self.manifest(out)], [root])

    def test_help_before_and_after_the_phase_word(self):
        """Without a phase: a short usage on standard output, status 0; after
        the phase word: the option listing on standard error, status 1."""
        for word in ["--help", "-h", "help"]:
            with self.subTest(word=word):
                r = run(word)
                self.assertEqual((r.code, r.err), (0, b""))
                self.assertTrue(r.out.decode().startswith("Usage: vexal-korvane begin "))
                if word.startswith("-"):
                    r = run("begin", word)
                    self.assertEqual((r.code, r.out), (1, b""))
                    self.assertTrue(r.err.decode().startswith("Usage of begin:\n"))
        r = run("--version")
        self.assertEqual((r.code, r.err), (0, b""))
        self.assertRegex(r.out.decode(), r"^vexal-korvane \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    unittest.main()
