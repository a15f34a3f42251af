/*
 * Runs entries through a tar writer and a gzip writer into a memory sink, then unpacks the stream
 * and compares raw header bytes or parsed entries with what was put in. The fixture holds the
 * three linked objects, and its finish step must come last in a test, since it closes the tar
 * stream and then the gzip stream. The cases cover field encoding, block padding, the choice
 * between split names and extended headers, and the plain names left once bytes are dropped or
 * cut. Two tests work without the fixture: one for time rounding, one for a sink that fails.
 */
#include "output/tar_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "output/gzip_writer.h"
#include "testing/fake_sink.h"
#include "testing/random.h"
#include "testing/tar_reader.h"

namespace vk {
namespace {

using tartest::field;
using tartest::octal;
using tartest::tarEntry;

// Nanoseconds count forward from the second, also before 1970, so {-1, 500000000} means -0.5 and
// not -1.5. A tie goes to the later second. At INT64_MAX a half second must stay at the maximum,
// as adding one would overflow.
TEST(RoundMtime, NearestSecondHalfGoesUp) {
  struct {
    int64_t sec, nsec, want;
  } cases[] = {
      {0, 0, 0},
      {0, 499999999, 0},
      {0, 500000000, 1},
      {10, 999999999, 11},
      {-1, 0, -1},
      {-1, 500000000, 0},   // -0.5 goes up to 0
      {-1, 499999999, -1},  // -0.500000001 stays at -1
      {-2, 500000000, -1},  // -1.5 goes up to -1
      {-2, 500000001, -1},
      {5, 1500000000, 7},  // nsec beyond a second is carried: 6.5
      {5, -1, 5},          // 4.999999999
      {INT64_MAX, 500000000, INT64_MAX},
      {INT64_MIN, 0, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundMtime(c.sec, c.nsec), c.want) << c.sec << " s " << c.nsec << " ns";
  }
}

// A tar writer over a gzip stream into memory.
class TarTest : public ::testing::Test {
 protected:
  // Declaration order matters: each object takes a pointer to the one above it. Destruction runs
  // in reverse, so the gzip writer outlives the tar writer, as the tar writer's constructor
  // requires.
  FaultySink sink_;
  gzipWriter gz_{&sink_};
  tarWriter tw_{&gz_};

  // Closes tar and gzip and returns the uncompressed stream.
  std::string finish() {
    // Tar goes first because its close still writes the last entry's padding and the two zero
    // blocks through the gzip writer.
    EXPECT_TRUE(tw_.close());
    EXPECT_TRUE(gz_.close());
    std::string tar;
    EXPECT_TRUE(tartest::gunzip(sink_.data, &tar));
    return tar;
  }

  std::vector<tarEntry> finishAndRead() {
    std::string tar = finish();
    std::vector<tarEntry> entries;
    std::string why;
    EXPECT_TRUE(tartest::readTar(tar, &entries, &why)) << why;
    return entries;
  }

