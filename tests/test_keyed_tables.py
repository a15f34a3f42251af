"""The report's hash tables hold names the activity chose: each is keyed by
the SipHash under a random key (keyedMap and keyedSet of base/keyed_map.h),
never by std::hash, whose collisions anyone can compute."""
import os
import re
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
REPORT_SRC = os.path.join(TOP, "src", "report")
PLAIN = re.compile(r"std::unordered_(map|set|multimap|multiset)\b|std::hash\b")


class KeyedTables(unittest.TestCase):
    def test_no_plain_hash_table_in_the_report(self):
        found = []
        for name in sorted(os.listdir(REPORT_SRC)):
            if not name.endswith((".cc", ".h")):
                continue
            with open(os.path.join(REPORT_SRC, name), encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    code = line.split("//", 1)[0]
                    if PLAIN.search(code):
                        found.append(f"{name}:{n}: {line.strip()}")
        self.assertEqual(found, [], "use keyedMap/keyedSet (base/keyed_map.h)")


if __name__ == "__main__":
    unittest.main()
