# ctest-labels: large
# ctest-cost: 50
"""Memory the activity would make the tool spend: a begin manifest of a few
records with huge texts, which end loads in fixed memory, and both phases
under address-space limits from the smallest at which the binary starts to
one where both succeed, where no run may abort: each ends with a summary or
one failure line."""
import json
import os
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, SANITIZED, TAG  # noqa: E402
from vkhostile import BOUND, BeginManifestCase, PlantedTreeCase  # noqa: E402


class HostileBeginManifest(BeginManifestCase):
    """A begin manifest written by the activity: a few records with huge
    texts. The end run keeps to fixed memory."""

    def test_huge_link_targets_take_no_memory(self):
        # 600 records with link targets of 4 MiB (each line just fits the
        # line reader): 2.4 GB of text in a file of a few MB.
        target = b"t" * ((4 << 20) - 64)
        pieces = []
        for i in range(600):
            pieces += [b'{"p":"/gone/%d","t":"l","lt":"' % i, target, b'"}\n']
        self.assertGreater(self.write_gzip(pieces), 2400 * 10**6)
        self.assertLess(os.path.getsize(self.manifest), 10 * 2**20)

        code, out, err, peak_kib, _ = self.end()
        self.assertEqual((code, err), (0, b""))
        self.assertTrue(out.startswith(TAG), out)
        st = json.loads(out[len(TAG):])["stats"]
        self.assertEqual((st["begin_entries"], st["deleted"], st["added"]), (600, 600, 1))
        if not SANITIZED:
            self.assertLess(peak_kib, 64 * 1024)


class OutOfMemory(PlantedTreeCase):
    """Runs under address-space limits from the smallest at which the binary
    starts up to one where both phases succeed: each ends with status 0 and a
    summary, or status 1 and one failure line, never by a signal."""

    GRAIN = 4096

    def setUp(self):
        super().setUp()
        self.phases = [
            ["begin", "--workdir", self.out, "--root", self.root, "--hash", "--bytes"],
            ["end", "--workdir", self.out, "--root", self.root, "--hash",
             "--begin-manifest", self.baseline],
        ]

    @staticmethod
    def limited(limit, args):
        def cap():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return subprocess.run([BIN, *args], capture_output=True, preexec_fn=cap,
                              timeout=BOUND)

    def starts(self, limit):
        """The dynamic loader got the binary to main: the usage failure, or
        running out of memory, is reported in the tool's own words."""
        p = self.limited(limit, [])
        return p.returncode == 1 and p.stderr.startswith(b"vexal-korvane: ")

    def succeeds(self, limit):
        return all(self.limited(limit, a).returncode == 0 for a in self.phases)

    def smallest(self, lo, hi, pred):
        """The smallest multiple of GRAIN in (lo, hi] for which pred holds,
        given that it fails at lo and holds at hi."""
        while hi - lo > self.GRAIN:
            mid = (lo + hi) // 2 // self.GRAIN * self.GRAIN
            if mid <= lo:
                mid = lo + self.GRAIN
            if pred(mid):
                hi = mid
            else:
                lo = mid
        return hi

    def test_address_space_sweep(self):
        if SANITIZED:
            self.skipTest("AddressSanitizer reserves far more address space than any limit here")
        floor, ceiling = 1 << 20, 1 << 30
        self.assertFalse(self.starts(floor))
        self.assertTrue(self.succeeds(ceiling))
        lo = self.smallest(floor, ceiling, self.starts)
        hi = self.smallest(lo - self.GRAIN, ceiling, self.succeeds)
        # About 150 limits, the last one a little past the first success.
        top = hi + 64 * self.GRAIN
        step = max(self.GRAIN, (top - lo) // 150 // self.GRAIN * self.GRAIN)
        codes = {0: 0, 1: 0}
        for limit in range(lo, top + 1, step):
            for args in self.phases:
                p = self.limited(limit, args)
                what = "%s under %d bytes: status %d, stderr %r" % (
                    args[0], limit, p.returncode, p.stderr)
                self.assertIn(p.returncode, (0, 1), what)
                codes[p.returncode] += 1
                if p.returncode == 0:
                    self.assertTrue(p.stdout.startswith(TAG), what)
                    self.assertEqual(p.stderr, b"", what)
                else:
                    self.assertEqual(p.stdout, b"", what)
                    self.assertTrue(p.stderr.startswith(b"vexal-korvane: "), what)
                    self.assertTrue(p.stderr.endswith(b"\n"), what)
                    self.assertEqual(p.stderr.count(b"\n"), 1, what)
        # The sweep crossed from failing runs to succeeding ones.
        self.assertGreater(codes[1], 0)
        self.assertGreater(codes[0], 0)


if __name__ == "__main__":
    unittest.main()
