"""Shared helpers for the end-to-end tests: run the binary, build trees,
read what it wrote with independent readers (gzip, json, tarfile, hashlib)."""
import datetime
import decimal
import gzip
import hashlib
import json
import os
import pty
import subprocess
import tempfile
import unittest

BIN = os.path.abspath(os.environ.get("VK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "vexal-korvane"))

TAG = b"VKRN1 "

# The report on a terminal pages through $PAGER or less: no test starts a
# pager unless it names one itself.
os.environ["VEXAL_KORVANE_PAGER"] = "cat"


def _sanitized_build():
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


# Whether the binary under test is a sanitizer build: slower, keeping freed
# memory in quarantine, reserving far more address space than any limit a
# test sets, and needing /proc for its leak check.
SANITIZED = _sanitized_build()


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def summary(self):
        assert self.out.startswith(TAG), self.out
        assert self.out.endswith(b"\n") and self.out.count(b"\n") == 1, self.out
        return json.loads(self.out[len(TAG):])


def run_on_terminal(binary, *args):
    """Runs binary with args on a pseudo-terminal; returns what it wrote
    there (line feeds as the program wrote them) and its exit status."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(binary, [binary, *args])
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return data.replace(b"\r\n", b"\n"), os.waitstatus_to_exitcode(status)


def run(*args, **kw):
    """Runs the binary with args; returns a Result."""
    kw.setdefault("timeout", 120)
    proc = subprocess.run([BIN, *args], capture_output=True, **kw)
    return Result(proc)


def read_manifest(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\n")
    lines = data.split(b"\n")[:-1] if data else []
    assert all(lines), "empty line in manifest"
    return [json.loads(l) for l in lines]


def raw_path(rec):
    import base64
    if rec.get("pb"):
        return base64.b64decode(rec["pb"])
    return rec["p"].encode()


def reason_keys(reasons):
    """The keys of a text line's reasons field: each token's text before
    its first "=", "+", "-" or "~" ("s=1>3" is "s", "ms+4000" "ms")."""
    keys = set()
    for token in reasons.split(","):
        end = min((i for i in (token.find(c) for c in "=+-~") if i > 0), default=len(token))
        keys.add(token[:end])
    return keys


def iso_time(v):
    """A recorded time (seconds since the epoch, as the manifest holds it) in
    the report's ISO 8601 form: UTC, the digits of its shortest decimal form,
    no fraction for a whole second."""
    d = decimal.Decimal(repr(float(v)))
    whole = int(d.to_integral_value(rounding=decimal.ROUND_FLOOR))
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=whole)
    frac = format(d - whole, "f")
    return t.strftime("%Y-%m-%dT%H:%M:%S") + (frac[1:].rstrip("0") if d != whole else "") + "Z"


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class TreeCase(unittest.TestCase):
    """A test case with a scratch directory holding a tree and an output dir."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vk-e2e-")
        self.root = os.path.join(self.tmp, "root")
        self.out = os.path.join(self.tmp, "out")
        os.mkdir(self.root)

    def tearDown(self):
        # rm removes a tree through directory descriptors, in time linear in
        # its size however deep it is; shutil.rmtree joins the path of every
        # level, which takes seconds for a chain of a few thousand long names.
        subprocess.run(["chmod", "-R", "u+rwx", self.tmp])
        subprocess.run(["rm", "-rf", "--", self.tmp])

    def write(self, rel, data=b"", mode=None):
        p = os.path.join(self.root, rel) if isinstance(rel, str) else os.path.join(
            self.root.encode(), rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def begin(self, *extra, check=True, **kw):
        r = run("begin", "--workdir", self.out, "--root", self.root, *extra, **kw)
        if check:
            self.assertEqual(r.code, 0, r.err)
        return r

    def end(self, *extra, check=True, **kw):
        r = run("end", "--workdir", self.out, "--root", self.root, "--begin-manifest",
                os.path.join(self.out, "begin-manifest.jsonl.gz"), *extra, **kw)
        if check:
            self.assertEqual(r.code, 0, r.err)
        return r

    def check_files(self, summary):
        """Every listed output file matches its digest and size on disk."""
        for name, f in summary["files"].items():
            p = os.path.join(self.out, name)
            self.assertEqual(os.path.getsize(p), f["size_bytes"], name)
            self.assertEqual(sha256_file(p), f["sha256"], name)
            subprocess.run(["gzip", "-t", p], check=True)
            with open(p, "rb") as fh:
                self.assertEqual(fh.read(10), bytes.fromhex("1f8b08000000000000ff"), name)
