#include "output/manifest_line.h"

#include <gtest/gtest.h>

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

TEST(ManifestLine, PathNotUtf8IsReplacedInP) {
  manifestEntry e;
  e.Path = "dir/\xff\xfe.txt";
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
  EXPECT_EQ(out, "{\"p\":\"w\",\"t\":\"\",\"u\":0,\"g\":0}\n{\"p\":\"x\",\"t\":\"\",\"u\":0,\"g\":0}\n");
}

}  // namespace
}  // namespace vk