  // The default numbers fit their header fields (1700000000 is below the 12-byte limit of
  // 8589934591), so an extended header appears only because of the name or a value the test sets
  // itself.
  static tarHeader file(std::string name, int64_t size = 0) {
    tarHeader h;
    h.name = std::move(name);
    h.typeflag = '0';
    h.mode = 0644;
    h.size = size;
    h.mtime = 1700000000;
    return h;
  }
};

// With no entry open, close has no content or padding to complete and adds just its 2 * 512 zero
// bytes.
TEST_F(TarTest, EmptyArchiveIsTwoZeroBlocks) { EXPECT_EQ(finish(), std::string(1024, '\0')); }

TEST_F(TarTest, HeaderFieldsAndContentPadding) {
  tarHeader h = file("etc/hosts", 5);
  h.mode = 0104755;  // only the low twelve bits are stored
  h.uid = 1000;
  h.gid = 100;
  h.uname = "alice";
  h.gname = "users";
  h.mtime = 1234567890;
  ASSERT_TRUE(tw_.writeHeader(h));
  ASSERT_TRUE(tw_.writeContent("hello", 5));
  EXPECT_EQ(tw_.remaining(), 0);
  std::string tar = finish();

  // One header block, one block for the five content bytes and their padding, and two closing zero
  // blocks.
  ASSERT_EQ(tar.size(), 512u + 512u + 1024u);
  std::string_view b(tar.data(), 512);
  EXPECT_TRUE(tartest::checksumOk(b));
  EXPECT_EQ(b.substr(0, 10), std::string_view("etc/hosts\0", 10));
  // 0104755 & 07777 leaves 04755, written as seven zero-padded octal digits and a NUL. The numeric
  // fields below follow the same pattern: 1000 is octal 1750 and 100 is octal 144.
  EXPECT_EQ(b.substr(100, 8), std::string_view("0004755\0", 8));
  EXPECT_EQ(b.substr(108, 8), std::string_view("0001750\0", 8));
  EXPECT_EQ(b.substr(116, 8), std::string_view("0000144\0", 8));
  EXPECT_EQ(b.substr(124, 12), std::string_view("00000000005\0", 12));
  EXPECT_EQ(b.substr(136, 12), std::string_view("11145401322\0", 12));
  EXPECT_EQ(b[156], '0');
  EXPECT_EQ(field(b, 157, 100), "");
  // The literal is in two pieces because "\0" followed directly by "00" would be read as a single
  // octal escape, which would drop the two version digits.
  EXPECT_EQ(b.substr(257, 8), std::string_view("ustar\0"
                                               "00",
                                               8));
  EXPECT_EQ(field(b, 265, 32), "alice");
  EXPECT_EQ(field(b, 297, 32), "users");
  EXPECT_EQ(b.substr(329, 16), std::string_view("0000000\0"
                                                "0000000\0",
                                                16));
  EXPECT_EQ(field(b, 345, 155), "");
  EXPECT_EQ(tar.substr(512, 5), "hello");
  // 512 - 5 = 507 bytes of padding, then the 1024 closing bytes.
  EXPECT_EQ(tar.substr(517), std::string(507 + 1024, '\0'));
}

TEST_F(TarTest, ContentSizesAndBlockBoundaries) {
  // Sizes 0, 512 and 513 take 0, 1 and 2 content blocks.
  const int64_t sizes[] = {0, 512, 513, 1};
  for (int64_t n : sizes) {
    ASSERT_TRUE(tw_.writeHeader(file("f" + std::to_string(n), n)));
    std::string data(static_cast<size_t>(n), 'x');
    ASSERT_TRUE(tw_.writeContent(data.data(), data.size()));
  }
  std::string tar = finish();
  // Each entry adds one header block and its content rounded up to whole blocks: 1+0, 1+1, 1+2 and
  // 1+1 for sizes 0, 512, 513 and 1, nine blocks in all. The entry of exactly 512 bytes shows that
  // a full block gets no extra padding.
  EXPECT_EQ(tar.size(), 512u * (1 + 0 + 1 + 1 + 1 + 2 + 1 + 1) + 1024u);
  std::vector<tarEntry> entries;
  std::string why;
  ASSERT_TRUE(tartest::readTar(tar, &entries, &why)) << why;
  ASSERT_EQ(entries.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(entries[i].content, std::string(static_cast<size_t>(sizes[i]), 'x'));
    EXPECT_TRUE(entries[i].pax.empty());
  }
}

TEST_F(TarTest, IncompleteContentIsCompletedWithZeros) {
  ASSERT_TRUE(tw_.writeHeader(file("a", 10)));
  ASSERT_TRUE(tw_.writeContent("abc", 3));
  EXPECT_EQ(tw_.remaining(), 7);
  ASSERT_TRUE(tw_.writeZeroContent(2));
  ASSERT_TRUE(tw_.writeContent("d", 1));
  // After 3 + 2 + 1 bytes only 4 of the 10 are left, so 5 is refused before anything is written.
  // This error is not kept in the writer, so the calls that follow still work.
  EXPECT_FALSE(tw_.writeZeroContent(5));  // more than the entry expects
  ASSERT_TRUE(tw_.padContent());
  EXPECT_EQ(tw_.remaining(), 0);
  ASSERT_TRUE(tw_.writeHeader(file("b", 4)));
  ASSERT_TRUE(tw_.writeContent("xy", 2));  // the rest is filled by the next header
  // Opening this entry first completes "b" with its 2 outstanding bytes and 508 bytes of block
  // padding, so the new header starts on a block boundary.
  ASSERT_TRUE(tw_.writeHeader(file("c", 3)));
  // The first 3 bytes are written before the error is returned, so the entry is complete and the
  // archive can still be closed normally.
  EXPECT_FALSE(tw_.writeContent("12345", 5));  // cut to the declared size
  auto entries = finishAndRead();
  ASSERT_EQ(entries.size(), 3u);
  // The explicit length keeps the embedded NULs, which would otherwise end the string after "abc".
  EXPECT_EQ(entries[0].content, std::string("abc\0\0d\0\0\0\0", 10));
  EXPECT_EQ(entries[1].content, std::string("xy\0\0", 4));
  EXPECT_EQ(entries[2].content, "123");
}

TEST_F(TarTest, LongNamesUsePrefixOrPax) {
  const std::string a155(155, 'a');
  struct {
    std::string name;
    bool pax;
    std::string prefix, rest;
  } cases[] = {
      {std::string(100, 'n'), false, "", std::string(100, 'n')},
      {"d/" + std::string(100, 'n'), false, "d", std::string(100, 'n')},
      {a155 + "/b", false, a155, "b"},
      {"x/" + a155 + "/b", true, "", ""},  // the cut within 156 bytes leaves a rest of 157
      {std::string(156, 'a') + "/b", true, "", ""},  // no "/" among the first 156 bytes
      {"d/" + std::string(101, 'n'), true, "", ""},  // rest longer than 100
      {"/" + std::string(120, 'n'), true, "", ""},   // empty prefix
      {std::string(120, 'n') + "/", true, "", ""},   // empty rest
      {"p/q/" + std::string(99, 'r') + "/s", false, "p/q/" + std::string(99, 'r'), "s"},
  };
  // The names are the sole reason for an extended header here. A leading "/" gets a "path" record
  // through the member-name check, before any split is tried; the other long names get one only
  // when no split works.
  for (const auto& c : cases) {
    ASSERT_TRUE(tw_.writeHeader(file(c.name)));
  }
  auto entries = finishAndRead();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& c = cases[i];
    const auto& e = entries[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!e.pax.empty(), c.pax);
    if (c.pax) {
      EXPECT_EQ(e.pax.at("path"), c.name);
      EXPECT_EQ(e.paxKeys.size(), 1u);
      // The plain name never begins with "/".
      std::string_view plain = std::string_view(c.name).substr(0, 100);
      while (plain.starts_with('/')) plain.remove_prefix(1);
      // Cutting to 100 bytes comes before dropping the leading "/", so "/" and 120 letters leave
      // 99 letters in the field, not 100.
      EXPECT_EQ(field(e.header, 0, 100), plain);
      EXPECT_EQ(field(e.header, 345, 155), "");
    } else {
      EXPECT_EQ(field(e.header, 345, 155), c.prefix);
      EXPECT_EQ(field(e.header, 0, 100), c.rest);
      EXPECT_EQ(e.name, c.name);
    }
  }
}

TEST_F(TarTest, ExtendedHeaderTakesTheNameEvenWhenItCouldBeSplit) {
  // Each name would fit prefix and name fields; a value that needs the
  // extended header puts the name there too, and the header keeps the
  // plain form.
  const std::string name = std::string(60, 'd') + "/" + std::string(60, 'f');
  const std::string shortName = "dir/file";
  struct {
    const char* what;
    std::string name;
    void (*set)(tarHeader&);
    std::vector<std::string> keys;
  } cases[] = {
      {"long link",
       name,
       [](tarHeader& h) { h.linkname = std::string(101, 'l'); },
       {"linkpath", "path"}},
      {"non-ASCII link",
       name,
       [](tarHeader& h) { h.linkname = "t\xc3\xa9"; },
       {"linkpath", "path"}},
      {"large uid", name, [](tarHeader& h) { h.uid = 2097152; }, {"path", "uid"}},
      {"long group name",
       name,
       [](tarHeader& h) { h.gname = std::string(33, 'g'); },
       {"gname", "path"}},
      {"early time", name, [](tarHeader& h) { h.mtime = -1; }, {"mtime", "path"}},
      {"short name, long link",
       shortName,
       [](tarHeader& h) { h.linkname = std::string(101, 'l'); },
       {"linkpath"}},
      {"nothing else", name, [](tarHeader&) {}, {}},
  };
  for (const auto& c : cases) {
    tarHeader h = file(c.name);
    h.typeflag = '2';
    c.set(h);
    ASSERT_TRUE(tw_.writeHeader(h)) << c.what;
  }
  auto entries = finishAndRead();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& c = cases[i];
    const tarEntry& e = entries[i];
    SCOPED_TRACE(c.what);
    // Keys must come out in alphabetical order, whichever field made the extended header
    // necessary. "path" joins them for the 121-byte name but not for "dir/file", which fits the
    // name field alone.
    EXPECT_EQ(e.paxKeys, c.keys);
    if (c.keys.empty()) {
      EXPECT_EQ(field(e.header, 345, 155), std::string(60, 'd'));
      EXPECT_EQ(field(e.header, 0, 100), std::string(60, 'f'));
      continue;
    }
    if (c.name.size() > 100) {
      EXPECT_EQ(e.pax.at("path"), c.name);
    }
    // The long name is cut to 60 "d", the "/" and 39 "f", with the prefix left empty, instead of
    // being split.
    EXPECT_EQ(field(e.header, 0, 100), c.name.substr(0, 100));
    EXPECT_EQ(field(e.header, 345, 155), "");
    EXPECT_EQ(e.header[156], '2');
  }
}

