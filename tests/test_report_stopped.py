"""A run stopped early (here by --max-files) against the report: with the
runs' summary lines the paths past the stopped run's last manifest path are
not reached, in every format; without them the report lists them as the
manifests give them. The expectation is built here from the manifests, read
with Python's gzip and json, and the summary lines, read with json."""
import base64
import json
import os
import subprocess
import unittest

import vkharness
from vkharness import TreeCase, raw_path, read_manifest

REPORT = os.path.abspath(os.environ.get("VK_REPORT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "vexal-korvane-report"))


def report(*args):
    return subprocess.run([REPORT, *args], capture_output=True, timeout=120)


def on_terminal(*args):
    """Standard output of the report run on a pseudo-terminal."""
    return vkharness.run_on_terminal(REPORT, *args)[0]


def walk_key(raw):
    # Pre-order, names in byte order: "/" sorts before every other byte.
    return raw.replace(b"/", b"\x00")


def added_deleted(begin, end):
    b = {raw_path(r): r for r in begin}
    e = {raw_path(r): r for r in end}
    added = {p: r["t"] for p, r in e.items() if p not in b}
    deleted = {p: r["t"] for p, r in b.items() if p not in e}
    return added, deleted


class StoppedRuns(TreeCase):
    BEFORE = ["a/f1", "a/f2", "a/f3", "a/f4", "a/f5", "b/g1", "b/g2", "b/g3", "c/h1"]

    def setUp(self):
        super().setUp()
        for rel in self.BEFORE:
            self.write(rel, rel.encode() + b"\n")
        self.begin_m = os.path.join(self.out, "begin-manifest.jsonl.gz")
        self.end_m = os.path.join(self.out, "end-manifest.jsonl.gz")
        self.summary = os.path.join(self.tmp, "summary.txt")

    def activity(self):
        os.remove(os.path.join(self.root, "a/f2"))
        os.remove(os.path.join(self.root, "b/g3"))
        self.write("a/e0", b"new early\n")
        self.write("b/new", b"new late\n")
        with open(os.path.join(self.root, "a/f1"), "ab") as f:
            f.write(b"more\n")

    def runs(self, stopped):
        """begin, the activity, end; `stopped` phase gets --max-files 5."""
        lines = []
        r = self.begin(*(["--max-files", "5"] if stopped == "begin" else []))
        lines.append(r.out)
        self.activity()
        os.utime(os.path.join(self.root, "a/f1"), (1, 1))
        r = self.end(*(["--max-files", "5"] if stopped == "end" else []))
        lines.append(r.out)
        with open(self.summary, "wb") as f:
            f.write(b"".join(lines))
        summaries = [json.loads(l.split(b" ", 1)[1]) for l in lines]
        return summaries

    def expect(self, stopped, summaries):
        begin, end = read_manifest(self.begin_m), read_manifest(self.end_m)
        added, deleted = added_deleted(begin, end)
        stop_side = begin if stopped == "begin" else end
        line = summaries[0 if stopped == "begin" else 1]
        # The guard: truncated, no note, no archive member dropped, one entry
        # more than the manifest's lines.
        self.assertTrue(line["truncated"])
        self.assertEqual(line["stats"]["entries"], len(stop_side) + 1)
        last = max((raw_path(r) for r in stop_side), key=walk_key)
        pool = added if stopped == "begin" else deleted
        past = {p: t for p, t in pool.items() if walk_key(p) > walk_key(last)}
        for p in past:
            pool.pop(p)
        return added, deleted, past, last

    def check_stopped(self, stopped):
        summaries = self.runs(stopped)
        added, deleted, past, last = self.expect(stopped, summaries)
        self.assertTrue(past)
        self.assertTrue(added or deleted)
        sentence = ("the %s run stopped early after %s: %d paths past it not reached" %
                    (stopped, last.decode(), len(past)))
        note = b"vexal-korvane-report: note: " + sentence.encode() + b"\n"
        pair = ["--summary", self.summary, self.begin_m, self.end_m]

        def lines(out):
            return sorted(out.decode().splitlines())

        want = sorted(["A %s - %s" % (t, p.decode()) for p, t in added.items()] +
                      ["D %s - %s" % (t, p.decode()) for p, t in deleted.items()] +
                      ["N %s stopped=%s %s" % (t, stopped, p.decode()) for p, t in past.items()])
        r = report("--no-renames", *pair)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, note)
        got = [l for l in lines(r.stdout) if l[0] in "ADN"]
        self.assertEqual(got, want)

        # On a terminal: the counts, then the stop, as a header.
        head = on_terminal(*pair).split(b"\n")[:2]
        self.assertEqual(head[1], sentence.encode())
        self.assertTrue(head[0].startswith(b"added %d, " % len(added)), head[0])

        # --filter N, --name-only and -z: the paths past the stop alone.
        names = sorted(p.decode() for p in past)
        r = report("--filter", "N", "--name-only", *pair)
        self.assertEqual((r.returncode, lines(r.stdout)), (1, names))
        r = report("--filter", "N", "--name-only", "-z", *pair)
        self.assertEqual(sorted(r.stdout.split(b"\0")[:-1]), sorted(past))
        r = report("--filter", "AD", "--name-only", *pair)
        self.assertFalse(set(lines(r.stdout)) & set(names))

        # JSON: "not_reached" with the run and its last path.
        r = report("--format", "json", "--no-renames", *pair)
        self.assertEqual(r.returncode, 1)
        recs = [json.loads(l) for l in r.stdout.splitlines()]
        nr = [x for x in recs if x["change"] == "not_reached"]
        self.assertEqual(sorted(x["p"] for x in nr), names)
        for x in nr:
            self.assertEqual((x["stopped"], x["after"]), (stopped, last.decode()))
        ad = {x["p"].encode() for x in recs if x["change"] in ("added", "deleted")}
        self.assertEqual(ad, set(added) | set(deleted))

        # --by-dir: nothing past the stop charged; the stop after the table.
        r = report("--by-dir", "1", *pair)
        self.assertEqual(r.stdout.decode().splitlines()[-1], sentence)
        r = report("--by-dir", "1", "--format", "json", *pair)
        rows = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual(rows[-1], {"stopped": stopped, "after": last.decode(),
                                    "not_reached": len(past)})
        self.assertEqual(sum(x["added"] + x["deleted"] for x in rows[:-1]),
                         len(added) + len(deleted))

        # The page: the count, the sentence and a row per path.
        r = report("--format", "html", *pair)
        self.assertEqual(r.returncode, 1)
        page = r.stdout.decode()
        data = json.loads(page.split('id="vk-data">', 1)[1].split("</script>", 1)[0])
        self.assertEqual(data["counts"]["not_reached"], len(past))
        self.assertEqual(data["stops"], [sentence])
        self.assertEqual(sorted(x["p"] for x in data["rows"] if x["k"] == "N"), names)

        # With rules that allow everything, a path not reached is still a
        # violation, listed first with what gave it; the rest is allowed.
        rules = os.path.join(self.tmp, "all.rules")
        with open(rules, "wb") as f:
            f.write(b"allow **\n")
        r = report("--rules", rules, "--default", "allow", *pair)
        self.assertEqual(r.returncode, 1, r.stderr)
        got = r.stdout.decode().splitlines()
        deny = ["deny@not-reached " + l for l in want if l[0] == "N"]
        self.assertEqual(sorted(got[:len(deny)]), deny)
        self.assertEqual(sorted(l for l in got[len(deny):] if l.split(" ")[1] in "AD"),
                         sorted("allow@%s:1 %s" % (rules, l) for l in want if l[0] != "N"))
        self.assertTrue(all(l.startswith("allow@") for l in got[len(deny):]), got)
        r = report("--rules", rules, "--format", "json", *pair)
        verdicts = {(x["change"], x["verdict"], x["rule"])
                    for x in map(json.loads, r.stdout.splitlines())}
        self.assertEqual({v for v in verdicts if v[0] == "not_reached"},
                         {("not_reached", "deny", "not-reached")})
        self.assertEqual({v[1] for v in verdicts if v[0] != "not_reached"}, {"allow"})
        r = report("--rules", rules, "--filter", "N", "--violations-only", "--name-only", *pair)
        self.assertEqual((r.returncode, lines(r.stdout)), (1, names))

        # Without summaries: as the manifests give them, A or D.
        r = report("--no-renames", self.begin_m, self.end_m)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"")
        letter = "A" if stopped == "begin" else "D"
        got = {l.split(" ", 3)[3] for l in lines(r.stdout) if l[0] == letter}
        self.assertTrue(set(names) <= got)
        self.assertNotIn(b"not_reached", report("--format", "json", self.begin_m,
                                                self.end_m).stdout)

    def test_end_stopped_by_max_files(self):
        self.check_stopped("end")

    def test_begin_stopped_by_max_files(self):
        self.check_stopped("begin")

    def test_begin_stopped_by_the_deadline(self):
        # A deadline already past stops the walk at the first entry at which
        # the clock is read, well inside a tree of 4200 entries. (An end run
        # would stop already while loading the begin manifest.)
        for i in range(4200):
            self.write("d/%04d" % i)
        r = self.begin("--max-seconds", "0.000000001")
        line = json.loads(r.out.split(b" ", 1)[1])
        n = line["stats"]["entries"]
        self.assertLess(n, 4200)
        self.assertEqual(line["errors"][-1], "scan hit --max-seconds deadline after %d "
                         "entries; manifest is partial" % n)
        lines = r.out + self.end().out
        with open(self.summary, "wb") as f:
            f.write(lines)
        begin, end = read_manifest(self.begin_m), read_manifest(self.end_m)
        self.assertEqual(len(begin), n - 1)
        last = max((raw_path(x) for x in begin), key=walk_key)
        added, _ = added_deleted(begin, end)
        r = report("--format", "json", "--summary", self.summary, self.begin_m, self.end_m)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "vexal-korvane-report: note: the begin run stopped "
                         "early after %s: %d paths past it not reached\n" % (last.decode(), len(added)))
        recs = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual({x["change"] for x in recs}, {"not_reached"})
        self.assertEqual({x["p"].encode() for x in recs}, set(added))

    def test_budget_that_only_dropped_members_is_not_a_stop(self):
        # Each phase's archive budget: truncated, members dropped, every path
        # looked at.
        for phase in ("begin", "end"):
            with self.subTest(phase=phase):
                subprocess.run(["rm", "-rf", "--", self.out])
                first = self.begin("--bytes", *(["--max-begin-bytes", "10"]
                                               if phase == "begin" else [])).out
                for rel in ("a/f3", "b/g1"):
                    self.write(rel, os.urandom(50000))
                r = self.end(*(["--max-delta-bytes", "10"] if phase == "end" else []))
                line = json.loads((first if phase == "begin" else r.out).split(b" ", 1)[1])
                self.assertTrue(line["truncated"])
                self.assertGreater(line["dropped_count"], 0)
                self.assertNotIn("errors", [k for k, v in line.items() if v])
                with open(self.summary, "wb") as f:
                    f.write(first + r.out)
                r = report("--format", "json", "--summary", self.summary, self.begin_m,
                           self.end_m)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, b"")
                recs = [json.loads(l) for l in r.stdout.splitlines()]
                self.assertEqual(sorted((x["change"], x["p"]) for x in recs),
                                 [("modified", os.path.join(self.root, p))
                                  for p in ("a/f3", "b/g1")])

if __name__ == "__main__":
    unittest.main()
