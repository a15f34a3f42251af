#!/usr/bin/env python3
"""Checks that each source file includes only headers of the modules its
module may use.

    check_layers.py SRCDIR

The rule is read from SRCDIR/layers.txt, which CMakeLists.txt reads too:
each module's line names the modules it may use, and the lines naming
test-support headers give the module each of them belongs to (base when
not named). Tests and fuzz targets follow the rule of the module they sit
in. src/testing holds headers that support tests: only tests and fuzz
targets may include them, and only those whose module the including file's
module may use. A test-support header itself uses only its module and what
that module may use, and a header named under a module does use it.
Prints one line per offending include and exits 1 when there is any.
"""

import os
import re
import sys

TESTING = "testing"
BASE = "base"
LINE = re.compile(r"^(?:(testing) )?([a-z]+):((?: +[a-z_./]+)*) *$")


def read_layers(path):
    """(uses, testing_layer, problems): each module's allowed modules, each
    named test-support header's module, and what is wrong with the file."""
    uses, testing_layer, problems = {}, {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            m = LINE.match(line)
            where = "%s:%d" % (os.path.basename(path), number)
            if m is None:
                problems.append("%s: cannot read %r" % (where, line))
                continue
            names = m.group(3).split()
            if m.group(1):
                for header in names:
                    testing_layer[header] = m.group(2)
                continue
            mod = m.group(2)
            if mod in uses or mod == TESTING:
                problems.append("%s: module %s named twice" % (where, mod))
            for used in names:
                if used not in uses:
                    problems.append("%s: %s uses %s, which no line above names" % (where, mod, used))
                elif not uses[used] <= set(names):
                    problems.append("%s: %s uses %s but not all that %s uses"
                                    % (where, mod, used, used))
            uses[mod] = set(names)
    if BASE not in uses:
        problems.append("%s: no line for %s" % (os.path.basename(path), BASE))
    for header, mod in testing_layer.items():
        if mod not in uses:
            problems.append("%s: %s is named under %s, which is no module"
                            % (os.path.basename(path), header, mod))
    return uses, testing_layer, problems


INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*([<"])([^">]+)[">]', re.M)
SOURCE = re.compile(r"\.(cc|h)$")
TEST_CODE = re.compile(r"_(test|fuzz)\.cc$")


def includes(src_dir, path, uses):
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
            if (first in uses or first == TESTING) and os.path.exists(c):
                top = (first, rel)
                break
        if top is None:
            # A header that does not exist (yet) still counts by its directory.
            first = os.path.normpath(target).split(os.sep)[0]
            if first in uses or first == TESTING:
                top = (first, os.path.normpath(target))
        line = text.count(b"\n", 0, m.start()) + 1
        out.append((line, target, top))
    return out


def testing_needs(src_dir, rel, uses, seen=None):
    """The modules a testing header uses, through other testing headers too."""
    seen = set() if seen is None else seen
    if rel in seen:
        return set()
    seen.add(rel)
    path = os.path.join(src_dir, rel)
    if not os.path.exists(path):
        return set()
    needs = set()
    for _, _, top in includes(src_dir, path, uses):
        if top is None:
            continue
        if top[0] == TESTING:
            needs |= testing_needs(src_dir, top[1], uses, seen)
        else:
            needs.add(top[0])
    return needs


def header_layer(rel, testing_layer):
    """The module a testing header (path under src) belongs to."""
    return testing_layer.get(os.path.relpath(rel, TESTING), BASE)


def check_testing(src_dir, uses, testing_layer):
    problems = []
    testing_dir = os.path.join(src_dir, TESTING)
    present = set()
    for name in sorted(os.listdir(testing_dir)) if os.path.isdir(testing_dir) else []:
        if not SOURCE.search(name):
            continue
        present.add(name)
        rel = os.path.join(TESTING, name)
        layer = header_layer(rel, testing_layer)
        needs = testing_needs(src_dir, rel, uses)
        for used in sorted(needs - uses[layer] - {layer}):
            problems.append("src/%s uses %s, but it is named under %s, which may not use %s"
                            % (rel, used, layer, used))
        if layer != BASE and layer not in needs:
            problems.append("src/%s is named under %s but does not use it" % (rel, layer))
    for name in sorted(set(testing_layer) - present):
        problems.append("layers.txt names src/%s/%s, which does not exist" % (TESTING, name))
    return problems


def check(src_dir):
    uses, testing_layer, problems = read_layers(os.path.join(src_dir, "layers.txt"))
    if problems:
        return problems
    problems += check_testing(src_dir, uses, testing_layer)
    for mod in sorted(os.listdir(src_dir)):
        mod_dir = os.path.join(src_dir, mod)
        if not os.path.isdir(mod_dir):
            continue
        if mod not in uses and mod != TESTING:
            problems.append("src/%s: a directory of no known module" % mod)
            continue
        if mod == TESTING:
            continue  # held to the rule above and where it is included
        allowed = uses[mod] | {mod}
        for dirpath, _, files in os.walk(mod_dir):
            for name in sorted(files):
                if not SOURCE.search(name):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, os.path.dirname(src_dir))
                for line, target, top in includes(src_dir, path, uses):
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
                    layer = header_layer(top[1], testing_layer)
                    if layer not in allowed:
                        problems.append("%s, which belongs to %s, but %s may not use %s"
                                        % (where, layer, mod, layer))
                        continue
                    for used in sorted(testing_needs(src_dir, top[1], uses) - allowed):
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