TEST_F(TarTest, PaxRecordsForValuesThatDoNotFit) {
  tarHeader h = file("dir/sub/caf\xc3\xa9.txt", 3);
  h.typeflag = '2';
  h.linkname = std::string(101, 'l');
  h.uid = 2097152;  // one above octal 7777777
  h.gid = 4294967294;
  h.uname = std::string(33, 'u');
  h.gname = "gr\xc3\xbcp";
  h.mtime = -1;
  ASSERT_TRUE(tw_.writeHeader(h));
  ASSERT_TRUE(tw_.writeContent("abc", 3));
  // Fits everywhere: no extended header.
  tarHeader plain = file("plain");
  // These are the largest values that fit: 2097151 is seven octal sevens and 8589934591 is eleven.
  // The 32-byte owner name fills its field completely, with no terminating NUL.
  plain.uid = 2097151;
  plain.mtime = 8589934591;
  plain.uname = std::string(32, 'u');
  ASSERT_TRUE(tw_.writeHeader(plain));
  auto entries = finishAndRead();
  ASSERT_EQ(entries.size(), 2u);

  const auto& e = entries[0];
  // "size" is missing because 3 fits its field; a record is written only for a value that does not
  // fit.
  std::vector<std::string> keys = {"gid", "gname", "linkpath", "mtime", "path", "uid", "uname"};
  EXPECT_EQ(e.paxKeys, keys);
  EXPECT_EQ(e.pax.at("gid"), "4294967294");
  EXPECT_EQ(e.pax.at("gname"), "gr\xc3\xbcp");
  EXPECT_EQ(e.pax.at("linkpath"), h.linkname);
  EXPECT_EQ(e.pax.at("mtime"), "-1");
  EXPECT_EQ(e.pax.at("path"), h.name);
  EXPECT_EQ(e.pax.at("uid"), "2097152");
  EXPECT_EQ(e.pax.at("uname"), h.uname);

  // The extended header itself.
  std::string_view x = e.paxHeader;
  EXPECT_EQ(x[156], 'x');
  // The "PaxHeaders.0" element is inserted into the full name first, and the two bytes of the
  // accented letter are dropped afterwards.
  EXPECT_EQ(field(x, 0, 100), "dir/sub/PaxHeaders.0/caf.txt");
  EXPECT_EQ(octal(x, 100, 8), 0);
  EXPECT_EQ(octal(x, 108, 8), 0);
  EXPECT_EQ(octal(x, 116, 8), 0);
  EXPECT_EQ(octal(x, 136, 12), 0);
  EXPECT_EQ(field(x, 265, 32), "");

  // The entry's own header: stripped, cut, 0 where a number does not fit.
  std::string_view b = e.header;
  EXPECT_EQ(field(b, 0, 100), "dir/sub/caf.txt");
  EXPECT_EQ(field(b, 157, 100), std::string(100, 'l'));
  EXPECT_EQ(octal(b, 108, 8), 0);
  EXPECT_EQ(octal(b, 116, 8), 0);
  EXPECT_EQ(octal(b, 136, 12), 0);
  // The size stays real in the plain header although other numbers fall back to 0, so a reader can
  // still find where the content ends.
  EXPECT_EQ(octal(b, 124, 12), 3);
  EXPECT_EQ(field(b, 265, 32), std::string(32, 'u'));
  EXPECT_EQ(field(b, 297, 32), "grp");
  EXPECT_EQ(e.content, "abc");

  const auto& p = entries[1];
  EXPECT_TRUE(p.pax.empty());
  EXPECT_EQ(octal(p.header, 108, 8), 2097151);
  EXPECT_EQ(octal(p.header, 136, 12), 8589934591);
}

