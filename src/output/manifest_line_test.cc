/*
 * Pins the exact text that appendManifestLine writes, so that a change in key order, escaping,
 * number format or the rule for leaving fields out shows up as a string difference. Most tests
 * fill a manifestEntry, encode it through line() into a fresh string and compare the whole line or
 * a telling piece of it. The last test calls the function directly, because it is about a string
 * that already holds text.
 */
#include "output/manifest_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vk {
namespace {

std::string line(const manifestEntry& e) {
  std::string out;
  appendManifestLine(out, e);
  return out;
}

TEST(ManifestLine, AllFieldsInKeyOrder) {
  manifestEntry e;
  e.Path = "a/b&c";
  e.PathB64 = "YWJj";
  e.Type = "f";
  e.Size = 12;
  e.Mtim = 1700000000.5;
  e.Mode = "100644";
  // 4294967294 is 2^32 - 2; an id squeezed through a signed 32-bit integer would come out as -2.
  e.UID = 4294967294;
  e.GID = 7;
  e.Link = "../t";
  e.Hash = "e3b0";
  EXPECT_EQ(line(e),
            "{\"p\":\"a/b\\u0026c\",\"pb\":\"YWJj\",\"t\":\"f\",\"s\":12,\"m\":1700000000.5,"
            "\"mode\":\"100644\",\"u\":4294967294,\"g\":7,\"lt\":\"../t\",\"h\":\"e3b0\"}\n");
}

TEST(ManifestLine, EmptyAndZeroFieldsLeftOut) {
  manifestEntry e;
  EXPECT_EQ(line(e), "{\"p\":\"\",\"t\":\"\",\"u\":0,\"g\":0}\n");
  e.Type = "d";
  e.Mtim = -0.0;  // counts as 0
  EXPECT_EQ(line(e), "{\"p\":\"\",\"t\":\"d\",\"u\":0,\"g\":0}\n");
}

TEST(ManifestLine, EachOptionalFieldAlone) {
  struct Case {
    void (*set)(manifestEntry&);
    const char* want;
  };
  // Most fragments include the neighbouring keys, which also proves that the optional keys between
  // them are absent: "t" followed directly by "m" means that no "s" was written.
  const Case cases[] = {
      {[](manifestEntry& e) { e.PathB64 = "/w=="; }, "\"p\":\"\",\"pb\":\"/w==\",\"t\":\"\","},
      {[](manifestEntry& e) { e.Size = -1; }, "\"t\":\"\",\"s\":-1,\"u\""},
      {[](manifestEntry& e) { e.Mtim = -1.25; }, "\"t\":\"\",\"m\":-1.25,\"u\""},
      {[](manifestEntry& e) { e.Mtim = 1e-9; }, "\"m\":1e-9,"},
      {[](manifestEntry& e) { e.Mode = "040755"; }, "\"t\":\"\",\"mode\":\"040755\",\"u\""},
      {[](manifestEntry& e) { e.Link = "<x>"; }, "\"g\":0,\"lt\":\"\\u003cx\\u003e\"}"},
      {[](manifestEntry& e) { e.Hash = "ab"; }, "\"g\":0,\"h\":\"ab\"}"},
  };
  for (const auto& c : cases) {
    manifestEntry e;
    c.set(e);
    EXPECT_NE(line(e).find(c.want), std::string::npos) << line(e);
  }
}

// Type and mode are copied as they are when they are short plain words;
// anything else must come out as the general string rules write it, and the
// longest plain words with the longest integers must fit.
TEST(ManifestLine, TypeAndModeOfAnyShape) {
  // The minimum has 20 characters, sign included, the longest decimal text of an int64_t, and it
  // is used for three fields at once.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::string w16(16, 'w'), w17(17, 'w');
  struct Case {
    std::string type, mode;
    int64_t num;
    std::string want;
  };
  const Case cases[] = {
      {"?", "000000", 0, "{\"p\":\"\",\"t\":\"?\",\"mode\":\"000000\",\"u\":0,\"g\":0}\n"},
      {"<", "06\"4\\", 1,
       "{\"p\":\"\",\"t\":\"\\u003c\",\"s\":1,\"mode\":\"06\\\"4\\\\\",\"u\":1,\"g\":1}\n"},
      {"\x01", "\xc3\xa9&", 2,
       "{\"p\":\"\",\"t\":\"\\u0001\",\"s\":2,\"mode\":\"\xc3\xa9\\u0026\",\"u\":2,\"g\":2}\n"},
      {"a\xff", "\x7f~ ", 3,
       "{\"p\":\"\",\"t\":\"a\\ufffd\",\"s\":3,\"mode\":\"\x7f~ \",\"u\":3,\"g\":3}\n"},
      {w16, w16, kMin,
       "{\"p\":\"\",\"t\":\"" + w16 + "\",\"s\":-9223372036854775808,\"mode\":\"" + w16 +
           "\",\"u\":-9223372036854775808,\"g\":-9223372036854775808}\n"},
      {w17, w17, kMin,
       "{\"p\":\"\",\"t\":\"" + w17 + "\",\"s\":-9223372036854775808,\"mode\":\"" + w17 +
           "\",\"u\":-9223372036854775808,\"g\":-9223372036854775808}\n"},
  };
  for (const auto& c : cases) {
    manifestEntry e;
    e.Type = c.type;
    e.Mode = c.mode;
    // With 0 the size key disappears but u and g are still written, as the first row expects.
    e.Size = e.UID = e.GID = c.num;
    EXPECT_EQ(line(e), c.want);
  }
}

TEST(ManifestLine, PathNotUtf8IsReplacedInP) {
  manifestEntry e;
  e.Path = "dir/\xff\xfe.txt";
  // This is the base64 form of the raw path bytes. The test supplies it, since the encoder only
  // copies the field.
  e.PathB64 = "ZGlyL//+LnR4dA==";
  e.Type = "f";
  EXPECT_EQ(line(e),
            "{\"p\":\"dir/\\ufffd\\ufffd.txt\",\"pb\":\"ZGlyL//+LnR4dA==\",\"t\":\"f\","
            "\"u\":0,\"g\":0}\n");
}

TEST(ManifestLine, AppendsToWhatIsThere) {
  manifestEntry e;
  e.Path = "x";
  std::string out = "{\"p\":\"w\",\"t\":\"\",\"u\":0,\"g\":0}\n";
  appendManifestLine(out, e);
  // Earlier text must survive, because manifestWriter::encodeLine appends to a buffer that may
  // still hold previous lines.
  EXPECT_EQ(out,
            "{\"p\":\"w\",\"t\":\"\",\"u\":0,\"g\":0}\n{\"p\":\"x\",\"t\":\"\",\"u\":0,\"g\":0}\n");
}

}  // namespace
}  // namespace vk
