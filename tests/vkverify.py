"""Independent checks of what a run wrote against the tree it scanned: a
snapshot of the tree taken through directory descriptors (so paths longer
than PATH_MAX work), the manifest record each path must have, the archive
members a phase must write, and full read-backs with tarfile and GNU tar."""
import hashlib
import os
import stat
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(__file__))
from vkharness import BIN, raw_path, read_manifest, sha256_file  # noqa: E402

# Sanitizer builds are several times slower; their runs get more time.
SLOW = "asan" in BIN or bool(os.environ.get("VK_SLOW"))
TIMEOUT = 900 if SLOW else 120


def _cont(lo, hi):
    return lambda x: lo <= x <= hi


def decode_path(b):
    """The text a manifest carries for raw bytes: well-formed UTF-8 as it is,
    every byte that is not part of it as U+FFFD, one per byte."""
    try:
        return b.decode("utf-8")  # Python's strict decoder is RFC 3629's
    except UnicodeDecodeError:
        pass
    out = []
    i, n = 0, len(b)
    while i < n:
        c = b[i]
        need, first = 0, None
        if c < 0x80:
            out.append(chr(c))
            i += 1
            continue
        if 0xC2 <= c <= 0xDF:
            need, first = 1, _cont(0x80, 0xBF)
        elif 0xE0 <= c <= 0xEF:
            need = 2
            first = _cont(0xA0, 0xBF) if c == 0xE0 else _cont(0x80, 0x9F) if c == 0xED \
                else _cont(0x80, 0xBF)
        elif 0xF0 <= c <= 0xF4:
            need = 3
            first = _cont(0x90, 0xBF) if c == 0xF0 else _cont(0x80, 0x8F) if c == 0xF4 \
                else _cont(0x80, 0xBF)
        seq = b[i + 1:i + 1 + need]
        if need and len(seq) == need and first(seq[0]) and all(0x80 <= x <= 0xBF for x in seq[1:]):
            out.append(b[i:i + 1 + need].decode())
            i += 1 + need
        else:
            out.append("\ufffd")
            i += 1
    return "".join(out)


def well_formed(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


class Node:
    """One path of a snapshot: its lstat result, link target, content digest."""

    def __init__(self, st, link=None, digest=None):
        self.st = st
        self.link = link
        self.digest = digest


def _digest_at(dfd, name):
    h = hashlib.sha256()
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dfd)
    try:
        while True:
            b = os.read(fd, 1 << 20)
            if not b:
                break
            h.update(b)
    finally:
        os.close(fd)
    return h.hexdigest()


def snapshot(root, digests=True):
    """{raw path: Node} for root and everything beneath it."""
    root = os.fsencode(root)
    snap = {root: Node(os.lstat(root))}
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20000))

    def walk(dfd, prefix):
        for name in os.listdir(dfd):
            nb = os.fsencode(name)
            st = os.stat(nb, dir_fd=dfd, follow_symlinks=False)
            p = prefix + b"/" + nb
            node = snap[p] = Node(st)
            if stat.S_ISLNK(st.st_mode):
                node.link = os.readlink(nb, dir_fd=dfd)
            elif stat.S_ISREG(st.st_mode) and digests:
                node.digest = _digest_at(dfd, nb)
            elif stat.S_ISDIR(st.st_mode):
                fd = os.open(nb, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dfd)
                try:
                    walk(fd, p)
                finally:
                    os.close(fd)

    try:
        if stat.S_ISDIR(snap[root].st.st_mode):
            fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
            try:
                walk(fd, root)
            finally:
                os.close(fd)
    finally:
        sys.setrecursionlimit(limit)
    return snap


def walk_order(paths):
    """Pre-order with each directory's names in byte order."""
    return sorted(paths, key=lambda p: p.split(b"/"))


def type_letter(m):
    return ("f" if stat.S_ISREG(m) else "d" if stat.S_ISDIR(m) else "l" if stat.S_ISLNK(m)
            else "s" if stat.S_ISSOCK(m) else "p" if stat.S_ISFIFO(m)
            else "b" if stat.S_ISBLK(m) or stat.S_ISCHR(m) else "?")


