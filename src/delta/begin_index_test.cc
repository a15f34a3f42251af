/*
 * Checks an index over the records of a begin manifest, which is a gzip stream of JSON lines,
 * against records of the end run. Begin entries go in through put under a keyed hash of their raw
 * path, and classify then calls an end entry added, modified or unchanged. A classify that finds
 * its path also marks the record as matched, so deletedCount depends on the calls made before it.
 * Later tests fill the index through loadBeginIndexFrom or loadBeginIndex and check error texts,
 * the deadline and the closing of files. compareRecords judges many of the same pairs, and must
 * reach the same verdict.
 */
#include "delta/begin_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delta/manifest_decode.h"
#include "testing/entries.h"
#include "testing/fake_fs.h"
#include "testing/gzip.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

using testutil::entry;

// content as one gzip member, compressed.
std::string gz(std::string_view content) { return testutil::gzipMember(content); }

// content as one gzip member made of stored (uncompressed) blocks, so a cut
// at a known byte leaves a known prefix of the content.
std::string gzStored(std::string_view content) { return testutil::gzipStored(content); }

// Fixed keys make the hashes repeat from run to run. The pathKey helper below and the indexes
// built here must share them: a key made under another path key would not find the record.
const indexKeys kKeys = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL},
                         {0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL},
                         {0x2726252423222120ULL, 0x2f2e2d2c2b2a2928ULL}};

// The call is qualified because this function's own name hides the outer one from ordinary lookup.
uint64_t pathKey(std::string_view raw) { return vk::pathKey(kKeys.path, raw); }

// The source dies on return while the index lives on, so the tests that classify afterwards also
// show that the index needs nothing from the source once loaded.
Result<beginIndex> loadBytes(std::string_view bytes) {
  MemorySource src(bytes);
  return loadBeginIndexFrom(&src, kKeys);
}

// Six 64-bit words are compared across two draws (6 checks) and within the first draw (15 checks).
// With uniform words, a chance match has odds of about 21 in 2^64, so a failure means that keys
// repeat.
TEST(RandomIndexKeys, DrawsFreshKeys) {
  auto a = randomIndexKeys();
  auto b = randomIndexKeys();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  const uint64_t wa[] = {a->path.k0, a->path.k1, a->lo.k0, a->lo.k1, a->hi.k0, a->hi.k1};
  const uint64_t wb[] = {b->path.k0, b->path.k1, b->lo.k0, b->lo.k1, b->hi.k0, b->hi.k1};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_NE(wa[i], wb[i]) << i;
    // Within one draw the words must differ too, or two of the hashes would share key material.
    for (size_t j = 0; j < i; j++) EXPECT_NE(wa[i], wa[j]) << i << " " << j;
  }
}

