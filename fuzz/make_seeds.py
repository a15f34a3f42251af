#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

Usage: make_seeds.py OUTDIR

Makes OUTDIR/<target>/ for each target, holding small inputs that reach its
main paths and each of its failure cases. Existing seed files are replaced.
"""

import gzip
import os
import shutil
import struct
import sys
import zlib

HASH = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"

# Manifest lines that decode.
GOOD_LINES = [
    b'{"p":"/","t":"d","mode":"040755","u":0,"g":0}',
    b'{"p":"/etc/hosts","t":"f","s":174,"m":1700000000.123456,"mode":"100644","u":0,"g":0,'
    b'"h":"' + HASH.encode() + b'"}',
    b'{"p":"/srv/\xef\xbf\xbdx","pb":"L3Nydi//eA==","t":"f","s":3,"m":1.5,"mode":"100600",'
    b'"u":1000,"g":1000}',
    b'{"p":"/srv/link","t":"l","m":1e-7,"mode":"120777","u":0,"g":0,'
    b'"lt":"../a \\u003cb\\u003e \\u0026 c"}',
    b'{"p":"/dev/null","t":"b","mode":"020666","u":0,"g":0}',
    b'{"p":"/run/s","t":"s","u":0,"g":0}',
    b'{"p":"/run/p","t":"p","u":4294967295,"g":4294967295}',
    b'{"p":"/x","t":"?","u":0,"g":0}',
    b'{"p":"/big","t":"f","s":9223372036854775807,"m":1e+21,"u":0,"g":0}',
    b'{"p":"/neg","t":"f","s":-9223372036854775808,"m":-0,"u":-1,"g":-1}',
    b'{"p":"/tiny","t":"f","s":1,"m":5e-324,"u":0,"g":0}',
    b'{"p":"/huge","t":"f","s":1,"m":1.7976931348623157e308,"u":0,"g":0}',
    b'{"p":"\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u001f\\u00e9\\ud83d\\ude00\\ud800 \\u2028",'
    b'"t":"f","u":0,"g":0}',
    b'{"p":"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f","t":"f","u":0,"g":0}',
    b'{"p":"/bad \xff\xc0\xaf\xed\xa0\x80","t":"f","u":0,"g":0}',
    b'{}',
    b'null',
    b' \t{"P":"/Upper","T":"f","S":5,"Lt":"x","PB":"L1VwcGVy"} \r\n',
    b'{"\xc5\xbf":7,"\xe2\x84\xaaey":1,"t":"f","p":"/fold"}',
    b'{"p":"/dup","p":"/dup2","t":"d","t":"f","s":null,"u":0,"g":0}',
    b'{"p":"/extra","zz":[1,2.5e-3,{"a":[true,false,null]}],"t":"f","u":0,"g":0}',
    b'{"p":"/b64","pb":"L2I2\\r\\nNA==","t":"f","u":0,"g":0}',
    b'{"p":"/badb64","pb":"!!!","t":"f","u":0,"g":0}',
    b'{"p":"","pb":"","t":"","s":0,"m":0,"mode":"","u":0,"g":0,"lt":"","h":""}',
    b'{"p":"/usr/bin/su","t":"f","s":72000,"m":1.5,"mode":"100755","u":0,"g":0,"ms":"4000"}',
    b'{"p":"/dev/null","t":"b","mode":"000666","u":0,"g":0,"rd":"c1:3"}',
    b'{"p":"/leased","t":"f","s":4,"m":2.5,"mode":"100644","u":0,"g":0,"he":1}',
    b'{"p":"/bin/ping","t":"f","s":90000,"m":1.5,"mode":"100755","u":0,"g":0,"i":1234,'
    b'"dv":64769,"bt":1.25,"c":1.75,"xa":"security.capability=cap_net_raw=ep\\n'
    b'system.posix_acl_access=u::rwx,u:1000:r-x,g::r-x,m::r-x,o::r-x"}',
    b'{"p":"/t","t":"f","s":1,"m":1.5,"mode":"100644","u":0,"g":0,"i":7,"dv":64769,"c":1.75,'
    b'"xa":"user.note=x","nl":2,"fl":"ia","rh":"' + b'0' * 64 + b'","rx":1,"xn":"trusted"}',
    b'{"p":"/s","t":"d","u":0,"g":0,"dv":0}',
    b'{"p":"/n","t":"d","u":0,"g":0,"i":null,"I":-1}',
]

# Manifest lines that fail, by syntax or by type.
BAD_LINES = [
    b'',
    b' ',
    b'\r',
    b'{',
    b'{"p":"/cut',
    b'{"p":"/x"} {}',
    b'{"p":"/x",}',
    b'{"p":"a\x01"}',
    b'{"p":"\\x"}',
    b'{"p":"\\u12"}',
    b'[]',
    b'"text"',
    b'42',
    b'{"p":1}',
    b'{"s":"12"}',
    b'{"s":1.5}',
    b'{"s":1e3}',
    b'{"s":9223372036854775808}',
    b'{"u":-9223372036854775809}',
    b'{"m":1e400}',
    b'{"m":"1"}',
    b'{"t":true}',
    b'{"lt":{"a":1}}',
    b'{"g":[1]}',
    b'{"s":01}',
    b'{"s":-}',
    b'{"s":1.}',
    b'{"p":"/x","t":"f"',
    b'[' * 64 + b']' * 64,
    b'{"a":' * 40 + b'1' + b'}' * 40,
    b'nul',
    b'{"p":"\xff"}x',
]

# Argument vectors after the phase word.
ARGVS = [
    [],
    ["--workdir", "/tmp/out"],
    ["-workdir=/tmp/out", "--root=/srv", "--hash", "--bytes"],
    ["--workdir", "w", "--begin-manifest", "-starts-with-dash", "--exclude", " /tmp : :/var/cache/ "],
    ["--hash=true", "--bytes=F", "--hash=0", "--bytes=TRUE"],
    ["--bytes=maybe"],
    ["--hash", "false", "--root", "/ignored"],
    ["--max-files", "0x10"],
    ["--max-files=010"],
    ["--max-files=0o17", "--max-delta-bytes=0b1010", "--max-begin-bytes=-1_000_000"],
    ["--max-files=1e3"],
    ["--max-files=9223372036854775808"],
    ["--max-files=-9223372036854775808"],
    ["--max-files=0x_1F", "--max-files=1__0", "--max-files=_1"],
    ["--max-seconds=0.5"],
    ["-max-seconds", "nan"],
    ["--max-seconds=-Inf", "--max-seconds=infinity"],
    ["--max-seconds=0x1.8p-2"],
    ["--max-seconds=1e309"],
    ["--max-seconds=.5e-3", "--max-seconds=1_0"],
    ["--root="],
    ["--root"],
    ["-h"],
    ["--help=no"],
    ["--", "--hash"],
    ["-", "--hash"],
    ["", "--hash"],
    ["---x"],
    ["-=x"],
    ["--=x"],
    ["--nope"],
    ["--nope=1"],
    ["--workdir=a/../../b//c/./", "--exclude=..:/../x/..:a/b/../../.."],
    ["--max-files=\xff\x07\u2028"],
    ["--wörkdir=x"],
    ["--workdir", "/out", "extra", "--hash"],
]


def gz(data, level=6, mtime=0):
    return gzip.compress(data, compresslevel=level, mtime=mtime)


def gz_header(flags=0, extra=b"", name=b"", comment=b"", hcrc=False):
    """A gzip member header with optional fields."""
    f = flags
    tail = b""
    if extra:
        f |= 0x04
        tail += struct.pack("<H", len(extra)) + extra
    if name:
        f |= 0x08
        tail += name + b"\0"
    if comment:
        f |= 0x10
        tail += comment + b"\0"
    if hcrc:
        f |= 0x02
    head = bytes([0x1F, 0x8B, 8, f, 0, 0, 0, 0, 0, 0xFF]) + tail
    if hcrc:
        head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    return head


def member(data, **header):
    """One gzip member with the chosen header fields."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    return gz_header(**header) + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def manifests():
    lines = b"".join(l.rstrip(b"\r\n") + b"\n" for l in GOOD_LINES)
    good = {
        "empty_content": gz(b""),
        "one_line": gz(GOOD_LINES[1] + b"\n"),
        "all_kinds": gz(lines),
        "crlf": gz(lines.replace(b"\n", b"\r\n")),
        "no_final_lf": gz(lines.rstrip(b"\n")),
        "last_line_cr_only": gz(GOOD_LINES[0] + b"\r"),
        "two_members": gz(lines[:200]) + gz(lines[200:]),
        "empty_member_between": gz(lines[:100]) + gz(b"") + gz(lines[100:]),
        "header_fields": member(lines, extra=b"ab\x02\x00xy", name=b"m.jsonl", comment=b"c",
                                hcrc=True),
        "stored": gz(lines, level=0),
        "best": gz(lines * 4, level=9),
        "duplicates": gz(b'{"p":"/d","t":"f","s":1,"u":0,"g":0}\n'
                         b'{"p":"/d","t":"l","lt":"x","u":0,"g":0}\n'
                         b'{"p":"/e","pb":"L2Q=","t":"d","u":0,"g":0}\n'),
        "long_line": gz(b'{"p":"/' + b"a" * 70000 + b'","t":"f","u":0,"g":0}\n'),
    }
    full = gz(lines)
    bad = {
        "file_empty": b"",
        "header_cut": full[:5],
        "header_cut_9": full[:9],
        "bad_magic": b"\x1f\x8c" + full[2:],
        "bad_method": full[:2] + b"\x07" + full[3:],
        "reserved_flag": full[:3] + b"\x20" + full[4:],
        "bad_header_crc": member(lines, hcrc=True)[:10] + b"\x00\x00"
                          + member(lines, hcrc=True)[12:],
        "name_cut": gz_header(name=b"x")[:-1],
        "bad_crc": full[:-8] + bytes([full[-8] ^ 1]) + full[-7:],
        "bad_length": full[:-4] + struct.pack("<I", len(lines) + 1),
        "trailing_short": full + b"abc",
        "trailing_long": full + b"not a gzip member",
        "trailing_zeros": full + b"\0" * 12,
        "data_cut": full[: len(full) // 2],
        "trailer_cut": full[:-3],
        "corrupt_data": full[:12] + b"\xff\xff\xff" + full[15:],
        "empty_line": gz(GOOD_LINES[0] + b"\n\n" + GOOD_LINES[1] + b"\n"),
        "blank_line": gz(GOOD_LINES[0] + b"\n \r\n"),
        "bad_json": gz(GOOD_LINES[0] + b'\n{"p":"/x",}\n'),
        "type_mismatch": gz(GOOD_LINES[0] + b'\n{"p":"/x","s":"12"}\n'),
        "not_object": gz(b"[1]\n"),
        "cut_last_line": gz(lines + b'{"p":"/cut')[: -8],
        "token_too_long": gz(b'{"p":"' + b"x" * (4 << 20) + b'"}\n', level=9),
    }
    return good, bad


def write(d, name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUTDIR")
    out = sys.argv[1]
    dirs = {}
    for t in ("begin_index_fuzz", "manifest_line_fuzz", "options_fuzz", "gzip_reader_fuzz",
              "compare_fuzz", "rules_fuzz"):
        d = os.path.join(out, t)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        dirs[t] = d

    for i, l in enumerate(GOOD_LINES):
        write(dirs["manifest_line_fuzz"], "good_%02d" % i, l)
    for i, l in enumerate(BAD_LINES):
        write(dirs["manifest_line_fuzz"], "bad_%02d" % i, l)

    good, bad = manifests()
    controls = [(0, 0xFF), (1, 0x00), (7, 0x1A), (255, 0x3F)]
    for kind, seeds in (("good", good), ("bad", bad)):
        for name, data in sorted(seeds.items()):
            write(dirs["begin_index_fuzz"], "%s_%s" % (kind, name), data)
            if len(data) > 60000:
                continue
            for j, (chunk, bufs) in enumerate(controls):
                write(dirs["gzip_reader_fuzz"], "%s_%s_%d" % (kind, name, j),
                      bytes([chunk, bufs]) + data)

    # Pairs of manifest contents for the comparison, split at a zero byte.
    lines = [l.rstrip(b"\r\n") for l in GOOD_LINES]
    tree = [b'{"p":"/r","t":"d","u":0,"g":0}', b'{"p":"/r/a","t":"f","s":1,"m":2,"u":0,"g":0}',
            b'{"p":"/r/a/x","t":"l","lt":"t","u":0,"g":0}', b'{"p":"/r/a-b","t":"f","s":3,"u":0,"g":0}',
            b'{"p":"/r/\ufffd","pb":"L3Iv/w==","t":"f","u":0,"g":0}']
    changed = [tree[0], tree[1].replace(b'"s":1', b'"s":9'), tree[3].replace(b'"u":0', b'"u":5'),
               b'{"p":"/r/new","t":"f","u":0,"g":0}']
    pairs = {
        "same": (tree, tree),
        "changed": (tree, changed),
        "reversed": (tree[::-1], changed),
        "duplicate": (tree + tree[1:2], changed),
        "kinds": (lines, lines[::2]),
        "empty_end": (tree, []),
    }
    for name, (b, e) in sorted(pairs.items()):
        write(dirs["compare_fuzz"], name, b"\n".join(b) + b"\n\0" + b"\n".join(e) + b"\n")

    # Rules files, then paths each led by a byte of facts.
    rules = {
        "dpkg": (b"# state\r\nallow /var/lib/dpkg/\nignore /var/cache/**\n"
                 b"deny ** keys=ms,cap kinds=A,M\nallow *.[ch] kinds=AM\n"),
        "globs": (b"allow a**/b\nallow **/x/**\nallow [!a-c]?\\ z/\ndeny /q/**\\/r\n"
                  b"ignore *aaaa*b keys=s\nallow /\n"),
        "bad": b"allow [oops\n",
    }
    paths = [b"\x20var/lib/dpkg/status", b"\x13usr/bin/su", b"\x05a/x/b", b"\x01q/1/r",
             b"\x0ddd z/1", b"\x41", b"\x08etc/passwd", b"\x02aaaaaaaaaaaaab"]
    for name, r in sorted(rules.items()):
        write(dirs["rules_fuzz"], name, r + b"\0" + b"\0".join(paths))

    for i, argv in enumerate(ARGVS):
        # "\xff" stands for the raw byte 0xff, which is not UTF-8.
        raw = [a.encode().replace(b"\xc3\xbf", b"\xff") for a in argv]
        write(dirs["options_fuzz"], "argv_%02d" % i, b"\0".join(raw))


if __name__ == "__main__":
    main()
