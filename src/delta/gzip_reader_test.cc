/*
 * Runs the gzip reader over streams built in memory: valid, cut short, corrupted and randomly
 * damaged. Headers and members are put together as strings and usually go through readAll, whose
 * result is either the whole content or "ERR " followed by the error text, so one string
 * comparison covers both outcomes. chunkSource feeds the same bytes in small pieces, which moves
 * the points where the reader refills its input, or ends them with a read error. Tests that care
 * about single reads drive the reader by hand, calling start and then read until it fails.
 */
#include "delta/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/gzip.h"
#include "testing/gzip_read.h"
#include "testing/random.h"
#include "testing/sources.h"

namespace vk {
namespace {

using testutil::appendLE;
using testutil::chunkSource;
using testutil::crcOf;
using testutil::gzipMember;
using testutil::kGzipHeader;
using testutil::randomBytes;
using testutil::readAll;

// A header with the optional fields; FHCRC is computed over everything
// before it unless badHcrc.
std::string headerWith(const std::string* extra, const char* name, const char* comment, bool hcrc,
                       bool badHcrc = false) {
  // A null pointer leaves a field out, while an empty extra still sets its bit and writes a length
  // of 0. With extra and hcrc alone the flags are 0x04 | 0x02 = 0x06.
  unsigned flags =
      (hcrc ? 0x02 : 0) | (extra ? 0x04 : 0) | (name ? 0x08 : 0) | (comment ? 0x10 : 0);
  std::string h = kGzipHeader;
  h[3] = static_cast<char>(flags);
  h[4] = 0x12;  // a modification time, ignored
  // The fields must follow in the order extra, name, comment, checksum, because the reader parses
  // them in that order and nothing in the header marks where one begins.
  if (extra) {
    appendLE(h, static_cast<uint32_t>(extra->size()), 2);
    h += *extra;
  }
  if (name) h += std::string(name) + '\0';
  if (comment) h += std::string(comment) + '\0';
  // Must stay last, since it covers all the bytes gathered so far. The stored value is the low 16
  // bits of their CRC-32, and badHcrc flips its lowest bit, so the value is sure to mismatch.
  if (hcrc) appendLE(h, (crcOf(h) & 0xffff) ^ (badHcrc ? 1 : 0), 2);
  return h;
}

TEST(GzipReader, ConcatenatedMembersReadAsOneStream) {
  // Random bytes hardly compress, so this member outgrows the reader's 128 KiB input buffer, and
  // its trailer and the next header are reached only after refills.
  std::string big = randomBytes(300000, 2);
  EXPECT_EQ(readAll(gzipMember("abc") + gzipMember("") + gzipMember("def\n")), "abcdef\n");
  // An empty member yields no bytes, yet read may return 0 only at the end of the stream, so the
  // reader has to go on to the next member by itself.
  EXPECT_EQ(readAll(gzipMember("") + gzipMember("")), "");
  EXPECT_EQ(readAll(gzipMember(big) + gzipMember("tail")), big + "tail");
}

TEST(GzipReader, OptionalHeaderFieldsAreSkipped) {
  const std::string extra = "AB\x04\x00xyzw";
  // 65535 is the largest length the two-byte FEXTRA size can hold.
  const std::string longExtra = randomBytes(70000, 3).substr(0, 65535);
  // Longer than the 131072-byte input buffer, so the search for the terminating zero goes on
  // across a refill, with the header checksum folded in piece by piece.
  const std::string longName(200000, 'n');
  const std::string noExtra;
  struct headerCase {
    const char* name;
    std::string header;
  };
  const headerCase cases[] = {
      {"FNAME", headerWith(nullptr, "manifest.jsonl", nullptr, false)},
      {"FEXTRA", headerWith(&extra, nullptr, nullptr, false)},
      {"FEXTRA of maximum length", headerWith(&longExtra, nullptr, nullptr, false)},
      {"empty FEXTRA", headerWith(&noExtra, nullptr, nullptr, false)},
      {"FCOMMENT", headerWith(nullptr, nullptr, "a comment", false)},
      {"FHCRC", headerWith(nullptr, nullptr, nullptr, true)},
      {"all of them", headerWith(&extra, "n", "c", true)},
      {"long FNAME across input buffers", headerWith(nullptr, longName.c_str(), nullptr, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(gzipMember("content\n", c.header)), "content\n");
    // The second header is parsed on another path, after a trailer, where the decompressor is
    // reset instead of initialised.
    EXPECT_EQ(readAll(gzipMember("one", c.header) + gzipMember("two", c.header)), "onetwo");
    // One byte per read splits each multi-byte field, header and trailer included.
    chunkSource trickle(gzipMember("content\n", c.header), 1);
    EXPECT_EQ(readAll(&trickle), "content\n");
  }
}

TEST(GzipReader, BadHeadersAndTrailers) {
  std::string good = gzipMember("hello\n");
  std::string badMagic = good;
  badMagic[1] = 'x';
  std::string badMethod = good;
  badMethod[2] = 7;
  std::string reservedFlag = good;
  reservedFlag[3] = 0x20;
  std::string badCrc = good;
  // The last 8 bytes are the trailer, CRC-32 first and then the length, both little-endian. Below,
  // the top length byte is changed, turning 6 into 6 + 0x40000000.
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badLen = good;
  badLen[badLen.size() - 1] ^= 0x40;
  struct badCase {
    const char* name;
    std::string data;
    std::string want;
  };
  // The reader collects 10 bytes before it looks at any of them, so fewer than 10 give "unexpected
  // EOF" whatever they hold, and 10 or more that are no header give "invalid header". That is why
  // nine and ten trailing zeros differ.
  const badCase cases[] = {
      {"empty input", "", "ERR EOF"},
      {"one byte", "\x1f", "ERR unexpected EOF"},
      {"nine header bytes", good.substr(0, 9), "ERR unexpected EOF"},
      {"nine bytes that are no header", "not gzip!", "ERR unexpected EOF"},
      {"wrong magic", badMagic, "ERR gzip: invalid header"},
      {"wrong method", badMethod, "ERR gzip: invalid header"},
      {"reserved flag", reservedFlag, "ERR gzip: invalid header"},
      {"plain text", "just some text that is long enough", "ERR gzip: invalid header"},
      {"wrong FHCRC", gzipMember("x", headerWith(nullptr, "n", nullptr, true, true)),
       "ERR gzip: invalid header"},
      {"header cut in FNAME", headerWith(nullptr, "name", nullptr, false).substr(0, 12),
       "ERR unexpected EOF"},
      {"header cut in FEXTRA length",
       kGzipHeader.substr(0, 3) + "\x04" + kGzipHeader.substr(4) + "\x05", "ERR unexpected EOF"},
      {"flipped CRC-32", badCrc, "ERR gzip: invalid checksum"},
      {"flipped length", badLen, "ERR gzip: invalid checksum"},
      {"one trailing byte", good + "x", "ERR unexpected EOF"},
      {"nine trailing zeros", good + std::string(9, '\0'), "ERR unexpected EOF"},
      {"ten trailing zeros", good + std::string(10, '\0'), "ERR gzip: invalid header"},
      {"long trailing garbage", good + randomBytes(5000, 4), "ERR gzip: invalid header"},
      {"second member cut in its header", good + good.substr(0, 5), "ERR unexpected EOF"},
      {"second member cut in its data", good + good.substr(0, 14), "ERR unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.data), c.want);
  }
}

// Every proper prefix of a valid file fails: "EOF" when empty, otherwise
// "unexpected EOF", wherever the cut falls (header, optional fields, data,
// trailer).
TEST(GzipReader, EveryCutIsUnexpectedEOF) {
  std::string content;
  for (int i = 0; i < 40; i++) content += "line number " + std::to_string(i) + "\r\n";
  const std::string extra = "XY\x02\x00ab";
  // A single member on purpose: with two, the cut between them would leave a valid file.
  const std::string file = gzipMember(content, headerWith(&extra, "name", "comment", true));
  ASSERT_EQ(readAll(file), content);
  for (size_t len = 0; len < file.size(); len++) {
    SCOPED_TRACE(len);
    EXPECT_EQ(readAll(file.substr(0, len)), len == 0 ? "ERR EOF" : "ERR unexpected EOF");
  }
}

TEST(GzipReader, CorruptDataNamesTheOffsetInTheFile) {
  // 0x07: a final block of the reserved type 3, rejected after one byte.
  std::string bad = kGzipHeader + "\x07" + std::string(20, '\0');
  std::string first = gzipMember(randomBytes(200000, 5));  // larger than the input buffer
  struct corruptCase {
    const char* name;
    std::string data;
    std::string want;
  };
  // The offset counts compressed bytes consumed: the 10-byte header plus the rejected block byte
  // make 11. In the second case it must also include the input buffers already used up.
  const corruptCase cases[] = {
      {"first member", bad, "ERR flate: corrupt input before offset 11"},
      {"after a large member", first + bad,
       "ERR flate: corrupt input before offset " + std::to_string(first.size() + 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.data), c.want);
    chunkSource trickle(c.data, 1000);
    EXPECT_EQ(readAll(&trickle), c.want);
  }
}

// Data decompressed before a corruption reaches the reader first, whatever
// the size of its reads; the error follows.
TEST(GzipReader, DataBeforeACorruptionComesFirst) {
  const std::string data = "garbage\n{\"p\":\"/cut";
  // The explicit length keeps the zero byte, which a plain literal would lose. A stored block goes
  // on with its length and the complement of that length, low byte first: 18 bytes give 12 00 ED
  // FF.
  std::string stored = std::string("\x00", 1);  // a stored, non-final block
  stored.push_back(static_cast<char>(data.size()));
  stored.push_back('\0');
  stored.push_back(static_cast<char>(~data.size()));
  stored.push_back('\xff');
  std::string bad = kGzipHeader + stored + data + "\x07" + std::string(20, '\0');
  // With 4096 the 18 good bytes and the bad block meet in one call, so the reader has to return
  // the bytes and hold the error back for the next read.
  for (size_t bufSize : {size_t{1}, size_t{4}, size_t{4096}}) {
    MemorySource src(bad);
    gzipReader reader(&src);
    ASSERT_TRUE(reader.start());
    std::string out;
    std::vector<char> buf(bufSize);
    std::string err;
    for (;;) {
      auto k = reader.read(buf.data(), buf.size());
      if (!k) {
        err = k.error().message();
        break;
      }
      ASSERT_NE(*k, 0u) << "the stream must not end cleanly";
      out.append(buf.data(), *k);
    }
    EXPECT_EQ(out, data) << bufSize;
    EXPECT_EQ(err.rfind("flate: corrupt input before offset ", 0), 0u) << err;
  }
}

TEST(GzipReader, ErrorsAreKept) {
  // The garbage is 15 bytes long, enough for a full header, hence "invalid header" and not
  // "unexpected EOF".
  std::string data = gzipMember("abc") + "garbage garbage";
  MemorySource src(data);
  gzipReader r(&src);
  ASSERT_TRUE(r.start());
  char buf[64];
  auto k = r.read(buf, sizeof buf);
  ASSERT_TRUE(k);
  EXPECT_EQ(std::string(buf, *k), "abc");
  // The first round finds the error while moving past the member's trailer; the second gets the
  // kept copy.
  for (int i = 0; i < 2; i++) {
    k = r.read(buf, sizeof buf);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "gzip: invalid header");
  }
}

TEST(GzipReader, SourceErrorsPassThroughUnchanged) {
  const std::string want = Error::sys("read", "/m.gz", EIO).message();
  std::string good = gzipMember(randomBytes(1000, 6));
  // The source fails before the header, inside it, right after it, in the data, in the trailer and
  // after a complete member. The last also fails, as the reader must still look for another
  // member.
  for (size_t len : {size_t{0}, size_t{4}, size_t{10}, size_t{300}, good.size() - 3, good.size()}) {
    SCOPED_TRACE(len);
    chunkSource src(good.substr(0, len), 100, /*failAfter=*/true, "/m.gz");
    EXPECT_EQ(readAll(&src), "ERR " + want);
  }

  chunkSource src(good.substr(0, 300), 100, true, "/m.gz");
  gzipReader r(&src);
  ASSERT_TRUE(r.start());
  char buf[4096];
  Result<size_t> k = size_t{0};
  while ((k = r.read(buf, sizeof buf))) ASSERT_GT(*k, 0u);
  int reads = src.reads;
  k = r.read(buf, sizeof buf);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), want);
  EXPECT_EQ(src.reads, reads) << "a kept error must not read again";
}

// Random damage must end in a clean error or a clean result, never in a
// crash, a hang or unbounded memory.
TEST(GzipReader, SurvivesRandomDamage) {
  std::string content;
  for (int i = 0; i < 300; i++) content += "{\"p\":\"/usr/lib/" + std::to_string(i * 7) + "\"}\n";
  const std::string extra = "ab\x01\x00z";
  const std::string file =
      gzipMember(content, headerWith(&extra, "n", "c", true)) + gzipMember(content.substr(0, 99));
  // The fixed seed repeats the same damage in each run.
  std::mt19937 rng(8);
  for (int round = 0; round < 3000; round++) {
    std::string d = file;
    int flips = 1 + static_cast<int>(rng() % 4);
    // The XOR value is 1 to 255, never 0, so each step changes the byte it hits.
    for (int i = 0; i < flips; i++) d[rng() % d.size()] ^= static_cast<char>(1 + rng() % 255);
    if (rng() % 4 == 0) d.resize(rng() % d.size());
    std::string got = readAll(d, 1 + rng() % 5000);
    // A clean result is possible: the second member has no header checksum, so a changed
    // modification time there goes unnoticed.
    if (got.rfind("ERR ", 0) != 0) {
      EXPECT_LE(got.size(), 2 * (content.size() + 99));
    }
  }
}

}  // namespace
}  // namespace vk
