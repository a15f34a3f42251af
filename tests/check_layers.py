#!/usr/bin/env python3
"""Checks that each source file includes only headers of the modules its
module may use.

    check_layers.py SRCDIR

The modules are layered base <- scan <- output <- delta <- driver: a module
uses the ones below it, except that delta does without output. report sits
on delta beside driver and does without output and driver. Tests and fuzz
targets follow the rule of the module they sit in. src/testing holds headers
that support tests: only tests and fuzz targets may include them, and only
those whose modules (their own includes, followed through other testing
headers) the including file's module may use.
Prints one line per offending include and exits 1 when there is any.
"""

import os
import re
import sys

USES = {
    "base": set(),
    "scan": {"base"},
    "output": {"base", "scan"},
    "delta": {"base", "scan"},
    "driver": {"base", "scan", "output", "delta"},
    "report": {"base", "scan", "delta"},
}
TESTING = "testing"

INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*([<"])([^">]+)[">]', re.M)
SOURCE = re.compile(r"\.(cc|h)$")
TEST_CODE = re.compile(r"_(test|fuzz)\.cc$")


def includes(src_dir, path):
    """(line, text, top directory under src or None) of each include."""
    with open(path, "rb") as f:
        text = f.read()
    out = []
    for m in INCLUDE.finditer(text):
        target = m.group(2).decode("utf-8", "replace")
        candidates = [os.path.join(src_dir, target)]
        if m.group(1) == b'"':
            candidates.insert(0, os.path.join(os.path.dirname(path), target))
        top = None
        for c in candidates:
            rel = os.path.relpath(os.path.normpath(c), src_dir)
            first = rel.split(os.sep)[0]
            if (first in USES or first == TESTING) and os.path.exists(c):
                top = (first, rel)
                break
        if top is None:
            # A header that does not exist (yet) still counts by its directory.
            first = os.path.normpath(target).split(os.sep)[0]
            if first in USES or first == TESTING:
                top = (first, os.path.normpath(target))
        line = text.count(b"\n", 0, m.start()) + 1
        out.append((line, target, top))
    return out


def testing_needs(src_dir, rel, seen=None):
    """The modules a testing header uses, through other testing headers too."""
    seen = set() if seen is None else seen
    if rel in seen:
        return set()
    seen.add(rel)
    path = os.path.join(src_dir, rel)
    if not os.path.exists(path):
        return set()
    needs = set()
    for _, _, top in includes(src_dir, path):
        if top is None:
            continue
        if top[0] == TESTING:
            needs |= testing_needs(src_dir, top[1], seen)
        else:
            needs.add(top[0])
    return needs


def check(src_dir):
    problems = []
    for mod in sorted(os.listdir(src_dir)):
        mod_dir = os.path.join(src_dir, mod)
        if not os.path.isdir(mod_dir):
            continue
        if mod not in USES and mod != TESTING:
            problems.append("src/%s: a directory of no known module" % mod)
            continue
        if mod == TESTING:
            continue  # held to the rule where it is included
        allowed = USES[mod] | {mod}
        for dirpath, _, files in os.walk(mod_dir):
            for name in sorted(files):
                if not SOURCE.search(name):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, os.path.dirname(src_dir))
                for line, target, top in includes(src_dir, path):
                    if top is None:
                        continue
                    where = "%s:%d: includes %s" % (rel, line, target)
                    if top[0] != TESTING:
                        if top[0] not in allowed:
                            problems.append("%s, but %s may not use %s" % (where, mod, top[0]))
                        continue
                    if not TEST_CODE.search(name):
                        problems.append("%s, but test support is for tests only" % where)
                        continue
                    for used in sorted(testing_needs(src_dir, top[1]) - allowed):
                        problems.append("%s, which uses %s, but %s may not use %s"
                                        % (where, used, mod, used))
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_layers.py SRCDIR")
    problems = check(os.path.abspath(sys.argv[1]))
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) break the module layers" % len(problems))
        return 1
    print("every include keeps to the module layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
