"""The shell recipes of README.md's "Recipes for callers", taken from the
README itself (fenced blocks after a "<!-- recipe: NAME -->" marker) and
run with bash against a real begin/end pair, so the README cannot rot."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, TreeCase, run  # noqa: E402

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
MARKED_BLOCK = re.compile(r"<!-- recipe: ([\w-]+) -->\n```sh\n(.*?)^```", re.S | re.M)


def load_recipes():
    with open(README, encoding="utf-8") as f:
        return dict(MARKED_BLOCK.findall(f.read()))


RECIPES = load_recipes()


class Recipes(TreeCase):
    def recipe(self, name, check=True, **more_env):
        """Runs one README recipe in the scratch directory; returns its result."""
        self.assertIn(name, RECIPES, "README.md has no block marked recipe: " + name)
        env = dict(os.environ, OUT=self.out, ROOT=self.root,
                   PATH=os.path.dirname(BIN) + os.pathsep + os.environ.get("PATH", ""),
                   **more_env)
        r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", RECIPES[name]],
                           cwd=self.tmp, env=env, capture_output=True, timeout=120)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r

    def lines(self, name):
        out = self.recipe(name).stdout.decode()
        return sorted(out.splitlines())

    def p(self, rel):
        return os.path.join(self.root, rel)

    def summary(self, file_name):
        import json
        with open(os.path.join(self.tmp, file_name), "rb") as f:
            line = f.read()
        self.assertTrue(line.startswith(b"VKRN1 "), line)
        return json.loads(line[6:])

    def scenario(self):
        """Begin, a change of every kind, end; returns the end summary."""
        self.write("keep.txt", b"same")
        self.write("grow.txt", b"a")
        self.write("touch.txt", b"t")
        self.write("gone.txt", b"g")
        self.write("olddir/inner", b"i")
        self.write("a&b <c>.txt", b"x")
        self.write("typechange", b"f")
        self.write("owned", b"o")
        os.symlink("keep.txt", self.p("link"))
        self.recipe("run-begin")
        self.assertEqual(self.summary("begin-summary.txt")["phase"], "begin")

        self.write("grow.txt", b"abc")
        os.utime(self.p("touch.txt"), ns=(0, 1_600_000_000_123_456_789))
        os.unlink(self.p("gone.txt"))
        os.unlink(self.p("olddir/inner"))
        os.rmdir(self.p("olddir"))
        self.write("a&b <c>.txt", b"yy")
        os.unlink(self.p("typechange"))
        os.mkdir(self.p("typechange"))
        os.unlink(self.p("link"))
        os.symlink("grow.txt", self.p("link"))
        self.write("new/file", b"new!")
        os.mkfifo(self.p("new/fifo"))
        self.write(b"caf\xe9", b"latin-1 name")
        self.write("owned", b"owned!", mode=0o640)
        if os.geteuid() == 0:
            os.chown(self.p("owned"), 4321, 4322)
        self.recipe("run-end")
        s = self.summary("end-summary.txt")
        self.assertEqual(s["phase"], "end")
        return s

    def test_added_and_modified_match_the_summary(self):
        s = self.scenario()
        added = ["new", "new/file", "new/fifo", "caf\ufffd"]
        modified = ["grow.txt", "touch.txt", "a&b <c>.txt", "typechange", "link", "owned"]
        want = sorted(["added\t" + self.p(x) for x in added] +
                      ["modified\t" + self.p(x) for x in modified])
        self.assertEqual(self.lines("added-modified"), want)
        self.assertEqual((s["stats"]["added"], s["stats"]["modified"]),
                         (len(added), len(modified)))

    def test_report_agrees_with_the_jq_recipes_and_the_summary(self):
        s = self.scenario()
        text = self.recipe("report").stdout.decode().splitlines()
        letters = [l[0] for l in text]
        self.assertEqual((letters.count("A"), letters.count("M"), letters.count("D")),
                         (s["stats"]["added"], s["stats"]["modified"], s["stats"]["deleted"]))
        self.assertIn('A f - "%s/caf\\xe9"' % self.root, text)
        self.assertEqual(self.lines("report-json"), self.lines("added-modified"))
        table = self.recipe("report-by-dir").stdout.decode().splitlines()
        self.assertEqual(table[0].split(), ["added", "bytes", "modified", "bytes", "deleted",
                                            "bytes", "directory"])
        self.assertEqual(sorted(l.split()[-1] for l in table[1:]),
                         sorted([self.root, self.p("new"), self.p("olddir")]))
        # Nothing changed: exit status 0, and the recipe still succeeds.
        self.out = os.path.join(self.tmp, "again")
        self.begin()
        self.end()
        self.assertEqual(self.recipe("report").stdout, b"")

    def test_content_diffs_apply_to_the_begin_content(self):
        self.write("conf.ini", b"[server]\nport = 8080\ndebug = false\n")
        self.write("gone.txt", b"old\n")
        with open(os.path.join(self.tmp, "begin-summary.txt"), "wb") as f:
            self.assertEqual(subprocess.run(
                [BIN, "begin", "--workdir", self.out, "--root", self.root, "--bytes"],
                stdout=f).returncode, 0)
        self.write("conf.ini", b"[server]\nport = 9090\ndebug = false\n")
        os.utime(self.p("conf.ini"), (1_700_000_000, 1_700_000_000))
        os.unlink(self.p("gone.txt"))
        self.recipe("run-end")
        out = self.recipe("report-diff").stdout.decode()
        member = self.root.lstrip("/")
        self.assertIn("Z>2023-11-14T22:13:20Z %s/conf.ini\ndiff --git a/%s/conf.ini b/%s/conf.ini\n"
                      "index " % (self.root, member, member), out)
        self.assertIn(" 100644\n--- a/%s/conf.ini\n+++ b/%s/conf.ini\n"
                      "@@ -1,3 +1,3 @@\n [server]\n-port = 8080\n+port = 9090\n debug = false\n"
                      % (member, member), out)
        self.assertIn("D f - %s/gone.txt\ndiff --git a/%s/gone.txt b/%s/gone.txt\n"
                      "deleted file mode 100644\n" % (self.root, member, member), out)
        self.assertIn("\n--- a/%s/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-old\n" % member, out)
        self.assertEqual(self.recipe("report-stat").stdout.decode(),
                         " conf.ini | 2 +-\n gone.txt | 1 -\n"
                         " 2 files changed, 1 insertion(+), 2 deletions(-)\n")
        # The patch recipe on a copy of the begin tree gives the end tree.
        copy = os.path.join(self.tmp, "copy")
        os.makedirs(os.path.join(copy, member))
        with open(os.path.join(copy, member, "conf.ini"), "wb") as f:
            f.write(b"[server]\nport = 8080\ndebug = false\n")
        with open(os.path.join(copy, member, "gone.txt"), "wb") as f:
            f.write(b"old\n")
        self.recipe("report-patch", COPY=copy)
        self.assertEqual(sorted(os.listdir(os.path.join(copy, member))), ["conf.ini"])
        with open(os.path.join(copy, member, "conf.ini"), "rb") as f:
            self.assertEqual(f.read(), b"[server]\nport = 9090\ndebug = false\n")

    def test_report_lists_and_page(self):
        s = self.scenario()
        listed = self.recipe("report-names").stdout.decode(errors="replace").splitlines()
        self.assertEqual(len(listed), s["stats"]["added"] + s["stats"]["modified"])
        self.assertTrue(any(l.endswith(self.p("a&b <c>.txt")) for l in listed), listed)
        self.recipe("report-html")
        with open(os.path.join(self.tmp, "changes.html"), "rb") as f:
            page = f.read()
        self.assertTrue(page.startswith(b"<!DOCTYPE html>"))
        self.assertIn(b"Content-Security-Policy", page)
        self.assertNotIn(b"a&b <c>", page)  # escaped in the page's data

    def test_verdict_denies_what_no_rule_allows(self):
        self.scenario()
        plain = self.recipe("report").stdout.splitlines()
        r = self.recipe("report-verdict")
        with open(os.path.join(self.tmp, "verdict.txt"), "rb") as f:
            lines = f.read().splitlines()
        # Nothing here is under var/lib/dpkg: every change is a violation,
        # the default's, and the recipe prints them all.
        self.assertEqual(sorted(ln.split(b" ", 1)[1] for ln in lines), sorted(plain))
        self.assertTrue(all(ln.startswith(b"deny@default ") for ln in lines), lines)
        self.assertEqual(r.stdout.splitlines(), lines)

    def test_deleted_matches_the_summary(self):
        s = self.scenario()
        want = sorted(self.p(x) for x in ["gone.txt", "olddir", "olddir/inner"])
        self.assertEqual(self.lines("deleted"), want)
        self.assertEqual(s["stats"]["deleted"], len(want))

    def test_digest_takes_part_only_with_hash_on_both_phases(self):
        f = self.p("f")
        stamp = 1_700_000_000_500_000_000
        cases = [
            (["--hash"], ["--hash"], ["modified\t" + f]),
            (["--hash"], [], []),
            ([], ["--hash"], []),
        ]
        for i, (begin_flags, end_flags, want) in enumerate(cases):
            with self.subTest(begin=begin_flags, end=end_flags):
                self.out = os.path.join(self.tmp, "out%d" % i)
                self.write("f", b"aaaa")
                os.utime(f, ns=(stamp, stamp))
                self.begin(*begin_flags)
                self.write("f", b"bbbb")  # same size, same time
                os.utime(f, ns=(stamp, stamp))
                s = self.end(*end_flags).summary()
                self.assertEqual(self.lines("added-modified"), want)
                self.assertEqual(s["stats"]["modified"], len(want))

    def test_extract_delta_restores_the_changed_files(self):
        self.scenario()
        self.recipe("extract-delta")
        restore = os.path.join(self.tmp, "restore").encode()
        got = {}
        for d, dirs, files in os.walk(restore):
            for n in dirs + files:
                full = os.path.join(d, n)
                if os.path.islink(full) or not os.path.isdir(full):
                    got[full[len(restore):]] = full
        archived = ["grow.txt", "touch.txt", "a&b <c>.txt", "link", "new/file", "owned"]
        want = {os.fsencode(self.p(x)) for x in archived} | {self.root.encode() + b"/caf\xe9"}
        self.assertEqual(set(got), want)
        for orig, restored in got.items():
            if os.path.islink(orig):
                self.assertEqual(os.readlink(restored), os.readlink(orig))
                continue
            with open(orig, "rb") as a, open(restored, "rb") as b:
                self.assertEqual(b.read(), a.read(), orig)
            st = os.stat(restored)
            self.assertEqual(st.st_mode & 0o7777, os.stat(orig).st_mode & 0o7777, orig)
        if os.geteuid() == 0:
            st = os.stat(got[os.fsencode(self.p("owned"))])
            self.assertEqual((st.st_uid, st.st_gid), (4321, 4322))

    def test_check_digests_accepts_the_files_and_catches_a_change(self):
        self.scenario()
        r = self.recipe("check-digests")
        self.assertEqual(sorted(r.stdout.decode().splitlines()),
                         ["end-delta.tar.gz: OK", "end-manifest.jsonl.gz: OK"])
        with open(os.path.join(self.out, "end-delta.tar.gz"), "ab") as f:
            f.write(b"\0")
        r = self.recipe("check-digests", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("end-delta.tar.gz: FAILED", r.stdout.decode())

    def test_checked_report_refuses_files_of_another_run(self):
        self.scenario()
        r = self.recipe("report-checked")
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.stdout, self.recipe("report").stdout)
        # A second begin into the same directory: its manifest is no file of
        # the saved runs.
        self.begin()
        r = self.recipe("report-checked", check=False)
        bm = os.path.join(self.out, "begin-manifest.jsonl.gz")
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        self.assertTrue(r.stderr.decode().startswith(
            "vexal-korvane-report: begin manifest %s does not match the summary of its run "
            "(summary begin-summary.txt line 1): it is " % bm), r.stderr)

    def test_sqlite_answers_which_runs_wrote_under_a_directory(self):
        """Three runs kept as runs/ID; the answer computed here from what
        each run changed."""
        runs = os.path.join(self.tmp, "runs")
        etc = self.p("etc")
        self.write("etc/sub/b", b"b")
        self.write("etc/old", b"old")
        self.write("var/log", b"")
        plans = {
            # run: (changes, want: paths under etc added or modified, their bytes)
            "r1": (lambda: (self.write("etc/a", b"12345"), self.write("etc/sub/b", b"7777777")),
                   (2, 12)),
            "r2": (lambda: self.write("var/x", b"xx"), None),
            "r3": (lambda: (os.mkdir(self.p("etc/new")), self.write("etc/new/c", b"333"),
                            os.unlink(self.p("etc/old")), self.write("etcetera/z", b"zz")),
                   (2, 3)),
        }
        want = ""
        for run_id, (change, answer) in plans.items():
            self.out = os.path.join(runs, run_id)
            self.begin()
            change()
            self.end()
            if answer:
                want += "%s|%d|%d\n" % (run_id, *answer)
        r = self.recipe("sqlite-runs", UNDER=etc)
        self.assertEqual((r.stdout.decode(), r.stderr), (want, b""))
        # A name that SQL would have to quote, and nothing under it.
        r = self.recipe("sqlite-runs", UNDER=self.p("it's"))
        self.assertEqual((r.stdout, r.stderr), (b"", b""))

    def test_recipes_find_a_file_moved_into_etc(self):
        """With digests a move reads as a rename; the recipes as printed still
        name its new path as written, and the path and byte counts agree."""
        etc = self.p("etc")
        self.write("etc/keep", b"k")
        self.write("home/att/stage/app.conf", b"listen = 8080\n")
        self.out = os.path.join(self.tmp, "runs", "r1")
        self.begin("--hash")
        os.makedirs(self.p("etc/app.d"))
        os.rename(self.p("home/att/stage/app.conf"), self.p("etc/app.d/app.conf"))
        self.end("--hash")
        moved = self.p("etc/app.d/app.conf")
        text = self.recipe("report").stdout.decode()
        self.assertIn("R f - %s -> %s\n" % (self.p("home/att/stage/app.conf"), moved), text)
        names = self.recipe("report-names").stdout.decode().splitlines()
        self.assertEqual([l.split()[-1] for l in names], [self.p("etc/app.d"), moved])
        self.assertEqual(self.lines("report-json"),
                         ["added\t" + self.p("etc/app.d"), "renamed\t" + moved])
        r = self.recipe("sqlite-runs", UNDER=etc)
        self.assertEqual((r.stdout.decode(), r.stderr),
                         ("r1|2|%d\n" % os.path.getsize(moved), b""))

    def test_check_begin_manifest_catches_a_replaced_manifest(self):
        self.scenario()
        r = self.recipe("check-begin-manifest")
        self.assertEqual(r.stdout.decode(), "begin-manifest.jsonl.gz: OK\n")
        with open(os.path.join(self.out, "begin-manifest.jsonl.gz"), "r+b") as f:
            f.seek(12)
            f.write(b"\xff")
        r = self.recipe("check-begin-manifest", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("begin-manifest.jsonl.gz: FAILED", r.stdout.decode())

    def test_finished_checks_tell_a_stop_from_a_budget(self):
        self.scenario()
        for phase in ("begin", "end"):
            self.recipe("check-%s-finished" % phase)
        # A begin stopped by the entry guard, and an end that only left
        # files out of its archive for the budget.
        self.write("big.bin", os.urandom(40000))
        r = run("begin", "--workdir", self.out, "--root", self.root, "--max-files", "3")
        with open(os.path.join(self.tmp, "begin-summary.txt"), "wb") as f:
            f.write(r.out)
        r = self.recipe("check-begin-finished", check=False)
        self.assertEqual((r.returncode, r.stderr),
                         (1, b"the begin run stopped early: run begin again with more room\n"))
        self.recipe("run-begin")
        self.write("big.bin", os.urandom(40000))
        r = run("end", "--workdir", self.out, "--root", self.root, "--begin-manifest",
                os.path.join(self.out, "begin-manifest.jsonl.gz"), "--max-delta-bytes", "10")
        self.assertTrue(r.summary()["truncated"])
        with open(os.path.join(self.tmp, "end-summary.txt"), "wb") as f:
            f.write(r.out)
        self.recipe("check-end-finished")
        r = run("end", "--workdir", self.out, "--root", self.root, "--begin-manifest",
                os.path.join(self.out, "begin-manifest.jsonl.gz"), "--max-files", "3")
        with open(os.path.join(self.tmp, "end-summary.txt"), "wb") as f:
            f.write(r.out)
        r = self.recipe("check-end-finished", check=False)
        self.assertEqual((r.returncode, r.stderr),
                         (1, b"the end run stopped early: what it did not reach reads as deleted\n"))


if __name__ == "__main__":
    unittest.main()
