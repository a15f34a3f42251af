#include "report/html_page.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "report/format.h"
#include "testing/entries.h"

namespace vk {
namespace {

using testutil::entry;

constexpr sipKey kNameKey{0x0706050403020100, 0x0f0e0d0c0b0a0908};

// The JSON block of a page.
std::string dataOf(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"vk-data\">";
  const size_t a = page.find(open);
  const size_t b = page.find("</script>", a);
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  return page.substr(a + open.size(), b - a - open.size());
}

TEST(HtmlPage, NamesStayData) {
  htmlPage p(kNameKey);
  const manifestEntry a = entry("/r/</script><script>alert(1)</script>", "f", 5, 1);
  const manifestEntry b = entry("/r/x\xe2\x80\xa8<!--&amp;\xff", "f", 3, 1);
  ASSERT_TRUE(p.take({reportKind::added, nullptr, &a, a.Path}));
  ASSERT_TRUE(p.take({reportKind::added, nullptr, &b, b.Path}));
  const std::string page = p.page({2, 0, 0, 0, 0}, 0, "vexal-korvane-report </script>");
  const std::string data = dataOf(page);
  for (char ch : {'<', '>', '&'}) EXPECT_EQ(data.find(ch), std::string::npos) << ch;
  EXPECT_EQ(data.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_TRUE(validUtf8(data));
  // Two scripts and one style, each allowed by its digest; nothing inline
  // beyond them.
  EXPECT_NE(page.find("script-src " + cspHash(htmlScript()) + ";"), std::string::npos);
  EXPECT_NE(page.find("style-src " + cspHash(htmlStyle()) + ";"), std::string::npos);
  EXPECT_EQ(page.find("unsafe"), std::string::npos);
  EXPECT_EQ(cspHash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(htmlScript().find("</"), std::string_view::npos);
  EXPECT_EQ(htmlStyle().find("</"), std::string_view::npos);
}

TEST(HtmlPage, LimitsAndDiffs) {
  htmlPage p(kNameKey, {.rows = 2, .diffBytes = 16});
  // The kind filter and the diffs come before the writer, as the passes
  // apply them.
  const unsigned filter = kindBit(reportKind::added) | kindBit(reportKind::modified);
  auto take = [&p, filter](reportChange c, std::string_view diff) {
    c.diff = diff;
    return kindShown(filter, c.kind) ? p.take(c) : Status();
  };
  const manifestEntry f1 = entry("/r/d/a", "f", 4, 1), f2 = entry("/r/d/b", "f", 6, 1),
                      f3 = entry("/r/e/c", "f", 8, 1), f0 = entry("/r/e/c", "f", 2, 1);
  ASSERT_TRUE(take({reportKind::added, nullptr, &f1, f1.Path}, "+12345\n"));   // 15 bytes of 16
  ASSERT_TRUE(take({reportKind::deleted, &f2, nullptr, f2.Path}, "-gone\n"));  // filtered out
  ASSERT_TRUE(
      take({reportKind::added, nullptr, &f2, f2.Path}, "+abcd\n"));  // past the bound: left out
  ASSERT_TRUE(take({reportKind::modified, &f0, &f3, f3.Path, fieldBit("s")}, ""));  // past 2 rows
  const std::string data = dataOf(p.page({2, 1, 1, 0, 0}, 0, "again"));
  EXPECT_NE(data.find("\"rowsLeft\":1,\"diffLimit\":16,\"diffsLeft\":1,\"diffBytesLeft\":6,"),
            std::string::npos)
      << data;
  EXPECT_NE(data.find("\"d\":\"+12345\\n\"}"), std::string::npos) << data;
  EXPECT_EQ(data.find("gone"), std::string::npos);
  EXPECT_EQ(data.find("abcd"), std::string::npos);
  // The directory view counts every change that passed the filter, in a
  // tree that holds the ancestors.
  EXPECT_NE(data.find("\"dirs\":[{\"n\":\"/\",\"l\":\"/\",\"u\":-1,\"c\":[0,0,0,0,0,0],"
                      "\"b\":0,\"k\":\"A\",\"x\":0,\"e\":0},"
                      "{\"n\":\"/r\",\"l\":\"r\",\"u\":0,\"c\":[0,0,0,0,0,0],"
                      "\"b\":0,\"k\":\"A\",\"x\":0,\"e\":0},"
                      "{\"n\":\"/r/d\",\"l\":\"d\",\"u\":1,\"c\":[2,0,0,0,0,0],"
                      "\"b\":10,\"k\":\"A\",\"x\":0,\"e\":2},"
                      "{\"n\":\"/r/e\",\"l\":\"e\",\"u\":1,\"c\":[0,0,1,0,0,0],"
                      "\"b\":8,\"k\":\"M\",\"x\":0,\"e\":1}]"),
            std::string::npos)
      << data;
  p.clear();
  EXPECT_NE(dataOf(p.page({}, 0, "")).find("\"rows\":[],\"dirs\":[]"), std::string::npos);
}

// The names of the kept rows, in page order.
std::string rowNames(const std::string& data) {
  std::string out;
  for (size_t at = data.find(",\"n\":\""); at != std::string::npos;
       at = data.find(",\"n\":\"", at + 1)) {
    const size_t from = at + 6, to = data.find('"', from);
    if (data.rfind("\"dirs\":[", at) != std::string::npos) break;
    out.append(data, from, to - from).push_back(' ');
  }
  return out;
}

TEST(HtmlPage, ViolationsFirstAndTheirPlaceKeptPastTheLimit) {
  htmlPage p(kNameKey, {.rows = 3});
  const manifestEntry a = entry("/r/a", "f", 1, 1), b = entry("/r/b", "f", 1, 1),
                      c = entry("/r/c", "f", 1, 1), d = entry("/r/d", "f", 1, 1),
                      e = entry("/r/e", "f", 1, 1);
  auto take = [&p](const manifestEntry& x, std::string_view verdict) {
    reportChange ch{reportKind::added, nullptr, &x, x.Path};
    ch.verdict = verdict;
    ch.rule = "default";
    return p.take(ch);
  };
  ASSERT_TRUE(take(a, "allow"));
  ASSERT_TRUE(take(b, "deny"));
  ASSERT_TRUE(take(c, "allow"));
  ASSERT_TRUE(take(d, "deny"));   // takes the place of the last allowed row
  ASSERT_TRUE(take(e, "allow"));  // past the limit
  const std::string data = dataOf(p.page({5, 0, 0, 0, 0}, 0, ""));
  EXPECT_EQ(rowNames(data), "/r/b /r/d /r/a ") << data;
  EXPECT_NE(data.find("\"rowsLeft\":2,"), std::string::npos) << data;
  EXPECT_NE(data.find("\"c\":[5,0,0,0,0,0]"), std::string::npos) << data;
}

TEST(HtmlPage, SecurityFirstAndFoldedMarked) {
  htmlPage p(kNameKey);
  manifestEntry plain = entry("/r/a", "f", 1, 1), setuid = entry("/r/b", "f", 1, 1);
  setuid.SetId = "4000";
  const manifestEntry d0 = entry("/r/d", "d", 0, 1), d1 = entry("/r/d", "d", 0, 2);
  ASSERT_TRUE(p.take({reportKind::added, nullptr, &plain, plain.Path}));
  reportChange fold{reportKind::modified, &d0, &d1, d1.Path, fieldBit("m")};
  fold.folded = true;
  ASSERT_TRUE(p.take(fold));
  ASSERT_TRUE(p.take({reportKind::added, nullptr, &setuid, setuid.Path}));
  const std::string data = dataOf(p.page({2, 1, 0, 0, 0}, 0, ""));
  EXPECT_EQ(rowNames(data), "/r/b /r/a /r/d ") << data;
  EXPECT_NE(data.find("\"sec\":1"), std::string::npos) << data;
  EXPECT_NE(data.find("\"fo\":1"), std::string::npos) << data;
  // The folded directory counts in the tree, not in the map's changes.
  EXPECT_NE(data.find("{\"n\":\"/r\",\"l\":\"r\",\"u\":0,\"c\":[2,0,1,0,0,0],\"b\":2,"
                      "\"k\":\"A\",\"x\":0,\"e\":2}"),
            std::string::npos)
      << data;
}

TEST(HtmlPage, BoundedBytes) {
  // Past the bytes of the rows, rows are left out; past the bytes of the
  // directories, a new directory is counted in its nearest ancestor.
  htmlPage p(kNameKey, {.rowBytes = 200, .dirBytes = 520});
  std::vector<manifestEntry> es;
  for (const char* n : {"/r/a/1", "/r/a/2", "/r/b/x/1", "/r/b/x/2", "/r/c/3"}) {
    es.push_back(entry(n, "f", 7, 1));
  }
  for (const manifestEntry& e : es) ASSERT_TRUE(p.take({reportKind::added, nullptr, &e, e.Path}));
  const std::string page = p.page({5, 0, 0, 0, 0}, 0, "");
  const std::string data = dataOf(page);
  EXPECT_NE(data.find("\"rowsLeft\":3,"), std::string::npos) << data;
  EXPECT_NE(data.find("\"inAncestor\":3,"), std::string::npos) << data;
  EXPECT_EQ(rowNames(data), "/r/a/1 /r/a/2 ") << data;
  // /r/b/x and /r/c have no place: their changes count in /r.
  EXPECT_NE(data.find("{\"n\":\"/r\",\"l\":\"r\",\"u\":0,\"c\":[3,0,0,0,0,0],\"b\":21,"),
            std::string::npos)
      << data;
  EXPECT_EQ(data.find("/r/b"), std::string::npos) << data;
  // No room even for the first: one directory without a name holds them.
  htmlPage q(kNameKey, {.dirBytes = 10});
  ASSERT_TRUE(q.take({reportKind::added, nullptr, &es[0], es[0].Path}));
  ASSERT_TRUE(q.take({reportKind::added, nullptr, &es[4], es[4].Path}));
  EXPECT_NE(dataOf(q.page({2, 0, 0, 0, 0}, 0, ""))
                .find("\"inAncestor\":2,\"stops\":[],\"again\":\"\",\"rows\":[{\"change\""),
            std::string::npos);
  EXPECT_NE(dataOf(q.page({2, 0, 0, 0, 0}, 0, ""))
                .find("\"dirs\":[{\"n\":\"\",\"l\":\"\",\"u\":-1,\"c\":[2,0,0,0,0,0]"),
            std::string::npos);
}

}  // namespace
}  // namespace vk