TEST_F(TarTest, PaxRecordLengthsCountThemselves) {
  // Path lengths that carry the record length across 9/10, 99/100 and
  // 999/1000.
  std::vector<std::string> names;
  // A record is its path length plus 7 bytes, plus the digits of the total. With n = 1 the path
  // has 2 bytes: 9 + 1 gives 10, which needs two digits, so the total becomes 11. Totals of 10,
  // 100 and 1000 therefore cannot occur, and the writer has to step over them.
  for (size_t n = 0; n < 1100; n += (n < 120 ? 1 : 37)) {
    // The non-ASCII first byte forces a "path" record even for names short enough for the name
    // field.
    names.push_back("\xff" + std::string(n, 'a'));
  }
  // The wide steps above could miss the last change of digits: n = 988 gives a record of 999 bytes
  // and n = 989 one of 1001.
  for (size_t n = 985; n < 1000; n++) names.push_back("\xff" + std::string(n, 'b'));
  for (const auto& n : names) ASSERT_TRUE(tw_.writeHeader(file(n)));
  auto entries = finishAndRead();
  ASSERT_EQ(entries.size(), names.size());
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(entries[i].pax.at("path"), names[i]);
  }
}

TEST_F(TarTest, PaxHeaderNames) {
  struct {
    std::string name, want;
  } cases[] = {
      {"\xc3\xa9", "PaxHeaders.0/"},
      {"top\xc3\xa9", "PaxHeaders.0/top"},
      {"a/b/\xc3\xa9x", "a/b/PaxHeaders.0/x"},
      {"\xc3\xa9/" + std::string(120, 'z'), "PaxHeaders.0/" + std::string(86, 'z')},
  };
  for (const auto& c : cases) ASSERT_TRUE(tw_.writeHeader(file(c.name)));
  auto entries = finishAndRead();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); i++) {
    // In the last case dropping the first directory's bytes leaves "/PaxHeaders.0/" and the
    // letters. The cut to 100 bytes keeps 86 of them, and then the leading "/" goes.
    EXPECT_EQ(field(entries[i].paxHeader, 0, 100), cases[i].want) << i;
    EXPECT_EQ(entries[i].pax.at("path"), cases[i].name);
  }
}

