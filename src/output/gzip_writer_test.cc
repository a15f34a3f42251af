/*
 * Drives the compressor over an in-memory sink and checks the result from outside: fixed header,
 * decompressed content, and the checksum and length in the trailer. Further cases cover zero runs
 * long enough to be spliced in precompressed, and errors from the sink. The error cases depend on
 * the writer's 64 KiB output buffer: short output reaches the sink only at close, so the amount
 * written decides which call reports the failure.
 */
#include "output/gzip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>

#include "testing/fake_sink.h"
#include "testing/random.h"
#include "testing/tar_reader.h"

namespace vk {
namespace {

using tartest::gunzipWhole;
using tartest::kHeader;

// Reads four bytes, least significant first, as the trailer stores them. The cast to unsigned char
// keeps bytes above 0x7f from being sign-extended.
uint32_t le32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

using testutil::randomBytes;

struct roundTripCase {
  const char* name;
  std::string content;
  size_t chunk;  // size of the pieces handed to write
};

TEST(GzipWriter, RoundTripsThroughZlibWithExactHeaderAndTrailer) {
  std::string text;
  for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i) + "\n";
  const roundTripCase cases[] = {
      {"one byte", "x", 1},
      {"text in odd pieces", text, 777},
      {"text at once", text, text.size()},
      {"incompressible, several output loads", randomBytes(300000, 1), 65536},
      {"incompressible in tiny pieces", randomBytes(70000, 2), 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultySink sink;
    gzipWriter gz(&sink);
    for (size_t at = 0; at < c.content.size(); at += c.chunk) {
      size_t k = std::min(c.chunk, c.content.size() - at);
      ASSERT_TRUE(gz.write(c.content.data() + at, k));
    }
    ASSERT_TRUE(gz.close());
    // Header (10) plus trailer (8); the offsets taken from the end below need at least this much.
    ASSERT_GE(sink.data.size(), 18u);
    EXPECT_EQ(sink.data.substr(0, 10), kHeader);
    EXPECT_EQ(gunzipWhole(sink.data), c.content);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.content.data()),
                      static_cast<uInt>(c.content.size()));
    EXPECT_EQ(le32(sink.data, sink.data.size() - 8), crc);
    // The trailer holds the length modulo 2^32, which equals the size for contents this short.
    EXPECT_EQ(le32(sink.data, sink.data.size() - 4), c.content.size());
  }
}

TEST(GzipWriter, NothingWrittenGivesValidEmptyMember) {
  FaultySink sink;
  gzipWriter gz(&sink);
  ASSERT_TRUE(gz.write("", 0));
  EXPECT_TRUE(sink.data.empty()) << "nothing leaves before there is output";
  ASSERT_TRUE(gz.close());
  EXPECT_EQ(sink.data.substr(0, 10), kHeader);
  EXPECT_EQ(gunzipWhole(sink.data), "");
  // CRC-32 and length of no data are both 0.
  EXPECT_EQ(sink.data.substr(sink.data.size() - 8), std::string(8, '\0'));
}

TEST(GzipWriter, WriteZerosFeedsZeroBytes) {
  FaultySink sink;
  gzipWriter gz(&sink);
  ASSERT_TRUE(gz.write("ab", 2));
  // Below the 1 MiB chunk length, so these zeros are compressed in the ordinary way: three pieces
  // of 65536 and one of 3393.
  ASSERT_TRUE(gz.writeZeros(200001));
  ASSERT_TRUE(gz.writeZeros(0));
  ASSERT_TRUE(gz.write("cd", 2));
  ASSERT_TRUE(gz.close());
  EXPECT_EQ(gunzipWhole(sink.data), "ab" + std::string(200001, '\0') + "cd");
}

// Long runs of zeros (holes of sparse files) are not compressed again: the
// output stays small, and what follows the run still refers correctly to
// what came before it.
TEST(GzipWriter, LongZeroRunsAreCheap) {
  FaultySink sink;
  gzipWriter gz(&sink);
  std::string head = "header text that repeats: abcabcabcabc";
  // Three repeats of the precompressed 1 MiB chunk, then 12345 zeros compressed as they come.
  const uint64_t run = (uint64_t{3} << 20) + 12345;
  ASSERT_TRUE(gz.write(head.data(), head.size()));
  ASSERT_TRUE(gz.writeZeros(run));
  // Same text as before the run: the full flush dropped the history, so a match reaching back
  // across the spliced chunks would decode wrongly.
  ASSERT_TRUE(gz.write(head.data(), head.size()));
  // Exactly one chunk, the shortest run that is spliced, with no remainder.
  ASSERT_TRUE(gz.writeZeros(uint64_t{1} << 20));
  ASSERT_TRUE(gz.close());
  EXPECT_LT(sink.data.size(), 20000u);
  std::string want = head + std::string(run, '\0') + head + std::string(size_t{1} << 20, '\0');
  EXPECT_TRUE(gunzipWhole(sink.data) == want);
}

// The first error from below is kept: every later call returns it and
// nothing more reaches the sink.
TEST(GzipWriter, KeepsFirstErrorFromBelow) {
  struct errCase {
    const char* name;
    int64_t failAt;  // negative: counted back from the end of the full output
    size_t content;  // bytes of noise written before close
    bool failsInWrite;
  };
  // Noise hardly compresses, so 200000 bytes overflow the output buffer while writing. A limit of
  // 70000 lets the first load of 65536 through and stops the second, whereas 100 bytes stay
  // buffered until close.
  const errCase cases[] = {
      {"at the first byte, during write", 0, 200000, true},
      {"inside the first load, during write", 5, 200000, true},
      {"inside a later load, during write", 70000, 200000, true},
      {"only at close", 12, 100, false},
      {"in the trailer at close", -3, 100, false},
  };
  const std::string data = randomBytes(200000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t failAt = c.failAt;
    // Resolves a negative limit against the length of a fault-free run on the same input: -3 lands
    // inside the 8-byte trailer.
    if (failAt < 0) {
      FaultySink ref;
      gzipWriter full(&ref);
      ASSERT_TRUE(full.write(data.data(), c.content));
      ASSERT_TRUE(full.close());
      failAt += static_cast<int64_t>(ref.data.size());
    }
    FaultySink sink;
    sink.failAtByte = failAt;
    gzipWriter gz(&sink);
    std::string firstErr;
    for (size_t at = 0; at < c.content && firstErr.empty(); at += 1000) {
      Status st = gz.write(data.data() + at, std::min<size_t>(1000, c.content - at));
      if (!st) firstErr = st.error().message();
    }
    EXPECT_EQ(!firstErr.empty(), c.failsInWrite);
    Status st = gz.close();
    ASSERT_FALSE(st);
    if (firstErr.empty()) firstErr = st.error().message();
    EXPECT_EQ(firstErr, FaultySink::writeError().message());
    EXPECT_EQ(st.error().message(), firstErr);

    // Taken after the failure, so that the calls below can be shown not to touch the sink again.
    int writes = sink.writes;
    EXPECT_EQ(gz.write("x", 1).error().message(), firstErr);
    EXPECT_EQ(gz.writeZeros(10).error().message(), firstErr);
    EXPECT_EQ(gz.close().error().message(), firstErr);
    EXPECT_EQ(sink.writes, writes);
    EXPECT_EQ(sink.data.size(), static_cast<size_t>(failAt));
  }
}

}  // namespace
}  // namespace vk
