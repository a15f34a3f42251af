#include "report/path_match.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

pathPattern compiled(std::string_view text) {
  auto p = pathPattern::compile(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << p.error().message();
  return p ? *p : *pathPattern::compile("x");
}

TEST(PathPattern, MalformedPatternsAreErrors) {
  const struct {
    std::string_view text;
    const char* message;
  } cases[] = {
      {"", "malformed pattern : empty"},
      {"   ", "malformed pattern    : empty"},
      {"!", "malformed pattern !: empty"},
      {"a[bc", "malformed pattern a[bc: an unclosed ["},
      {"[]", "malformed pattern []: an unclosed ["},
      {"[!]", "malformed pattern [!]: an unclosed ["},
      {"[a\\", "malformed pattern [a\\: an unclosed ["},
      {"[[:nope:]]", "malformed pattern [[:nope:]]: an unknown class [:nope:]"},
      {"[[:alpha:]", "malformed pattern [[:alpha:]: an unclosed ["},
      {"ab\\", "malformed pattern ab\\: a trailing \\"},
      {"a//b", "malformed pattern a//b: an empty component"},
      {"//a", "malformed pattern //a: an empty component"},
      {"a\\/", "malformed pattern a\\/: a trailing \\"},
      {"\\/a", "malformed pattern \\/a: an empty component"},
      {"a**//b", "malformed pattern a**//b: an empty component"},
      {"x//a**", "malformed pattern x//a**: an empty component"},
      {std::string_view("a\0b", 3), "malformed pattern a"},
  };
  for (const auto& c : cases) {
    auto p = pathPattern::compile(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_TRUE(p.error().message().starts_with(c.message)) << p.error().message();
  }
}

TEST(PathPattern, RootAndCovers) {
  // The root is named by "/" and taken by "**"; nothing else matches it.
  EXPECT_TRUE(compiled("/").matches("", true));
  EXPECT_FALSE(compiled("/").matches("a", true));
  EXPECT_TRUE(compiled("**").matches("", true));
  EXPECT_FALSE(compiled("/**").matches("", true));
  EXPECT_FALSE(compiled("*").matches("", true));
  // A directory match covers what lies below it; a file match does not.
  pathPattern d = compiled("/var/lib/dpkg/");
  EXPECT_TRUE(d.covers("var/lib/dpkg/status", false));
  EXPECT_TRUE(d.covers("var/lib/dpkg", true));
  EXPECT_FALSE(d.covers("var/lib/dpkg", false));
  EXPECT_FALSE(d.matches("var/lib/dpkg/status", false));
  EXPECT_FALSE(d.covers("var/lib/dpkg2/x", false));
  EXPECT_TRUE(compiled("cache").covers("a/cache/b/c", false));
  EXPECT_FALSE(compiled("a/**").covers("a", true));
}

TEST(PathPatternList, ExcludedDirectoryKeepsWhatIsBelow) {
  pathPatternList l;
  ASSERT_TRUE(l.add("logs/"));
  ASSERT_TRUE(l.add("!logs/keep"));
  ASSERT_TRUE(l.add("a/*"));
  ASSERT_TRUE(l.add("!a/b"));
  const struct {
    const char* path;
    bool dir;
    bool matched;
    int index;
  } cases[] = {
      {"logs/keep", false, true, 0},  // below an excluded directory
      {"logs", true, true, 0},       {"x/logs/y", false, true, 0}, {"a/b", true, false, 3},
      {"a/b/c", false, false, -1},   {"a/c", false, true, 2},      {"a/c/d", false, true, 2},
      {"b", false, false, -1},
  };
  for (const auto& c : cases) {
    auto d = l.decide(c.path, c.dir);
    EXPECT_EQ(d.matched, c.matched) << c.path;
    EXPECT_EQ(d.index, c.index) << c.path;
  }
}

// Matching is linear: the steps stay within a small constant times the
// lengths of pattern and path, also where a backtracking matcher would take
// exponential time. The pieces of plain bytes between two "*" are searched
// in linear steps; the constant grows only with a piece that holds "?" or
// "[...]" (tried at each place: its length) and with the components between
// two "**" (tried at each place: their number), 1 to 3 below.
TEST(PathPattern, StepsAreLinear) {
  const std::string as(32 * 1024 - 1, 'a');
  const std::string asb = as + "b";
  std::string comps;  // "a/a/.../a", 32 KiB less a byte
  while (comps.size() + 2 <= 32 * 1024) comps += comps.empty() ? "a" : "/a";
  const std::string compsb = comps + "/b";
  const std::string longDir = "d/" + asb;
  const struct {
    std::string_view pattern;
    std::string_view path;
    bool matches;
    uint64_t factor;
  } cases[] = {
      {"a*a*a*a*a*a*b", asb, true, 2},
      {"a*a*a*a*a*a*c*b", asb, false, 2},
      {"a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c*b", asb, false, 2},
      {"/d/a*a*a*a*a*a*c*b", longDir, false, 2},
      {"*aaaaaaaac*b", asb, false, 3},
      {"*aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac*b", asb, false, 3},
      {"*?*?*?*?*?*?c*b", asb, false, 2},
      {"[a]*[!b]*[[:alpha:]]*c*b", asb, false, 2},
      {"*?a?c*b", asb, false, 5},
      {"**/a*a*a*a*a*a*c*b", compsb, false, 3},
      {"**/a/**/a/**/a/**/c/b", compsb, false, 3},
      {"a/**/a/**/a/**/a/**/a/**/b/**", compsb, false, 3},
      {"**/a/a/c/**", compsb, false, 4},
      {"**/a/a/b", compsb, true, 4},
      {"a**/c", compsb, false, 3},
  };
  for (const auto& c : cases) {
    pathPattern p = compiled(c.pattern);
    uint64_t steps = 0;
    EXPECT_EQ(p.covers(c.path, false, &steps), c.matches) << c.pattern;
    const uint64_t bound = c.factor * (c.pattern.size() + c.path.size());
    EXPECT_LE(steps, bound) << c.pattern << ": " << steps << " steps";
    std::printf("%-42s %6zu bytes: %7llu steps (%.2f per byte of pattern and path)\n",
                std::string(c.pattern).c_str(), c.path.size(),
                static_cast<unsigned long long>(steps),
                static_cast<double>(steps) / static_cast<double>(c.pattern.size() + c.path.size()));
  }
}

}  // namespace
}  // namespace vk
