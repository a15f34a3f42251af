#include "delta/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "output/fake_sink_test_util.h"
#include "output/gzip_writer.h"

namespace vk {
namespace {

const std::string kPlainHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

std::string rawDeflate(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void appendLE(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// One member: the given header bytes, the compressed content, the trailer.
std::string member(const std::string& content, const std::string& header = kPlainHeader) {
  std::string m = header + rawDeflate(content);
  appendLE(m, crcOf(content), 4);
  appendLE(m, static_cast<uint32_t>(content.size()), 4);
  return m;
}

// A header with the optional fields; FHCRC is computed over everything
// before it unless badHcrc.
std::string headerWith(const std::string* extra, const char* name, const char* comment,
                       bool hcrc, bool badHcrc = false) {
  unsigned flags = (hcrc ? 0x02 : 0) | (extra ? 0x04 : 0) | (name ? 0x08 : 0) |
                   (comment ? 0x10 : 0);
  std::string h = kPlainHeader;
  h[3] = static_cast<char>(flags);
  h[4] = 0x12;  // a modification time, ignored
  if (extra) {
    appendLE(h, static_cast<uint32_t>(extra->size()), 2);
    h += *extra;
  }
  if (name) h += std::string(name) + '\0';
  if (comment) h += std::string(comment) + '\0';
  if (hcrc) appendLE(h, (crcOf(h) & 0xffff) ^ (badHcrc ? 1 : 0), 2);
  return h;
}

std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A Source that hands out at most `chunk` bytes per read and then, when
// failAfter is set, fails instead of reporting the end.
class testSource : public Source {
 public:
  testSource(std::string data, size_t chunk, bool failAfter = false)
      : data_(std::move(data)), chunk_(chunk), failAfter_(failAfter) {}
  Result<size_t> read(void* buf, size_t n) override {
    reads++;
    if (pos_ == data_.size() && failAfter_) {
      return std::unexpected<Error>(Error::sys("read", "/m.gz", EIO));
    }
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0, chunk_;
  bool failAfter_;
};

// Reads the whole stream; returns the content or the error text prefixed
// with "ERR ".
std::string readAll(Source* src, size_t bufSize = 4096) {
  gzipReader r(src);
  if (Status st = r.start(); !st) return "ERR " + st.error().message();
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto k = r.read(buf.data(), buf.size());
    if (!k) return "ERR " + k.error().message();
    if (*k == 0) return out;
    out.append(buf.data(), *k);
  }
}

std::string readAll(const std::string& data, size_t bufSize = 4096) {
  MemorySource src(data);
  return readAll(&src, bufSize);
}

TEST(GzipReader, ReadsWhatTheWriterWrote) {
  std::string text;
  for (int i = 0; i < 30000; i++) text += "{\"p\":\"/x/" + std::to_string(i) + "\"}\n";
  const std::string contents[] = {"", "a", text, noise(400000, 1)};
  for (const auto& content : contents) {
    FaultySink sink;
    gzipWriter w(&sink);
    ASSERT_TRUE(w.write(content.data(), content.size()));
    ASSERT_TRUE(w.close());
    for (size_t bufSize : {size_t{1}, size_t{4093}, size_t{1} << 20}) {
      if (bufSize == 1 && content.size() > 50000) continue;
      SCOPED_TRACE(bufSize);
      EXPECT_EQ(readAll(sink.data, bufSize), content);
    }
    testSource trickle(sink.data, 3);
    EXPECT_EQ(readAll(&trickle), content);
  }
}

TEST(GzipReader, ConcatenatedMembersReadAsOneStream) {
  std::string big = noise(300000, 2);
  EXPECT_EQ(readAll(member("abc") + member("") + member("def\n")), "abcdef\n");
  EXPECT_EQ(readAll(member("") + member("")), "");
  EXPECT_EQ(readAll(member(big) + member("tail")), big + "tail");
}

TEST(GzipReader, OptionalHeaderFieldsAreSkipped) {
  const std::string extra = "AB\x04\x00xyzw";
  const std::string longExtra = noise(70000, 3).substr(0, 65535);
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
    EXPECT_EQ(readAll(member("content\n", c.header)), "content\n");
    EXPECT_EQ(readAll(member("one", c.header) + member("two", c.header)), "onetwo");
    testSource trickle(member("content\n", c.header), 1);
    EXPECT_EQ(readAll(&trickle), "content\n");
  }
}

TEST(GzipReader, BadHeadersAndTrailers) {
  std::string good = member("hello\n");
  std::string badMagic = good;
  badMagic[1] = 'x';
  std::string badMethod = good;
  badMethod[2] = 7;
  std::string reservedFlag = good;
  reservedFlag[3] = 0x20;
  std::string badCrc = good;
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badLen = good;
  badLen[badLen.size() - 1] ^= 0x40;
  struct badCase {
    const char* name;
    std::string data;
    std::string want;
  };
  const badCase cases[] = {
      {"empty input", "", "ERR EOF"},
      {"one byte", "\x1f", "ERR unexpected EOF"},
      {"nine header bytes", good.substr(0, 9), "ERR unexpected EOF"},
      {"nine bytes that are no header", "not gzip!", "ERR unexpected EOF"},
      {"wrong magic", badMagic, "ERR gzip: invalid header"},
      {"wrong method", badMethod, "ERR gzip: invalid header"},
      {"reserved flag", reservedFlag, "ERR gzip: invalid header"},
      {"plain text", "just some text that is long enough", "ERR gzip: invalid header"},
      {"wrong FHCRC", member("x", headerWith(nullptr, "n", nullptr, true, true)),
       "ERR gzip: invalid header"},
      {"header cut in FNAME", headerWith(nullptr, "name", nullptr, false).substr(0, 12),
       "ERR unexpected EOF"},
      {"header cut in FEXTRA length", kPlainHeader.substr(0, 3) + "\x04" +
                                          kPlainHeader.substr(4) + "\x05",
       "ERR unexpected EOF"},
      {"flipped CRC-32", badCrc, "ERR gzip: invalid checksum"},
      {"flipped length", badLen, "ERR gzip: invalid checksum"},
      {"one trailing byte", good + "x", "ERR unexpected EOF"},
      {"nine trailing zeros", good + std::string(9, '\0'), "ERR unexpected EOF"},
      {"ten trailing zeros", good + std::string(10, '\0'), "ERR gzip: invalid header"},
      {"long trailing garbage", good + noise(5000, 4), "ERR gzip: invalid header"},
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
  const std::string file = member(content, headerWith(&extra, "name", "comment", true));
  ASSERT_EQ(readAll(file), content);
  for (size_t len = 0; len < file.size(); len++) {
    SCOPED_TRACE(len);
    EXPECT_EQ(readAll(file.substr(0, len)), len == 0 ? "ERR EOF" : "ERR unexpected EOF");
  }
}

TEST(GzipReader, CorruptDataNamesTheOffsetInTheFile) {
  // 0x07: a final block of the reserved type 3, rejected after one byte.
  std::string bad = kPlainHeader + "\x07" + std::string(20, '\0');
  std::string first = member(noise(200000, 5));  // larger than the input buffer
  struct corruptCase {
    const char* name;
    std::string data;
    std::string want;
  };
  const corruptCase cases[] = {
      {"first member", bad, "ERR flate: corrupt input before offset 11"},
      {"after a large member", first + bad,
       "ERR flate: corrupt input before offset " + std::to_string(first.size() + 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.data), c.want);
    testSource trickle(c.data, 1000);
    EXPECT_EQ(readAll(&trickle), c.want);
  }
}

// Data decompressed before a corruption reaches the reader first, whatever
// the size of its reads; the error follows.
TEST(GzipReader, DataBeforeACorruptionComesFirst) {
  const std::string data = "garbage\n{\"p\":\"/cut";
  std::string stored = std::string("\x00", 1);  // a stored, non-final block
  stored.push_back(static_cast<char>(data.size()));
  stored.push_back('\0');
  stored.push_back(static_cast<char>(~data.size()));
  stored.push_back('\xff');
  std::string bad = kPlainHeader + stored + data + "\x07" + std::string(20, '\0');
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
  std::string data = member("abc") + "garbage garbage";
  MemorySource src(data);
  gzipReader r(&src);
  ASSERT_TRUE(r.start());
  char buf[64];
  auto k = r.read(buf, sizeof buf);
  ASSERT_TRUE(k);
  EXPECT_EQ(std::string(buf, *k), "abc");
  for (int i = 0; i < 2; i++) {
    k = r.read(buf, sizeof buf);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), "gzip: invalid header");
  }
}

TEST(GzipReader, SourceErrorsPassThroughUnchanged) {
  const std::string want = Error::sys("read", "/m.gz", EIO).message();
  std::string good = member(noise(1000, 6));
  for (size_t len : {size_t{0}, size_t{4}, size_t{10}, size_t{300}, good.size() - 3, good.size()}) {
    SCOPED_TRACE(len);
    testSource src(good.substr(0, len), 100, /*failAfter=*/true);
    EXPECT_EQ(readAll(&src), "ERR " + want);
  }

  testSource src(good.substr(0, 300), 100, true);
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
      member(content, headerWith(&extra, "n", "c", true)) + member(content.substr(0, 99));
  std::mt19937 rng(8);
  for (int round = 0; round < 3000; round++) {
    std::string d = file;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; i++) d[rng() % d.size()] ^= static_cast<char>(1 + rng() % 255);
    if (rng() % 4 == 0) d.resize(rng() % d.size());
    std::string got = readAll(d, 1 + rng() % 5000);
    if (got.rfind("ERR ", 0) != 0) {
      EXPECT_LE(got.size(), 2 * (content.size() + 99));
    }
  }
}

}  // namespace
}  // namespace vk