def expected_record(path, node, hashing):
    st = node.st
    t = type_letter(st.st_mode)
    bits = {"f": 0o100000, "d": 0o40000, "l": 0o120000}.get(t, 0)
    rec = {"p": decode_path(path), "t": t, "u": st.st_uid, "g": st.st_gid,
           "mode": "%06o" % (bits | (st.st_mode & 0o777))}
    if not well_formed(path):
        import base64
        rec["pb"] = base64.b64encode(path).decode()
    if t == "f" and st.st_size:
        rec["s"] = st.st_size
    mt = float(st.st_mtime_ns) / 1e9
    if mt:
        rec["m"] = mt
    if st.st_mode & 0o7000:
        rec["ms"] = "%04o" % (st.st_mode & 0o7000)
    if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
        rec["rd"] = "%s%d:%d" % ("c" if stat.S_ISCHR(st.st_mode) else "b",
                                 os.major(st.st_rdev), os.minor(st.st_rdev))
    if t == "l" and node.link:
        rec["lt"] = decode_path(node.link)
    if t == "f" and hashing:
        rec["h"] = node.digest
    return rec


def check_manifest(tc, path, snap, hashing, partial=False):
    """The manifest at path holds one record per snapshot path, in walk
    order (a prefix of it when partial), each equal to what lstat, readlink
    and the content say. Returns the records."""
    recs = read_manifest(path)
    paths = [raw_path(r) for r in recs]
    want = walk_order(snap)
    if partial:
        want = want[:len(paths)]
    tc.assertEqual(len(paths), len(want))
    for i, (got, exp) in enumerate(zip(paths, want)):
        if got != exp:
            tc.fail("manifest line %d: %r, want %r" % (i + 1, got, exp))
    for r, p in zip(recs, paths):
        tc.assertEqual(r, expected_record(p, snap[p], hashing), p)
    return recs


def changed(b, e):
    """Whether an end record differs from its begin record."""
    if b["t"] != e["t"]:
        return True
    if e["t"] == "f":
        if b.get("s", 0) != e.get("s", 0) or b.get("m", 0) != e.get("m", 0):
            return True
        return bool(b.get("h") and e.get("h") and b["h"] != e["h"])
    if e["t"] == "l":
        # Targets are compared as the manifest text carries them, with
        # ill-formed bytes replaced on both sides.
        return b.get("lt", "") != decode_path(e["_raw_lt"])
    return False


def classify(begin_recs, end_recs, snap):
    """(added, modified, deleted, paths to archive in walk order)."""
    before = {raw_path(r): r for r in begin_recs}
    added = modified = 0
    archive = []
    seen = set()
    for r in end_recs:
        p = raw_path(r)
        seen.add(p)
        r = dict(r)
        r["_raw_lt"] = snap[p].link or b""
        if p not in before:
            added += 1
        elif changed(before[p], r):
            modified += 1
        else:
            continue
        if r["t"] in ("f", "l"):
            archive.append(p)
    return added, modified, len(set(before) - seen), archive


def _read_at(path):
    """Content of a file whose path may exceed PATH_MAX."""
    parts = path.split(b"/")
    fd = os.open(b"/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts[1:-1]:
            nfd = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = nfd
        ffd = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
    finally:
        os.close(fd)
    with os.fdopen(ffd, "rb") as f:
        return f.read()


def check_archive(tc, path, want, snap, content=True):
    """The archive at path holds exactly the absolute paths `want`, in order,
    each with its recorded size and content (or link target); tarfile reads
    it to the end and GNU tar lists the same number of members."""
    with tarfile.open(path, "r:gz") as tf:
        members = tf.getmembers()
        names = [os.fsencode(m.name) for m in members]
        tc.assertEqual(names, [p[1:] for p in want])
        for m, p in zip(members, want):
            node = snap[p]
            if stat.S_ISLNK(node.st.st_mode):
                tc.assertTrue(m.issym(), p)
                tc.assertEqual(os.fsencode(m.linkname), node.link, p)
                continue
            tc.assertTrue(m.isreg(), p)
            tc.assertEqual(m.size, node.st.st_size, p)
            data = tf.extractfile(m).read()
            tc.assertEqual(len(data), m.size, p)
            if content and m.size:
                if node.digest is not None:
                    tc.assertEqual(hashlib.sha256(data).hexdigest(), node.digest, p)
                else:
                    tc.assertEqual(data, _read_at(p), p)
    listing = subprocess.run(["tar", "-tzf", path], capture_output=True, timeout=TIMEOUT)
    tc.assertEqual(listing.returncode, 0, listing.stderr)
    tc.assertEqual(listing.stdout.count(b"\n"), len(want))


def check_outputs(tc, out, summary):
    """Every listed output file matches its digest and size and starts with
    the fixed gzip header."""
    for name, f in summary["files"].items():
        p = os.path.join(out, name)
        tc.assertEqual(os.path.getsize(p), f["size_bytes"], name)
        tc.assertEqual(sha256_file(p), f["sha256"], name)
        with open(p, "rb") as fh:
            tc.assertEqual(fh.read(10), bytes.fromhex("1f8b08000000000000ff"), name)
