#!/usr/bin/env python3
"""Runs begin and end over and over while a second process keeps changing
the tree under them: files created, deleted, renamed, truncated, appended
to, swapped for named pipes and symbolic links, whole directories removed.

Every run must exit 0 within the time-out with one parseable summary line;
every output file must match the digest and size the summary gives; every
archive must read back completely, each member as its manifest record
describes it; every error line must name a path under the root.

    python3 tests/churn.py --runs 50
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vkharness  # noqa: E402
from vkharness import raw_path, read_manifest, sha256_file  # noqa: E402

MAX_ENTRIES = 1500  # the mutator deletes more than it creates above this


# ---------------------------------------------------------------- mutator

def _pick_dir(rng, root):
    d = root
    for _ in range(rng.randint(0, 3)):
        try:
            subs = [e.path for e in os.scandir(d) if e.is_dir(follow_symlinks=False)]
        except OSError:
            break
        if not subs:
            break
        d = rng.choice(subs)
    return d


def _pick(rng, root, want=None):
    d = _pick_dir(rng, root)
    try:
        items = [e for e in os.scandir(d)
                 if want is None or (want == "file" and e.is_file(follow_symlinks=False))
                 or (want == "dir" and e.is_dir(follow_symlinks=False))]
    except OSError:
        return None
    return rng.choice(items).path if items else None


def _name(rng):
    return "%s%d" % (rng.choice(["f", "g", "dir", "x-", "a b", "n\u00e9", "z"]),
                     rng.randint(0, 99))


def _content(rng):
    n = rng.choice([0, 1, 100, 4096, 70_000, rng.randint(0, 1 << 20)])
    return os.urandom(n) if rng.random() < 0.5 else bytes([rng.randint(0, 255)]) * n


def _write(path, data, append=False):
    # Never through a link (it may point out of the tree) and never blocking
    # on a named pipe that took the name.
    flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
    fd = os.open(path, flags | (os.O_APPEND if append else os.O_TRUNC), 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def _count(root):
    n = 0
    for _, dirs, files in os.walk(root):
        n += len(dirs) + len(files)
    return n


def mutate(root, seed, ready=None):
    """Changes the tree under root until killed; writes one byte to the file
    object ready, and closes it, once the first change is made."""
    rng = random.Random(seed)
    ops = 0
    total = _count(root)
    while True:
        ops += 1
        if ops % 200 == 0:
            total = _count(root)
        if total > MAX_ENTRIES:
            ops_now = ["rm", "rm", "rmdir"]
        elif total < MAX_ENTRIES // 3:
            ops_now = ["create", "mkdir", "mkdir", "append", "rename", "truncate"]
        else:
            ops_now = ["create", "create", "mkdir", "rm", "rm", "rename", "rename", "truncate",
                       "truncate", "append", "append", "fifo", "symlink", "rmdir", "dir2file",
                       "hardlink", "touch"]
        op = rng.choice(ops_now)
        try:
            if op == "create":
                _write(os.path.join(_pick_dir(rng, root), _name(rng)), _content(rng))
            elif op == "mkdir":
                d = os.path.join(_pick_dir(rng, root), _name(rng))
                os.mkdir(d)
                for _ in range(rng.randint(0, 20)):
                    _write(os.path.join(d, _name(rng)), _content(rng))
            elif op == "rm":
                p = _pick(rng, root)
                if p:
                    if os.path.isdir(p) and not os.path.islink(p):
                        shutil.rmtree(p, ignore_errors=True)
                    else:
                        os.unlink(p)
            elif op == "rename":
                p = _pick(rng, root)
                if p:
                    dest = os.path.join(_pick_dir(rng, root), _name(rng))
                    if not dest.startswith(p + "/"):
                        os.rename(p, dest)
            elif op == "truncate":
                p = _pick(rng, root, "file")
                if p:
                    os.truncate(p, rng.randint(0, max(0, os.lstat(p).st_size // 2)))
            elif op == "append":
                p = _pick(rng, root, "file")
                if p:
                    _write(p, _content(rng), append=True)
            elif op == "fifo":
                p = _pick(rng, root, "file")
                if p:
                    os.unlink(p)
                    os.mkfifo(p)
            elif op == "symlink":
                p = _pick(rng, root, "file")
                if p:
                    target = _pick(rng, root) or "dangling"
                    os.unlink(p)
                    os.symlink(rng.choice([target, os.path.basename(target), "../" + _name(rng)]),
                               p)
            elif op == "rmdir":
                p = _pick(rng, root, "dir")
                if p:
                    shutil.rmtree(p, ignore_errors=True)
            elif op == "dir2file":
                p = _pick(rng, root, "dir")
                if p:
                    shutil.rmtree(p, ignore_errors=True)
                    _write(p, _content(rng))
            elif op == "hardlink":
                p = _pick(rng, root, "file")
                if p:
                    os.link(p, os.path.join(_pick_dir(rng, root), _name(rng)))
            elif op == "touch":
                p = _pick(rng, root, "file")
                if p:
                    os.utime(p, ns=(0, rng.randint(0, 2_000_000_000) * 1_000_000_000))
        except OSError:
            pass
        if ops == 1 and ready is not None:
            ready.write(b"+")
            ready.close()
        # A pace at which a run meets dozens of changes, not thousands.
        time.sleep(0.002)


def seed_tree(root, seed):
    rng = random.Random(seed)
    for d in range(30):
        dp = os.path.join(root, "dir%d" % d)
        os.makedirs(os.path.join(dp, "sub"))
        for f in range(30):
            with open(os.path.join(dp, "sub" if f % 3 == 0 else "", "f%d" % f), "wb") as fh:
                fh.write(_content(rng))
        os.symlink("f1", os.path.join(dp, "link"))
        os.mkfifo(os.path.join(dp, "fifo"))


# ---------------------------------------------------------------- checks

class Failure(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Failure(what)


def under_root(root, line):
    for stage in ("begin-bytes ", "delta "):
        if line.startswith(stage):
            line = line[len(stage):]
            break
    return line.startswith(root + "/") or line.startswith(root + ":")


def check_phase(phase, root, out, proc):
    need(proc.returncode == 0, "%s exited %d: %r" % (phase, proc.returncode, proc.stderr))
    need(proc.stderr == b"", "%s wrote to stderr: %r" % (phase, proc.stderr))
    s = vkharness.Result(proc).summary()
    names = {"begin": ["begin-bytes.tar.gz", "begin-manifest.jsonl.gz"],
             "end": ["end-delta.tar.gz", "end-manifest.jsonl.gz"]}[phase]
    need(list(s["files"]) == names, "files: %r" % list(s["files"]))
    for name, f in s["files"].items():
        p = os.path.join(out, name)
        need(os.path.getsize(p) == f["size_bytes"], "%s: size differs from summary" % name)
        need(sha256_file(p) == f["sha256"], "%s: digest differs from summary" % name)
    errors = s["errors"] or []
    for line in errors:
        need(under_root(root, line), "error line names no path under the root: %r" % line)

    recs = read_manifest(os.path.join(out, names[1]))
    paths = [raw_path(r) for r in recs]
    rb = root.encode()
    need(paths and paths[0] == rb, "manifest does not start with the root")
    need(all(p.startswith(rb + b"/") for p in paths[1:]), "manifest path outside the root")
    keys = [p.split(b"/") for p in paths]
    need(all(a < b for a, b in zip(keys, keys[1:])), "manifest not in walk order")
    need(s["stats"]["entries"] == len(recs), "entries %d, manifest lines %d"
         % (s["stats"]["entries"], len(recs)))
    by_path = dict(zip(paths, recs))

    # The archive reads back to its end; each member is an "f" or "l" record
    # of the manifest, in manifest order, with the recorded size or target.
    members = []
    with tarfile.open(os.path.join(out, names[0]), "r:gz") as tf:
        for m in tf:
            p = b"/" + os.fsencode(m.name)
            r = by_path.get(p)
            need(r is not None, "archive member %r has no manifest record" % p)
            if m.isreg():
                need(r["t"] == "f" and r.get("s", 0) == m.size, "member %r: %r" % (p, r))
                data = tf.extractfile(m).read()
                need(len(data) == m.size, "member %r cut short" % p)
            else:
                need(m.issym() and r["t"] == "l", "member %r type %r: %r" % (p, m.type, r))
                if "lt" in r and "\ufffd" not in r["lt"]:
                    need(m.linkname == r["lt"], "member %r target %r: %r" % (p, m.linkname, r))
            members.append(p)
    order = {p: i for i, p in enumerate(paths)}
    need([order[p] for p in members] == sorted(order[p] for p in members),
         "archive members out of manifest order")
    need(len(set(members)) == len(members), "archive member twice")
    if phase == "begin" and len(errors) < 100:
        # Every file and link is archived, or its failure is recorded.
        failed = {line[len("begin-bytes "):].split(": ")[0].encode() for line in errors
                  if line.startswith("begin-bytes ")}
        missing = [p for p, r in zip(paths, recs)
                   if r["t"] in ("f", "l") and p not in set(members) and p not in failed]
        need(not missing, "neither archived nor recorded: %r" % missing[:5])
    if phase == "end":
        st = s["stats"]
        need(len(members) <= st["added"] + st["modified"], "more members than changes")
    return s


def run_churn(runs, timeout, seed=1, log=print, keep=False, verbose=False):
    """Returns the list of failures (empty when every run passed)."""
    tmp = tempfile.mkdtemp(prefix="vk-churn-")
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    seed_tree(root, seed)
    mutator = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--mutate", root,
                                "--seed", str(seed)], stdout=subprocess.PIPE)
    failures = []
    try:
        # The runs start once the mutator has made its first change.
        if mutator.stdout.read(1) != b"+":
            raise RuntimeError("the mutator ended before its first change")
        for i in range(runs):
            out = os.path.join(tmp, "out%d" % i)
            hashing = ["--hash"] if i % 2 else []
            extra = {"begin": ["--bytes"] + hashing,
                     "end": ["--begin-manifest", os.path.join(out, "begin-manifest.jsonl.gz")]
                     + hashing}
            line = []
            try:
                for phase in ("begin", "end"):
                    t0 = time.monotonic()
                    try:
                        proc = subprocess.run([vkharness.BIN, phase, "--workdir", out, "--root",
                                               root, *extra[phase]],
                                              capture_output=True, timeout=timeout)
                    except subprocess.TimeoutExpired:
                        raise Failure("%s did not end within %d s" % (phase, timeout))
                    s = check_phase(phase, root, out, proc)
                    line.append("%s %d entries %d errors %.1f s" % (
                        phase, s["stats"]["entries"], len(s["errors"] or []),
                        time.monotonic() - t0))
                    if verbose:
                        for e in s["errors"] or []:
                            log("  " + e)
                log("run %d%s: %s" % (i + 1, " --hash" if hashing else "", ", ".join(line)))
                if not keep:
                    shutil.rmtree(out, ignore_errors=True)
            except (Failure, AssertionError, ValueError, OSError, tarfile.TarError) as e:
                failures.append("run %d: %s: %s (outputs kept in %s)"
                                % (i + 1, type(e).__name__, e, out))
                log(failures[-1])
                keep = True
    finally:
        mutator.kill()
        mutator.wait()
        mutator.stdout.close()
        if not keep:
            shutil.rmtree(tmp, ignore_errors=True)
    return failures


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("--timeout", type=float, default=60, help="seconds for one phase")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--verbose", action="store_true", help="print every error line")
    ap.add_argument("--mutate", metavar="ROOT", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.mutate:
        mutate(a.mutate, a.seed, ready=sys.stdout.buffer)
        return 0
    failures = run_churn(a.runs, a.timeout, a.seed, keep=a.keep, verbose=a.verbose)
    print("churn: %d passed, %d failed" % (a.runs - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
