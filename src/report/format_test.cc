#include "report/format.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "testing/entries.h"

namespace vk {
namespace {

TEST(ShownPath, PlainOrQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a b/c", "/a b/c"},
      {"/a\"b\\c", "/a\"b\\c"},  // plain: it does not begin with '"'
      {"\"/a", "\"\\\"/a\""},
      {"/new\nline", "\"/new\\nline\""},
      {"/bad\xff", "\"/bad\\xff\""},
      {"/rlo\xe2\x80\xae", "\"/rlo\\u202e\""},  // a character that reorders what follows
      {"/h\xc3\xa9", "/h\xc3\xa9"},
      {"", "\"\""},
  };
  for (const auto& [raw, want] : cases) {
    std::string out;
    appendShownPath(out, raw);
    EXPECT_EQ(out, want);
  }
}

TEST(ChangeLine, EveryKindInBothForms) {
  manifestEntry b = testutil::entry("/r/f", "f", 1, 2.5, "", std::string(64, 'a'));
  b.Mode = "100644";
  manifestEntry e = b;
  e.Size = 3;
  e.Hash = std::string(64, 'b');
  manifestEntry p = b;
  p.UID = 7;
  manifestEntry odd = testutil::entry("/r/\xEF\xBF\xBD", "weird");
  odd.PathB64 = "L3Iv/w==";
  const std::tuple<change, std::string, std::string> cases[] = {
      {{reportKind::added, nullptr, &e, "/r/f"},
       "A f - /r/f\n",
       R"({"change":"added","t":"f","p":"/r/f"})"},
      {{reportKind::deleted, &odd, nullptr, "/r/\xff"},
       "D ? - \"/r/\\xff\"\n",
       R"({"change":"deleted","t":"weird","p":"/r/�","pb":"L3Iv/w=="})"},
      {{reportKind::modified, &b, &e, "/r/f", differingFields(b, e)},
       "M f s,h /r/f\n",
       R"({"change":"modified","t":"f","p":"/r/f","begin":{"s":1,"h":")" + std::string(64, 'a') +
           R"("},"end":{"s":3,"h":")" + std::string(64, 'b') + R"("}})"},
      {{reportKind::properties, &b, &p, "/r/f", differingFields(b, p)},
       "P f u /r/f\n",
       R"({"change":"properties","t":"f","p":"/r/f","begin":{"u":0},"end":{"u":7}})"},
  };
  for (const auto& [c, text, json] : cases) {
    std::string t, j;
    appendChangeLine(t, reportFormat::text, c);
    appendChangeLine(j, reportFormat::json, c);
    EXPECT_EQ(t, text);
    EXPECT_EQ(j, json + "\n");
  }
}

TEST(DirTally, ChargesEachChangeToItsDirectory) {
  manifestEntry f = testutil::entry("", "f", 10);
  manifestEntry d = testutil::entry("", "d", 4096);
  struct step {
    reportKind kind;
    const manifestEntry* r;
    std::string raw;
  };
  const step steps[] = {
      {reportKind::added, &f, "/"},  // the root's own record
      {reportKind::added, &f, "/top"},
      {reportKind::added, &d, "/etc"},  // a directory counts, without bytes
      {reportKind::modified, &f, "/etc/a/b/c"},
      {reportKind::deleted, &f, "/etc/x"},
      {reportKind::properties, &f, "/etc/y"},  // not in the table
      {reportKind::added, &f, "/etc/a\xff/z"},
      {reportKind::added, &f, "elsewhere/q"},  // outside the root: its directory
  };
  const std::tuple<uint32_t, std::string> cases[] = {
      {0,
       "added  bytes  modified  bytes  deleted  bytes  directory\n"
       "    4     30         1     10        1     10  /\n"
       "    1     10         0      0        0      0  elsewhere\n"},
      {1,
       "added  bytes  modified  bytes  deleted  bytes  directory\n"
       "    1     10         1     10        1     10  /etc\n"
       "    3     20         0      0        0      0  /\n"
       "    1     10         0      0        0      0  elsewhere\n"},
      // Ties in bytes and entries go in walk order.
      {2,
       "added  bytes  modified  bytes  deleted  bytes  directory\n"
       "    3     20         0      0        0      0  /\n"
       "    0      0         0      0        1     10  /etc\n"
       "    0      0         1     10        0      0  /etc/a\n"
       "    1     10         0      0        0      0  \"/etc/a\\xff\"\n"
       "    1     10         0      0        0      0  elsewhere\n"},
  };
  for (const auto& [depth, want] : cases) {
    dirTally t(depth);
    t.root("/");
    for (const step& s : steps) {
      change c{s.kind, s.r, s.r, s.raw};
      if (s.kind == reportKind::added) c.begin = nullptr;
      if (s.kind == reportKind::deleted) c.end = nullptr;
      ASSERT_TRUE(t.take(c));
    }
    EXPECT_EQ(t.table(reportFormat::text), want) << depth;
  }
}

}  // namespace
}  // namespace vk