TEST(PathKey, NamesThatCollideUnderFnv1aStayApart) {
  const std::string a = "_ZXTKNYENMo", b = "Ze07ELrvLro";
  // This is 64-bit FNV-1a, worked out here to prove that the two names really collide before the
  // keyed hash is asked to part them.
  auto fnv = [](std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ULL;
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed, and
    // would flip the upper bits of h as well.
    for (char ch : s) h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001b3ULL;
    return h;
  };
  ASSERT_NE(a, b);
  ASSERT_EQ(fnv(a), fnv(b));
  // FNV-1a carries nothing but h from byte to byte, so once two names reach the same h, any common
  // suffix keeps them equal. A collision of two directories would thus spread to the same-named
  // files below them.
  ASSERT_EQ(fnv(a + "/f"), fnv(b + "/f"));
  ASSERT_NE(pathKey(a), pathKey(b));

  // One begin path is gone and a new one came: both are seen.
  beginIndex idx(kKeys);
  idx.put(entry(a, "f", 1, 1));
  // Had both names shared a key, this would be unchanged and the count below 0, hiding one
  // deletion and one addition.
  EXPECT_EQ(idx.classify(entry(b, "f", 1, 1)), changeKind::added);
  EXPECT_EQ(idx.deletedCount(), 1);
  EXPECT_EQ(idx.size(), 1);

  // All four listed in the begin manifest: four records, each its own.
  auto loaded = loadBytes(gz("{\"p\":\"" + a +
                             "\",\"t\":\"d\"}\n"
                             "{\"p\":\"" +
                             a +
                             "/f\",\"t\":\"f\",\"s\":1}\n"
                             "{\"p\":\"" +
                             b +
                             "\",\"t\":\"d\"}\n"
                             "{\"p\":\"" +
                             b + "/f\",\"t\":\"f\",\"s\":2}\n"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->size(), 4);
  EXPECT_EQ(loaded->classify(entry(a + "/f", "f", 1)), changeKind::unchanged);
  EXPECT_EQ(loaded->classify(entry(b + "/f", "f", 2)), changeKind::unchanged);
  // Four records are held and the two files were matched, which leaves the two directories.
  EXPECT_EQ(loaded->deletedCount(), 2);
}

TEST(RawPath, DecodesPathB64OrFallsBack) {
  // A PathB64 that decodes wins over Path, even when the result is empty: "\n" is not an empty
  // field, yet decodes to no bytes. Line breaks are skipped, so "YW\r\nJj" reads as "YWJj", which
  // is "abc". "Yf8" lacks its padding and "-_8=" uses the other alphabet, so both fall back to
  // Path. "Yf8=" gives the bytes 0x61 0xff, which Path could not carry as valid UTF-8.
  struct Case {
    const char* name;
    std::string path, b64, want;
  } cases[] = {
      {"no pb", "etc/hosts", "", "etc/hosts"},
      {"pb wins over p", "a\xef\xbf\xbd", "Yf8=", std::string("a\xff")},
      {"pb with line breaks", "x", "YW\r\nJj", "abc"},
      {"pb decoding to nothing", "x", "\n", ""},
      {"malformed pb", "fallback", "Yf8", "fallback"},
      {"url-safe alphabet is not base64", "fallback", "-_8=", "fallback"},
  };
  for (const Case& c : cases) {
    manifestEntry e;
    e.Path = c.path;
    e.PathB64 = c.b64;
    // Fresh for each case, so a path decoded for an earlier case cannot show up in a later one.
    std::string scratch;
    EXPECT_EQ(rawPath(e, &scratch), c.want) << c.name;
  }
}

// Covers which fields count for which type when the records are not strict. Size and mtime decide
// for regular files, the target decides for links, and a changed mtime on a directory, socket or
// link is ignored.
TEST(BeginIndex, Classify) {
  using enum changeKind;
  // h1 and hUpper are the same hex number in different case, and the table expects modified for
  // them: digests are compared as text. A digest present on one side alone is not compared, while
  // one that grows to 65 characters counts as changed.
  const std::string h1(64, 'a'), h2(64, 'b'), hUpper(64, 'A');
  // The mtime cases ask for exact equality of doubles: nextafter(1.5, 2.0) is 1.5 + 2^-52, and
  // that step must already count as modified. Types longer than one byte must also stay distinct
  // from each other, from their first byte and from an empty type.
  struct Case {
    const char* name;
    manifestEntry begin, end;
    changeKind want;
  } cases[] = {
      {"untouched file", entry("f", "f", 10, 1.5), entry("f", "f", 10, 1.5), unchanged},
      {"file became link", entry("f", "f", 10, 1.5), entry("f", "l", 0, 1.5, "t"), modified},
      {"file became directory", entry("f", "f"), entry("f", "d"), modified},
      {"mtime only", entry("f", "f", 10, 1.5), entry("f", "f", 10, 2.5), modified},
      {"mtime one ulp apart", entry("f", "f", 10, 1.5),
       entry("f", "f", 10, std::nextafter(1.5, 2.0)), modified},
      {"size only", entry("f", "f", 10, 1.5), entry("f", "f", 11, 1.5), modified},
      {"directory mtime", entry("d", "d", 0, 1), entry("d", "d", 0, 2), unchanged},
      {"socket mtime", entry("s", "s", 0, 1), entry("s", "s", 0, 2), unchanged},
      {"link target changed", entry("l", "l", 0, 1, "a"), entry("l", "l", 0, 1, "b"), modified},
      {"link target same, mtime changed", entry("l", "l", 0, 1, "a"), entry("l", "l", 0, 2, "a"),
       unchanged},
      {"link target became readable", entry("l", "l"), entry("l", "l", 0, 0, "a"), modified},
      {"link target unreadable twice", entry("l", "l"), entry("l", "l"), unchanged},
      {"digest changed", entry("f", "f", 1, 1, "", h1), entry("f", "f", 1, 1, "", h2), modified},
      {"digest same", entry("f", "f", 1, 1, "", h1), entry("f", "f", 1, 1, "", h1), unchanged},
      {"digest only in begin", entry("f", "f", 1, 1, "", h1), entry("f", "f", 1, 1), unchanged},
      {"digest only in end", entry("f", "f", 1, 1), entry("f", "f", 1, 1, "", h2), unchanged},
      {"digest in upper case", entry("f", "f", 1, 1, "", h1), entry("f", "f", 1, 1, "", hUpper),
       modified},
      {"odd digest same", entry("f", "f", 1, 1, "", "xyz"), entry("f", "f", 1, 1, "", "xyz"),
       unchanged},
      {"odd digest changed", entry("f", "f", 1, 1, "", "xyz"), entry("f", "f", 1, 1, "", "xyw"),
       modified},
      {"digest became odd", entry("f", "f", 1, 1, "", h1), entry("f", "f", 1, 1, "", h1 + "0"),
       modified},
      {"no type in begin", entry("x", ""), entry("x", "f"), modified},
      {"no type on either side", entry("x", ""), entry("x", ""), unchanged},
      {"long type same", entry("x", "fd", 0, 0, "t", h1), entry("x", "fd", 0, 0, "u"), unchanged},
      {"long type differs", entry("x", "fd"), entry("x", "fe"), modified},
      {"long type became one byte", entry("x", "ff"), entry("x", "f"), modified},
      {"one-byte type became long", entry("x", "f"), entry("x", "ff"), modified},
      {"long type became empty", entry("x", "ff"), entry("x", ""), modified},
  };
  for (const Case& c : cases) {
    beginIndex idx(kKeys);
    idx.put(c.begin);
    EXPECT_EQ(idx.classify(c.end), c.want) << c.name;
    // A modified path was still found, so it is not a deletion. Counting it as one would report
    // the same path twice.
    EXPECT_EQ(idx.deletedCount(), 0) << c.name;
  }
}

// Strict is not set on these records. NewKeysAndStrictRecords expects modified for the same kinds
// of change when both sides are strict.
TEST(BeginIndex, ModeAndOwnerTakeNoPart) {
  manifestEntry b = entry("f", "f", 3, 7);
  b.Mode = "100644";
  b.UID = 1;
  manifestEntry e = b;
  e.Mode = "100600";
  e.UID = 2;
  e.GID = 5;
  beginIndex idx(kKeys);
  idx.put(b);
  EXPECT_EQ(idx.classify(e), changeKind::unchanged);
}

// A strict record of a regular file, as --strict makes it.
manifestEntry strictFile(std::string path) {
  // The inode, device and times set here are non-zero, so one that got lost on the way through a
  // manifest line would differ from the original.
  manifestEntry e = entry(std::move(path), "f", 3, 7);
  e.Mode = "100644";
  e.Strict = true;
  e.Ino = 1234;
  e.Dev = 64769;
  e.Btim = 5.5;
  e.Ctim = 7.25;
  return e;
}

// What each pair comes to, in the begin index and over whole records (the
// report's view): the two must agree.
TEST(BeginIndex, NewKeysAndStrictRecords) {
  const manifestEntry base = strictFile("p");
  // Clears the strict flag together with the fields that go with it, but keeps type, size, mtime
  // and mode, so a pair of plain records starts out equal.
  auto plain = [](manifestEntry e) {
    e.Strict = false;
    e.Ino = e.Dev = 0;
    e.Btim = e.Ctim = 0;
    e.Xattrs.clear();
    return e;
  };
  // Takes the entry by value, so each case edits its own copy and base stays as it was for the
  // next one.
  auto with = [](manifestEntry e, auto f) {
    f(e);
    return e;
  };
  const std::string h1(64, 'a'), h2(64, 'b');
  // Strict fields count when both records are strict. If one side is plain they are passed over,
  // even where UID or Ctim differ, because the plain side does not vouch for them. A digest at
  // begin followed by a failed one at end is modified, since equal content can no longer be shown,
  // whereas an end run that took no digest at all is unchanged. Without a digest at begin there is
  // nothing to hold the end against.
  const struct {
    const char* name;
    manifestEntry b, e;
    changeKind want;
  } cases[] = {
      {"same strict", base, base, changeKind::unchanged},
      {"set-id bit, not strict", plain(base), with(plain(base), [](auto& e) { e.SetId = "4000"; }),
       changeKind::unchanged},
      {"device number, not strict",
       with(plain(base),
            [](auto& e) {
              // The type is set along with Rdev on both sides, so the device number is the one
              // difference within the pair.
              e.Type = "b";
              e.Rdev = "c1:3";
            }),
       with(plain(base),
            [](auto& e) {
              e.Type = "b";
              e.Rdev = "c1:1";
            }),
       changeKind::unchanged},
      {"set-id bit, strict", base, with(base, [](auto& e) { e.SetId = "2000"; }),
       changeKind::modified},
      {"device number, strict",
       with(base,
            [](auto& e) {
              e.Type = "b";
              e.Rdev = "c1:3";
            }),
       with(base,
            [](auto& e) {
              e.Type = "b";
              e.Rdev = "b1:3";
            }),
       changeKind::modified},
      {"change time", base, with(base, [](auto& e) { e.Ctim = 8; }), changeKind::modified},
      {"inode", base, with(base, [](auto& e) { e.Ino = 99; }), changeKind::modified},
      {"device", base, with(base, [](auto& e) { e.Dev = 1; }), changeKind::modified},
      {"birth time", base, with(base, [](auto& e) { e.Btim = 6; }), changeKind::modified},
      {"mode", base, with(base, [](auto& e) { e.Mode = "100600"; }), changeKind::modified},
      {"owner", base, with(base, [](auto& e) { e.UID = 1000; }), changeKind::modified},
      {"xattr gained", base,
       with(base, [](auto& e) { e.Xattrs = "security.capability=cap_setuid=ep"; }),
       changeKind::modified},
      {"xattr lost", with(base, [](auto& e) { e.Xattrs = "security.capability=cap_setuid=ep"; }),
       base, changeKind::modified},
      {"directory time, strict", with(base, [](auto& e) { e.Type = "d"; }),
       with(base,
            [](auto& e) {
              e.Type = "d";
              e.Mtim = 9;
            }),
       changeKind::modified},
      {"directory time, not strict", with(plain(base), [](auto& e) { e.Type = "d"; }),
       with(plain(base),
            [](auto& e) {
              e.Type = "d";
              e.Mtim = 9;
            }),
       changeKind::unchanged},
      {"strict begin, plain end", base, with(plain(base), [](auto& e) { e.UID = 5; }),
       changeKind::unchanged},
      {"plain begin, strict end", plain(base), with(base, [](auto& e) { e.Ctim = 100; }),
       changeKind::unchanged},
      {"digest failed at end", with(plain(base), [&](auto& e) { e.Hash = h1; }),
       with(plain(base), [](auto& e) { e.HashFailed = 1; }), changeKind::modified},
      {"end without --hash", with(plain(base), [&](auto& e) { e.Hash = h1; }), plain(base),
       changeKind::unchanged},
      {"digest failed at begin", with(plain(base), [](auto& e) { e.HashFailed = 1; }),
       with(plain(base), [&](auto& e) { e.Hash = h2; }), changeKind::unchanged},
      {"digest failed at both", with(plain(base), [](auto& e) { e.HashFailed = 1; }),
       with(plain(base), [](auto& e) { e.HashFailed = 1; }), changeKind::unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The begin side goes through a manifest line, as in a run.
    manifestEntry back;
    ASSERT_TRUE(decodeManifestLine(testutil::manifestLine(c.b), back).has_value());
    // If the flag were lost in the round trip, the strict pairs would be compared by the plain
    // rules, and the cases that expect unchanged could pass for the wrong reason.
    ASSERT_EQ(back.Strict, c.b.Strict);
    beginIndex idx(kKeys);
    idx.put(back);
    EXPECT_EQ(idx.classify(c.e), c.want);
    std::string scratch;
    // Judges the whole decoded record rather than what the index kept of it, so a field dropped or
    // squeezed by put would make the two verdicts differ.
    EXPECT_EQ(compareRecords(back, c.e, &scratch), c.want);
  }
}

// Link count, flags, every attribute namespace and the racy digest: two
// records with them compare on all; against a strict record without them
// (written before they existed) only on what both recorded.
TEST(BeginIndex, FullStrictSetAndOlderStrictRecords) {
  auto with = [](manifestEntry e, auto f) {
    f(e);
    return e;
  };
  // Stands for an older strict record: it has no link count and lists a security.* attribute but
  // no user.* one.
  const manifestEntry old =
      with(strictFile("p"), [](auto& e) { e.Xattrs = "security.selinux=a_t"; });
  // Built from old, so the two share their security.* attribute and differ in the link count and
  // user.note.
  const manifestEntry full = with(old, [](auto& e) {
    e.Links = 1;
    e.Xattrs = "security.selinux=a_t\nuser.note=x";
  });
  const std::string h1(64, 'a'), h2(64, 'b');
  // A namespace named in XattrGaps on either side is left out for both, while the others still
  // count: with trusted.* missing at begin, a changed user.note is still modified. Against an
  // older record the link count, flags, user.* and trusted.* are passed over, but security.* is
  // compared. A racy file whose digest is missing on one side, as RacyOver marks it, comes out as
  // modified because equal content was not shown.
  const struct {
    const char* name;
    manifestEntry b, e;
    changeKind want;
    bool wants;  // the end run digests the path
  } cases[] = {
      {"same full", full, full, changeKind::unchanged, false},
      {"second link", full, with(full, [](auto& e) { e.Links = 2; }), changeKind::modified, false},
      {"flag", full, with(full, [](auto& e) { e.Flags = "a"; }), changeKind::modified, false},
      {"user attribute", full, with(full, [](auto& e) { e.Xattrs += "\nuser.z=1"; }),
       changeKind::modified, false},
      {"old begin: new keys and namespaces not compared", old,
       with(full,
            [](auto& e) {
              e.Links = 3;
              e.Flags = "i";
              e.Xattrs = "security.selinux=a_t\ntrusted.t=1\nuser.note=y";
            }),
       changeKind::unchanged, false},
      {"old begin: a security name still is", old,
       with(full, [](auto& e) { e.Xattrs = "security.selinux=b_t\nuser.note=x"; }),
       changeKind::modified, false},
      {"trusted.* not listed at begin", with(full, [](auto& e) { e.XattrGaps = "trusted"; }),
       with(full, [](auto& e) { e.Xattrs = "security.selinux=a_t\ntrusted.t=1\nuser.note=x"; }),
       changeKind::unchanged, false},
      {"trusted.* not listed at end",
       with(full, [](auto& e) { e.Xattrs = "security.selinux=a_t\ntrusted.t=1\nuser.note=x"; }),
       with(full, [](auto& e) { e.XattrGaps = "trusted"; }), changeKind::unchanged, false},
      {"trusted.* not listed at begin: a user attribute still counts",
       with(full, [](auto& e) { e.XattrGaps = "trusted"; }),
       with(full, [](auto& e) { e.Xattrs = "security.selinux=a_t\ntrusted.t=1\nuser.note=y"; }),
       changeKind::modified, false},
      {"trusted.* listed by both",
       with(full, [](auto& e) { e.Xattrs = "security.selinux=a_t\ntrusted.t=1\nuser.note=x"; }),
       with(full, [](auto& e) { e.Xattrs = "security.selinux=a_t\ntrusted.t=2\nuser.note=x"; }),
       changeKind::modified, false},
      {"racy, same content", with(full, [&](auto& e) { e.RacyHash = h1; }),
       with(full, [&](auto& e) { e.RacyHash = h1; }), changeKind::unchanged, true},
      {"racy, other content", with(full, [&](auto& e) { e.RacyHash = h1; }),
       with(full, [&](auto& e) { e.RacyHash = h2; }), changeKind::modified, true},
      {"racy over the caps", with(full, [](auto& e) { e.RacyOver = 1; }),
       with(full, [&](auto& e) { e.RacyHash = h1; }), changeKind::modified, true},
      {"racy, digest failed at end", with(full, [&](auto& e) { e.RacyHash = h1; }),
       with(full, [](auto& e) { e.RacyOver = 1; }), changeKind::modified, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manifestEntry back;
    ASSERT_TRUE(decodeManifestLine(testutil::manifestLine(c.b), back).has_value());
    // The end run's records cover what the run could list.
    beginIndex idx(kKeys, SIZE_MAX, recordXattrCover(c.e));
    idx.put(back);
    // Asked before classify, as the answer tells the end run whether it must read the file at all.
    // In these cases it is true when the begin record has RacyHash or RacyOver, even though
    // RacyOver leaves no digest to compare with.
    EXPECT_EQ(idx.wantsContent(c.e), c.wants);
    EXPECT_EQ(idx.classify(c.e), c.want);
    std::string scratch;
    EXPECT_EQ(compareRecords(back, c.e, &scratch), c.want);
  }
  // Records of two paths (a rename): a racy digest on one side only is no
  // difference.
  std::string scratch;
  EXPECT_EQ(compareRecords(with(full, [&](auto& e) { e.RacyHash = h1; }), full, &scratch),
            changeKind::unchanged);
}

// Bounds the cost of strict records: 300000 * 64 + 1048576 = 20248576 bytes. Keeping the 4000-byte
// attribute text of each record would take 1.2 GB instead.
TEST(BeginIndex, LargeMemoryPerStrictRecord) {
  constexpr size_t n = 300000;
  beginIndex idx(kKeys);
  manifestEntry e = strictFile("");
  e.Xattrs = std::string(4000, 'x');  // kept as a digest, whatever its length
  for (size_t i = 0; i < n; i++) {
    e.Ino = static_cast<int64_t>(i);
    // The key is passed in and e.Path stays empty. The probe below sets Path to the same number,
    // from which classify derives the same key.
    idx.put(pathKey(std::to_string(i)), e);
  }
  EXPECT_LE(idx.memoryBytes(), 64 * n + (1u << 20));
  manifestEntry probe = e;
  // Steps of 9973 check 31 records spread from 0 to 299190 rather than all of them.
  for (size_t i = 0; i < n; i += 9973) {
    probe.Path = std::to_string(i);
    probe.Ino = static_cast<int64_t>(i);
    EXPECT_EQ(idx.classify(probe), changeKind::unchanged) << i;
    // The new value is the inode of the next record, so a lookup that landed one record off would
    // show here.
    probe.Ino++;
    EXPECT_EQ(idx.classify(probe), changeKind::modified) << i;
  }
}

TEST(BeginIndex, CountsMatchesAndDeletions) {
  beginIndex idx(kKeys);
  for (const char* p : {"a", "b", "c"}) idx.put(pathKey(p), entry(p, "d"));
  EXPECT_EQ(idx.size(), 3);
  EXPECT_EQ(idx.deletedCount(), 3);

  EXPECT_EQ(idx.classify(entry("new", "d")), changeKind::added);
  // The count is the number of records not matched so far. It stays at 3 here, and goes to 2 with
  // "a" and 1 with "b".
  EXPECT_EQ(idx.deletedCount(), 3);  // an added path matches nothing
  EXPECT_EQ(idx.classify(entry("a", "d")), changeKind::unchanged);
  EXPECT_EQ(idx.classify(entry("a", "d")), changeKind::unchanged);  // a second match counts once
  EXPECT_EQ(idx.classify(entry("b", "f")), changeKind::modified);  // a modified path is matched too
  EXPECT_EQ(idx.deletedCount(), 1);
  // Matching marks a record but does not remove it, so size is not changed by classify.
  EXPECT_EQ(idx.size(), 3);
}

TEST(BeginIndex, LaterPutWinsAndCountsOnce) {
  // Two records under one key, as for a repeated path or two colliding paths.
  beginIndex idx(kKeys);
  idx.put(pathKey("p"), entry("p", "l", 0, 1, "old-target", std::string(64, 'a')));
  // The key argument decides where the record goes, not the Path inside the entry, which is how
  // two colliding paths are imitated here.
  idx.put(pathKey("p"), entry("other", "f", 9, 3));
  EXPECT_EQ(idx.size(), 1);
  EXPECT_EQ(idx.deletedCount(), 1);
  // The earlier digest went with the earlier record.
  EXPECT_EQ(idx.classify(entry("p", "f", 9, 3, "", std::string(64, 'b'))), changeKind::unchanged);
  EXPECT_EQ(idx.classify(entry("p", "l", 0, 1, "old-target")), changeKind::modified);
  EXPECT_EQ(idx.deletedCount(), 0);
}

// classify must depend on the stored record and the entry given, not on what was asked before. The
// end run may thus visit paths in an order other than that of the manifest.
TEST(BeginIndex, VisitOrderDoesNotChangeResults) {
  // "c" is listed twice: its record keeps its first place with the later
  // values, so record order and visit order part ways there.
  const std::vector<manifestEntry> begin = {
      entry("r", "d"),         entry("r/a", "f", 1, 1),      entry("r/b", "f", 2, 2),
      entry("r/c", "f", 3, 3), entry("r/d", "l", 0, 0, "t"), entry("r/c", "f", 4, 4),
      entry("r/e", "d")};

  using enum changeKind;
  struct Visit {
    manifestEntry e;
    changeKind want;
  };
  // The visits touch the six stored paths and three or more new ones. "r/c" comes twice, once with
  // its replaced values (modified) and once with the later ones (unchanged), and each must hold
  // whichever comes first.
  const std::vector<Visit> visits = {
      {entry("r", "d"), unchanged},         {entry("r/0", "f"), added},
      {entry("r/a", "f", 1, 1), unchanged}, {entry("r/b", "f", 2, 9), modified},
      {entry("r/c", "f", 3, 3), modified},  {entry("r/c", "f", 4, 4), unchanged},
      {entry("r/cc", "d"), added},          {entry("r/d", "l", 0, 0, "t"), unchanged},
      {entry("r/e", "d"), unchanged},       {entry("r/e/x", "f"), added}};
  std::vector<size_t> order(visits.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // The fixed seed makes a failing round repeatable with the same library.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    // A new index for each round, because matched marks from the round before would hide a record
    // that this order failed to match.
    beginIndex fresh(kKeys);
    for (const manifestEntry& b : begin) fresh.put(b);
    // Seven records are put, but "r/c" takes one place.
    ASSERT_EQ(fresh.size(), 6);
    for (size_t i : order) {
      EXPECT_EQ(fresh.classify(visits[i].e), visits[i].want) << round << " " << i;
    }
    EXPECT_EQ(fresh.deletedCount(), 0) << round;
    // Round 0 runs in the listed order, round 1 in reverse, and the 48 rounds after that in
    // shuffled orders.
    if (round == 0) {
      std::reverse(order.begin(), order.end());
    } else {
      std::shuffle(order.begin(), order.end(), rng);
    }
  }
}

TEST(BeginIndex, LinkTargetsOfEverySize) {
  // Targets of up to 5 MiB sit between ordinary ones.
  const std::vector<std::string> targets = {"a", std::string(5 << 20, 'x'), "b",
                                            std::string(300, 'y'), std::string(4 << 20, 'z')};
  beginIndex idx(kKeys);
  for (size_t i = 0; i < targets.size(); i++) {
    std::string p = "l" + std::to_string(i);
    idx.put(pathKey(p), entry(p, "l", 0, 1, targets[i]));
  }
  for (size_t i = 0; i < targets.size(); i++) {
    std::string p = "l" + std::to_string(i);
    EXPECT_EQ(idx.classify(entry(p, "l", 0, 1, targets[i])), changeKind::unchanged) << i;
    std::string changed = targets[i];
    // The length and the bytes before the last stay the same, so comparing lengths or a prefix
    // would miss this change.
    changed.back() = '!';
    EXPECT_EQ(idx.classify(entry(p, "l", 0, 1, changed)), changeKind::modified) << i;
    // Appending the first character turns a run of 'x' into the same run one byte longer, which
    // differs in length alone.
    EXPECT_EQ(idx.classify(entry(p, "l", 0, 1, targets[i] + targets[i][0])), changeKind::modified)
        << i;
  }
}

TEST(BeginIndex, RecordLimitFailsCleanly) {
  // The second argument is the largest number of records, here 2. Small numbers serve as keys,
  // since put takes a ready-made key as it is.
  beginIndex idx(kKeys, 2);
  idx.put(1, entry("a", "f"));
  idx.put(2, entry("b", "f"));
  idx.put(2, entry("b", "d"));  // replacing stays possible
  EXPECT_TRUE(idx.status().has_value());
  // put reports nothing itself, so a caller has to ask status() after filling. The record over the
  // limit is left out and size stays at 2.
  idx.put(3, entry("c", "f"));
  ASSERT_FALSE(idx.status().has_value());
  EXPECT_EQ(idx.status().error().message(), "begin manifest has too many records");
  EXPECT_EQ(idx.size(), 2);
}

// Bounds the cost of plain records: 1000000 * 48 + 1048576 = 49048576 bytes.
TEST(BeginIndex, LargeMemoryPerRecord) {
  constexpr size_t n = 1000000;
  beginIndex idx(kKeys);
  manifestEntry e = entry("", "f", 4096, 1700000000.25);
  for (size_t i = 0; i < n; i++) {
    // A different size in each record lets the read-back below tell one record from another.
    e.Size = static_cast<int64_t>(i);
    idx.put(pathKey(std::to_string(i)), e);
  }
  ASSERT_EQ(idx.size(), static_cast<int64_t>(n));
  EXPECT_LE(idx.memoryBytes(), 48 * n + (1u << 20));

  // Every record still reads back.
  manifestEntry probe = entry("", "f", 0, 1700000000.25);
  for (size_t i = 0; i < n; i += 9973) {
    probe.Path = std::to_string(i);
    probe.Size = static_cast<int64_t>(i);
    EXPECT_EQ(idx.classify(probe), changeKind::unchanged) << i;
  }
}

TEST(BeginIndex, MemoryDoesNotGrowWithTextLengths) {
  // Link targets, long type texts and content digests of any length cost
  // the same: at most 48 bytes a record, and 32 more for a digest.
  constexpr size_t n = 30000;
  // The number is appended after 512 equal bytes, so texts differ at their end alone and cutting
  // them short would make neighbours look the same.
  const std::string text(512, 't');
  // The text goes into the link target, the digest or the type, depending on kind % 3, while the
  // path depends on i alone. Putting make(i, i + 1) over make(i, i) therefore replaces the same
  // record with one of another kind.
  auto make = [&text](size_t i, size_t kind) {
    std::string p = std::to_string(i);
    switch (kind % 3) {
      case 0: return entry(p, "l", 0, 1, text + p);
      case 1: return entry(p, "f", 1, 1, "", text + p);
      default: return entry(p, text + p);
    }
  };
  beginIndex idx(kKeys);
  for (size_t i = 0; i < n; i++) idx.put(make(i, i));
  const size_t used = idx.memoryBytes();
  // One record in three has a digest here, so the bound is 1440000 + 320000 + 1048576 = 2808576
  // bytes.
  EXPECT_LE(used, n * 48 + n / 3 * 32 + (1u << 20));

  // A record keeps the digest room it once needed, and no more: replacing
  // records again and again costs nothing further.
  for (size_t shift = 1; shift <= 3; shift++) {
    for (size_t i = 0; i < n; i++) idx.put(make(i, i + shift));
  }
  const size_t settled = idx.memoryBytes();
  EXPECT_LE(settled, n * (48 + 32) + (1u << 20));
  // Six more shifts are two further rounds of the kinds. The last is 9, a multiple of 3, so each
  // record ends up as make(i, i) again, which the check below relies on.
  for (size_t shift = 4; shift <= 9; shift++) {
    for (size_t i = 0; i < n; i++) idx.put(make(i, i + shift));
  }
  EXPECT_EQ(idx.memoryBytes(), settled);

  // Each record still tells its own text from its neighbour's.
  for (size_t i = 0; i + 1 < n; i += 997) {
    EXPECT_EQ(idx.classify(make(i, i)), changeKind::unchanged) << i;
    // Takes the text of the next record in this record's kind. Path is then set back to i so that
    // the lookup finds record i and the text is the difference.
    manifestEntry other = make(i + 1, i);
    other.Path = std::to_string(i);
    EXPECT_EQ(idx.classify(other), changeKind::modified) << i;
  }
}

TEST(LoadBeginIndex, Lines) {
  // The carriage return before a line feed does no harm, while the one in the link target is a
  // JSON escape and must survive as part of the value. The last line counts although no line feed
  // ends it.
  const std::string crlf =
      "{\"p\":\"a\",\"t\":\"f\",\"s\":1,\"m\":2.5}\r\n"
      "{\"p\":\"b\",\"t\":\"l\",\"lt\":\"x\\r\"}\n"
      "{\"p\":\"c\",\"t\":\"d\"}";  // no final line feed
  auto idx = loadBytes(gz(crlf));
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ(idx->size(), 3);
  EXPECT_EQ(idx->classify(entry("a", "f", 1, 2.5)), changeKind::unchanged);
  EXPECT_EQ(idx->classify(entry("b", "l", 0, 0, "x\r")), changeKind::unchanged);
  EXPECT_EQ(idx->classify(entry("c", "d")), changeKind::unchanged);
  EXPECT_EQ(idx->deletedCount(), 0);
}

// The first record's raw path is the begin run's root, which the end phase
// holds against its own.
TEST(LoadBeginIndex, KeepsTheFirstRawPath) {
  // "dDL/" decodes to the bytes of "t2" and 0xff, so the path kept is the decoded one and not "x".
  auto idx = loadBytes(gz("{\"p\":\"x\",\"pb\":\"dDL/\",\"t\":\"d\"}\n{\"p\":\"t2/a\"}\n"));
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  ASSERT_NE(idx->firstPath(), nullptr);
  EXPECT_EQ(*idx->firstPath(), "t2\xff");
}

TEST(LoadBeginIndex, EmptyStreamGivesEmptyIndex) {
  // A gzip member without content is a valid empty manifest. A file of zero bytes is not, and
  // fails in the Failures test below.
  auto idx = loadBytes(gz(""));
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ(idx->firstPath(), nullptr);
  EXPECT_EQ(idx->size(), 0);
  EXPECT_EQ(idx->classify(entry("a", "f")), changeKind::added);
  EXPECT_EQ(idx->deletedCount(), 0);
}

TEST(LoadBeginIndex, OddButValidRecords) {
  // Keys match without regard to case, unknown keys such as "zz" are skipped, and null reads like
  // an empty object.
  const std::string content =
      "{}\n"
      "null\n"
      "{\"P\":\"caps\",\"T\":\"d\",\"zz\":[1,2]}\n"
      "{\"p\":\"ignored\",\"pb\":\"/w==\",\"t\":\"f\",\"s\":5}\n"
      "{\"p\":\"dup\",\"t\":\"f\",\"s\":1}\n"
      "{\"p\":\"dup\",\"t\":\"f\",\"s\":2}\n";
  // Two members read as one stream.
  auto idx = loadBytes(gz(content.substr(0, 8)) + gz(content.substr(8)));
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ(idx->size(), 4);  // "{}" and "null" share the empty path
  EXPECT_EQ(idx->classify(entry("", "")), changeKind::unchanged);
  EXPECT_EQ(idx->classify(entry("caps", "d")), changeKind::unchanged);
  manifestEntry raw = entry("\xef\xbf\xbd", "f", 5);
  raw.PathB64 = "/w==";
  EXPECT_EQ(idx->classify(raw), changeKind::unchanged);
  // This record has a "pb", so its "p" is no key to it and looking it up finds nothing.
  EXPECT_EQ(idx->classify(entry("ignored", "f", 5)), changeKind::added);
  EXPECT_EQ(idx->classify(entry("dup", "f", 2)), changeKind::unchanged);
  EXPECT_EQ(idx->deletedCount(), 0);
}

TEST(LoadBeginIndex, LineLengthLimit) {
  // A line must fit in 4 MiB together with its line feed.
  auto line = [](size_t total) { return "{\"p\":\"" + std::string(total - 8, 'a') + "\"}"; };
  // 4194303 bytes and a line feed make 4194304, exactly 4 MiB. One more byte goes over.
  auto fits = loadBytes(gz(line(4194303) + "\n"));
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->size(), 1);

  auto tooLong = loadBytes(gz(line(4194304) + "\n"));
  ASSERT_FALSE(tooLong.has_value());
  const std::string& m = tooLong.error().message();
  EXPECT_TRUE(m.ends_with("token too long")) << m;
}

// Builds the expected load error from the decoder's own message, so the cases check that the
// loader adds its prefix and passes the rest through, without fixing the decoder's wording.
std::string lineError(std::string_view line) {
  manifestEntry e;
  Status st = decodeManifestLine(line, e);
  EXPECT_FALSE(st.has_value()) << line;
  return st ? std::string() : "begin manifest line: " + st.error().message();
}

TEST(LoadBeginIndex, Failures) {
  const std::string good = "{\"p\":\"a\",\"t\":\"f\"}\n{\"p\":\"b\",\"t\":\"f\"}\n";
  const std::string packed = gz(good);
  const std::string stored = gzStored(good);
  // Stored blocks keep the text readable in the gzip bytes, so the start of the second line can be
  // searched for and used as a cutting point.
  const size_t secondLine = stored.find("{\"p\":\"b\"");
  ASSERT_NE(secondLine, std::string::npos);

  std::string badCrc = packed;
  // A gzip member ends with a 4-byte CRC and a 4-byte length. This flips a bit in the first CRC
  // byte, and the next change does so in the last length byte.
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badLen = packed;
  badLen[badLen.size() - 1] ^= 1;
  std::string badStored = stored;
  // The gzip header takes bytes 0 to 9 and the block's header byte is 10, so the length field
  // starts at 11.
  badStored[11] ^= 0x55;  // LEN/NLEN of the stored block no longer agree

  // After a cut, the partial last line is decoded before the stream error is reported. At
  // secondLine + 5 the rest is {"p": and the JSON error wins; at + 17 the value is whole, so the
  // missing end of the stream is what remains to report. Bytes after a member are read as the
  // header of another: ten wrong ones make an invalid header, three end too early.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
    // Set where the message goes on with an offset that the case does not fix.
    bool prefixOnly = false;
  } cases[] = {
      {"empty file", "", "EOF"},
      {"cut header", std::string("\x1f\x8b\x08\x00\x00", 5), "unexpected EOF"},
      {"not gzip", "plain text, no gzip here", "gzip: invalid header"},
      {"wrong method", std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\xff", 10),
       "gzip: invalid header"},
      {"empty line", gz("{\"p\":\"a\"}\n\n{\"p\":\"b\"}\n"),
       "begin manifest line: unexpected end of JSON input"},
      {"carriage return only", gz("\r\n"), "begin manifest line: unexpected end of JSON input"},
      {"blanks only", gz("  \t\n"), "begin manifest line: unexpected end of JSON input"},
      {"text after the value", gz("{} {}\n"), lineError("{} {}")},
      {"size given as text", gz("{\"p\":\"a\",\"s\":\"1\"}\n"),
       lineError("{\"p\":\"a\",\"s\":\"1\"}")},
      {"not an object", gz("[1]\n"), lineError("[1]")},
      {"fraction in size", gz("{\"s\":1.5}\n"), lineError("{\"s\":1.5}")},
      {"crc flipped", badCrc, "gzip: invalid checksum"},
      {"length flipped", badLen, "gzip: invalid checksum"},
      {"trailing garbage", packed + "0123456789", "gzip: invalid header"},
      {"short trailing garbage", packed + "012", "unexpected EOF"},
      {"trailer cut", packed.substr(0, packed.size() - 3), "unexpected EOF"},
      {"cut after a whole line", stored.substr(0, secondLine), "unexpected EOF"},
      {"cut inside the last line", stored.substr(0, secondLine + 5),
       "begin manifest line: unexpected end of JSON input"},
      {"cut after a whole value", stored.substr(0, secondLine + 17), "unexpected EOF"},
      {"corrupt data", badStored, "flate: corrupt input before offset ", true},
  };
  for (const Case& c : cases) {
    auto r = loadBytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.prefixOnly) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

// Hands out data in blocks of at most `block` bytes; the read numbered
// waitAt waits until the deadline has passed before it returns its block.
class SlowSource : public Source {
 public:
  // Keeps a view of the data and a reference to the deadline, so both must outlive the source. In
  // the test below they belong to the case table.
  SlowSource(std::string_view data, size_t block, size_t waitAt, const Deadline& d)
      : data_(data), block_(block), waitAt_(waitAt), deadline_(d) {}
  Result<size_t> read(void* buf, size_t n) override {
    // Reads are counted from 0, so 0 delays the first one and SIZE_MAX in effect none. The wait
    // ends when the deadline passes, so a delayed read needs a deadline that is near.
    if (reads_++ == waitAt_) {
      while (!deadline_.passed()) {
        struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
      }
    }
    // Once the data is used up n becomes 0, which is how the source signals its end.
    n = std::min({n, block_, data_.size()});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t block_, waitAt_, reads_ = 0;
  const Deadline& deadline_;
};

TEST(LoadBeginIndex, DeadlineStopsTheLoad) {
  const std::string content = "{\"p\":\"a\",\"t\":\"f\"}\n{\"p\":\"b\",\"t\":\"f\"}\n";
  const std::string stored = gzStored(content);
  const size_t secondLine = stored.find("{\"p\":\"b\"");
  ASSERT_NE(secondLine, std::string::npos);
  const std::string cutLine = stored.substr(0, secondLine + 5);
  struct timespec longAgo = {0, 0};

  // The short deadlines start to run when the table is built, so they may have passed before their
  // case begins; the result is the same. With a block of size() - 8 the first read brings
  // everything but the trailer. With a block of secondLine the second read brings the cut line,
  // whose decode error must give way to the deadline. Blocks of 7 bytes split headers and lines,
  // and must still load.
  struct Case {
    const char* name;
    std::string bytes;
    size_t block, waitAt;
    Deadline deadline;
    bool loads;
  } cases[] = {
      {"passed at the start", stored, SIZE_MAX, SIZE_MAX, Deadline::at(longAgo), false},
      {"passes during the only read", stored, SIZE_MAX, 0, Deadline::in(0.001), false},
      {"passes before the end of the data", stored, stored.size() - 8, 1, Deadline::in(0.001),
       false},
      // Without the deadline the cut line would fail to decode.
      {"beats a cut last line", cutLine, secondLine, 1, Deadline::in(0.001), false},
      {"far away", stored, 7, SIZE_MAX, Deadline::in(3600), true},
  };
  for (const Case& c : cases) {
    // Source and loader get the same deadline, so when a delayed read returns, the loader's time
    // is certain to be up.
    SlowSource src(c.bytes, c.block, c.waitAt, c.deadline);
    auto idx = loadBeginIndexFrom(&src, kKeys, c.deadline);
    if (c.loads) {
      ASSERT_TRUE(idx.has_value()) << c.name << ": " << idx.error().message();
      EXPECT_EQ(idx->size(), 2) << c.name;
    } else {
      ASSERT_FALSE(idx.has_value()) << c.name;
      // Spelled out in full here, so a change to the message shows; the file test further down
      // compares with the constant.
      EXPECT_EQ(idx.error().message(),
                "--max-seconds deadline passed while loading the begin manifest")
          << c.name;
    }
  }
}

using testutil::FakeFileSystem;
using testutil::fsCall;

class LoadFile : public testutil::tempDirTest {
 protected:
  std::string file(const std::string& name, std::string_view bytes) {
    std::string path = dir_ + "/" + name;
    testutil::writeFile(path, std::string(bytes), 0600);
    return path;
  }
};

TEST_F(LoadFile, OpenAndReadErrorsUnchanged) {
  auto missing = loadBeginIndex(dir_ + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing: no such file or directory");

  FakeFileSystem env;
  // A directory can be opened for reading and fails at the first read, so this path has a
  // descriptor to close even though no data came.
  auto isDir = loadBeginIndex(dir_, Deadline(), &env);
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().message(), "read " + dir_ + ": is a directory");
  // Compares the two counts rather than fixed numbers, so it holds however often the loader opens
  // the path.
  EXPECT_EQ(env.calls(fsCall::close), env.calls(fsCall::openRead));
}

TEST_F(LoadFile, LoadsAndClosesOnEveryWay) {
  const std::string content = "{\"p\":\"a\",\"t\":\"f\"}\n{\"p\":\"b\",\"t\":\"f\"}\n";
  const std::string good = file("good", gzStored(content));
  const std::string bad = file("bad", "not gzip at all");
  const std::string badLine = file("badline", gz("{\n"));

  FakeFileSystem env;
  auto ok = loadBeginIndex(good, Deadline(), &env);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), 2);
  EXPECT_EQ(ok->classify(entry("a", "f")), changeKind::unchanged);
  EXPECT_EQ(ok->classify(entry("c", "f")), changeKind::added);
  // Two records were loaded and "a" was matched; "c" was new and matches nothing, so "b" is left.
  EXPECT_EQ(ok->deletedCount(), 1);
  EXPECT_FALSE(loadBeginIndex(bad, Deadline(), &env).has_value());
  EXPECT_FALSE(loadBeginIndex(badLine, Deadline(), &env).has_value());
  // The deadline has already passed, yet the file is still opened, as the count of five opens
  // below shows, so this path has to close it too.
  auto late = loadBeginIndex(good, Deadline::at({0, 0}), &env);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), kLoadDeadlineText);

  // A read error after the first whole line comes back unchanged.
  std::string stored = gzStored(content);
  // Set after the earlier loads of the same file, which must not fail. The offset is found in a
  // rebuilt copy of the file's bytes and lies right after the first whole line.
  env.failReadAfter(good, static_cast<int64_t>(stored.find("{\"p\":\"b\"")));
  auto readErr = loadBeginIndex(good, Deadline(), &env);
  ASSERT_FALSE(readErr.has_value());
  EXPECT_EQ(readErr.error().message(), "read " + good + ": input/output error");

  // Five loads used env: the good one, the two bad files, the late one and the failing read. Each
  // opened its file once, and the closes must match.
  EXPECT_EQ(env.calls(fsCall::openRead), 5);
  EXPECT_EQ(env.calls(fsCall::close), 5);
}

}  // namespace
}  // namespace vk
