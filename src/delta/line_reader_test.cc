/*
 * Runs the reader over in-memory and chunked sources and compares everything it yields, including
 * a final error, with an expected list. The helper lines() drains a reader into such a list, so
 * that one comparison covers the content, the order and the way reading stopped. The cases vary
 * the size of the reads and of the buffer, since lines must come out the same wherever a read
 * happens to end.
 */
#include "delta/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testing/sources.h"

namespace vk {
namespace {

using testutil::chunkSource;

// All lines, then "ERR <message>" if reading stopped on an error.
std::vector<std::string> lines(lineReader& r) {
  std::vector<std::string> out;
  std::string_view line;
  for (;;) {
    auto more = r.next(&line);
    if (!more) {
      out.push_back("ERR " + more.error().message());
      return out;
    }
    // False without an error is the normal end, so nothing is added for it.
    if (!*more) return out;
    out.emplace_back(line);
  }
}

using lineList = std::vector<std::string>;

// One carriage return at most is dropped, and only at the end of a line: "a\r\r\n" keeps its first
// one, and "a\rb" is left whole.
TEST(LineReader, SplitsLines) {
  struct lineCase {
    std::string in;
    lineList want;
  };
  const lineCase cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\r", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"\r", {""}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"\n\n", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    MemorySource whole(c.in);
    lineReader r1(&whole);
    EXPECT_EQ(lines(r1), c.want);
    // One byte at a time into a tiny buffer that must grow and compact.
    chunkSource trickle(c.in, 1);
    lineReader r2(&trickle, 1, 16);
    EXPECT_EQ(lines(r2), c.want);
  }
}

TEST(LineReader, BufferGrowsForLongLines) {
  std::string a(200000, 'a'), b(70000, 'b');
  std::string in = "x\n" + a + "\r\n" + b + "\ny";
  chunkSource src(in, 9999);
  // From 16 bytes the buffer has to double 14 times, to 262144, before the 200000-byte line and
  // its two end bytes fit.
  lineReader r(&src, 16, 1 << 20);
  EXPECT_EQ(lines(r), (lineList{"x", a, b, "y"}));
}

// The line and its line feed must fit in the largest buffer.
TEST(LineReader, TooLongLineFails) {
  const std::string fits(15, 'f'), full(16, 'F');
  struct longCase {
    const char* name;
    std::string in;
    lineList want;
  };
  const longCase cases[] = {
      {"line and line feed fill the buffer", fits + "\n" + fits, {fits, fits}},
      {"line alone fills the buffer", "ok\n" + full + "\nmore\n", {"ok", "ERR"}},
      {"last line without line feed fills the buffer", full, {"ERR"}},
      {"much longer line", "a\n" + std::string(1000, 'z'), {"a", "ERR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      chunkSource src(c.in, chunk);
      // With a limit of 16, 15 bytes and the line feed just fit, while 16 bytes fill the buffer
      // before any line feed or end of input can be seen.
      lineReader r(&src, 4, 16);
      lineList got = lines(r);
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); i++) {
        // "ERR" in the expected list matches on the start and end of the message only.
        if (c.want[i] == "ERR") {
          EXPECT_TRUE(got[i].starts_with("ERR ") && got[i].ends_with("token too long")) << got[i];
        } else {
          EXPECT_EQ(got[i], c.want[i]);
        }
      }
      std::string_view line;
      if (c.want.back() == "ERR") {
        auto again = r.next(&line);
        ASSERT_FALSE(again) << "the error is kept";
        EXPECT_TRUE(again.error().message().ends_with("token too long"));
      }
    }
  }
}

TEST(LineReader, DefaultLimitIsFourMebibytes) {
  // One byte below 4194304, so that the line feed takes the last place in the buffer.
  std::string ok(4194303, 'o');
  chunkSource src1(ok + "\n", 1 << 20);
  lineReader r1(&src1);
  lineList got = lines(r1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), ok.size());

  chunkSource src2(ok + "o\n", 1 << 20);
  lineReader r2(&src2);
  got = lines(r2);
  ASSERT_EQ(got.size(), 1u);
  // Cut to 80 bytes, since on a failure got[0] could be the whole line of four mebibytes.
  EXPECT_TRUE(got[0].ends_with("token too long")) << got[0].substr(0, 80);
}

TEST(LineReader, SourceErrorPassesThrough) {
  const std::string want = "ERR " + Error::sys("read", "/m", EIO).message();
  chunkSource src("a\nb\npartial", 3, /*failAfter=*/true);
  lineReader r(&src);
  // The unfinished "partial" is not handed out as a last line: that happens at the end of input,
  // not on an error.
  EXPECT_EQ(lines(r), (lineList{"a", "b", want}));
  std::string_view line;
  auto again = r.next(&line);
  ASSERT_FALSE(again);
  EXPECT_EQ("ERR " + again.error().message(), want);
}

}  // namespace
}  // namespace vk
