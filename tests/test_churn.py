# ctest-cost: 15
"""A few begin/end runs while another process keeps changing the tree; the
long mode is `python3 tests/churn.py --runs 50`."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import churn  # noqa: E402
from vkverify import SLOW  # noqa: E402


class Churn(unittest.TestCase):
    def test_runs_under_churn(self):
        failures = churn.run_churn(runs=4, timeout=600 if SLOW else 60, seed=7,
                                   log=lambda s: print(s, file=sys.stderr))
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