// Where bytes are dropped from a name or it is cut, the plain header (and
// the extended header's own name) still has no ".." component and no
// leading "/"; the "path" record keeps the name exactly.
TEST_F(TarTest, PlainNamesNeverEscape) {
  const std::string e = "\xc3\xa9";
  const std::vector<std::string> names = {
      "..",
      "../x",
      "/abs",
      "a/../b",
      "..." + e,
      ".." + e + "/.." + e + "/.." + e + "/etc/cron.d/evil",
      "a/.." + e,
      std::string(97, 'q') + "/..." + e + "/z",  // cut at 100 bytes leaves "/.."
      "./.." + e + "/" + std::string(150, 'w'),
  };
  for (const auto& n : names) ASSERT_TRUE(tw_.writeHeader(file(n)));
  auto entries = finishAndRead();
  ASSERT_EQ(entries.size(), names.size());
  // Compares whole path components instead of calling the writer's own check, so a fault there
  // cannot hide itself here. "a/../b" counts because its second component is exactly "..", while
  // "..." does not.
  auto escapes = [](std::string_view p) {
    if (p.starts_with('/')) return true;
    size_t i = 0;
    for (;;) {
      size_t j = p.find('/', i);
      std::string_view c = p.substr(i, j == std::string_view::npos ? p.npos : j - i);
      if (c == "..") return true;
      if (j == std::string_view::npos) return false;
      i = j + 1;
    }
  };
  for (size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i].pax.at("path"), names[i]);
    std::string plain = field(entries[i].header, 0, 100);
    EXPECT_FALSE(plain.empty());
    EXPECT_FALSE(escapes(plain)) << plain;
    EXPECT_FALSE(escapes(field(entries[i].header, 345, 155)));
    EXPECT_FALSE(escapes(field(entries[i].paxHeader, 0, 100)));
  }
}

TEST(TarErrors, FirstWriteErrorIsKept) {
  FaultySink sink;
  sink.failAtByte = 10;
  gzipWriter gz(&sink);
  tarWriter tw(&gz);
  // Random bytes hardly compress, so a mebibyte of them makes the gzip writer pass output to the
  // sink during writeContent instead of holding it all back until close.
  const std::string noise = testutil::randomBytes(1 << 20, 7);
  tarHeader h;
  h.name = "big";
  h.size = static_cast<int64_t>(noise.size());
  ASSERT_TRUE(tw.writeHeader(h));
  Status s = tw.writeContent(noise.data(), noise.size());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), FaultySink::writeError().message());
  // This header is valid in itself, so its failure can come only from the error kept earlier. The
  // writer checks for that error first in writeHeader and in close, before writing anything.
  h.name = "next";
  h.size = 0;
  Status again = tw.writeHeader(h);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), s.error().message());
  Status closed = tw.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), s.error().message());
}

}  // namespace
}  // namespace vk
