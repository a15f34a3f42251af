/*
 * Pins the exact bytes that the content_diff functions append, mostly by comparing whole strings,
 * so a changed space, count or marker fails a test. The functions append to the caller's string,
 * so tests that make several calls clear it between them. No state is shared between tests, and
 * they can run in any order.
 */
#include "report/content_diff.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

// A failed diff is reported through why but does not stop the test, so the caller's comparison
// still runs on whatever was appended.
std::string udiff(std::string_view a, std::string_view b) {
  std::string out, why;
  EXPECT_TRUE(appendUnifiedDiff(out, "a/f", a, "b/f", b, &why)) << why;
  return out;
}

TEST(UnifiedDiff, HunksContextAndMissingNewlines) {
  // In a hunk header a count of 1 is left out and an empty side starts at 0, hence "-0,0 +1" for
  // one line added to nothing. When only the final line feed differs, the last line is still
  // removed and added again, with the marker after the side that lacks it.
  struct {
    const char* name;
    std::string a, b, want;
  } cases[] = {
      {"equal", "x\ny\n", "x\ny\n", ""},
      {"edit", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nfive\n6\n7\n8\n9\n",
       "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"newline gained", "a\nb", "a\nb\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"both without", "a\nb", "a\nc",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
       "\\ No newline at end of file\n"},
      {"from empty", "", "x\n", "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+x\n"},
      {"to empty", "x\ny\n", "", "--- a/f\n+++ b/f\n@@ -1,2 +0,0 @@\n-x\n-y\n"},
      {"crlf kept", "a\r\nb\r\n", "a\r\nc\r\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(udiff(c.a, c.b), c.want) << c.name;
}

TEST(UnifiedDiff, FarApartChangesAreSeparateHunks) {
  std::string a, b;
  for (int i = 1; i <= 30; i++) {
    a += std::to_string(i) + "\n";
    b += (i == 3 || i == 25 ? "x" : std::to_string(i)) + "\n";
  }
  std::string got = udiff(a, b);
  EXPECT_NE(got.find("@@ -1,6 +1,6 @@\n"), std::string::npos) << got;
  EXPECT_NE(got.find("@@ -22,7 +22,7 @@\n"), std::string::npos) << got;
}

TEST(AddedFile, CappedWithTheRestCounted) {
  std::string out;
  // The hunk header counts the 2 lines shown, not all 4. The unterminated "4" is among the 2 left
  // out, so no newline marker appears.
  appendAddedFile(out, "b/n", "1\n2\n3\n4", 2);
  EXPECT_EQ(out, "--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@\n+1\n+2\n... 2 more lines not shown\n");
  out.clear();
  appendAddedFile(out, "b/n", "1\n2", 5);
  EXPECT_EQ(out, "--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@\n+1\n+2\n\\ No newline at end of file\n");
  out.clear();
  appendAddedFile(out, "b/n", "", 5);
  EXPECT_EQ(out, "");
}

TEST(Binary, SizesDigestsAndFirstDifference) {
  // The explicit lengths keep the bytes after the NUL. Offsets 0 to 2 agree, so the first
  // difference is at 3.
  const std::string a("ab\0c", 4), b("ab\0d!", 5);
  std::string out;
  appendBinaryLine(out, &a, &b);
  EXPECT_EQ(out.substr(0, 22), "binary: begin 4 bytes,");
  EXPECT_NE(out.find("; end 5 bytes, SHA-256 "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("; first difference at byte 3\n")) << out;
  out.clear();
  appendBinaryLine(out, nullptr, &b);
  // With one side there is no "begin" or "end" label, and the digest adds 64 hex digits.
  EXPECT_EQ(out.size(), std::string("binary: 5 bytes, SHA-256 \n").size() + 64) << out;
  out.clear();
  appendBinaryLine(out, &a, &a);
  EXPECT_TRUE(out.ends_with("; the same bytes\n")) << out;
}

TEST(Text, NulOrIllFormedIsBinary) {
  EXPECT_TRUE(isText(""));
  EXPECT_TRUE(isText("grüße\r\n"));
  EXPECT_FALSE(isText(std::string("a\0b", 3)));
  // 0xE9 opens a three-byte UTF-8 sequence that never continues.
  EXPECT_FALSE(isText("caf\xe9"));
  EXPECT_EQ(countLines(""), 0u);
  EXPECT_EQ(countLines("a\nb"), 2u);
  EXPECT_EQ(countLines("a\nb\n"), 2u);
}

TEST(Colour, ByLineKindInsideAndOutsideHunks) {
  std::string out;
  // The header gives two lines a side, so the "---" and "+++" lines after it are hunk content, not
  // file headers. With the context line they use up both counts, and the last line falls outside
  // the hunk.
  appendColored(out,
                "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n--- a removed line\n+++ an added line\n ctx\n"
                "\\ No newline at end of file\ncannot show: x\n");
  EXPECT_EQ(out,
            "\x1b[1m--- a/f\x1b[m\n\x1b[1m+++ b/f\x1b[m\n\x1b[36m@@ -1,2 +1,2 @@\x1b[m\n"
            "\x1b[31m--- a removed line\x1b[m\n\x1b[32m+++ an added line\x1b[m\n ctx\n"
            "\\ No newline at end of file\ncannot show: x\n");
}

}  // namespace
}  // namespace vk
