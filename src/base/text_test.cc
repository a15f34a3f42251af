#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

struct textCase {
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const textCase cases[] = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"~ !", R"("~ !")"},
      // Printable non-ASCII characters stand as they are.
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      // A well-formed U+FFFD is printable.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Invalid UTF-8: one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\x80x", R"("\x80x")"},
      // Non-printable characters: C1 controls, format characters, spaces
      // other than U+0020, separators, private use.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\x9f", R"("\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},  // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.want;
    // allPrintable says whether the quoted form escapes anything but '"' and '\\'.
    std::string q = c.want;
    for (size_t i = q.find("\\\\"); i != std::string::npos; i = q.find("\\\\", i)) q.erase(i, 2);
    for (size_t i = q.find("\\\""); i != std::string::npos; i = q.find("\\\"", i)) q.erase(i, 2);
    EXPECT_EQ(allPrintable(c.in), q.find('\\') == std::string::npos) << c.want;
  }
}

// The quoted form is fixed: a character set of a caller's own is escaped
// only where that caller asks for it.
TEST(Quote, FurtherCharactersOnlyWhenAsked) {
  const std::string filler = "z\xe3\x85\xa4z";  // U+3164, printable by the tables
  EXPECT_EQ(quote(filler), "\"" + filler + "\"");
  EXPECT_TRUE(allPrintable(filler));
  auto fillers = [](char32_t c) { return c == 0x3164 || c == 0xE0100; };
  EXPECT_EQ(quote(filler, fillers), R"("z\u3164z")");
  EXPECT_FALSE(allPrintable(filler, fillers));
  EXPECT_EQ(quote("a\xf3\xa0\x84\x80\n\xff", fillers), R"("a\U000e0100\n\xff")");
  EXPECT_TRUE(allPrintable("plain", fillers));
  EXPECT_EQ(quote("say \"\xc3\xa9\"", nullptr), quote("say \"\xc3\xa9\""));
}

TEST(CleanPath, Table) {
  const textCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"a//b///c", "a/b/c"},
      {"///a", "/a"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/../..", "../.."},
      {"../../x", "../../x"},
      {"a/b/../../../c", "../c"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/c/../d", "/a/b/d"},
      {"out/", "out"},
      {"/var/cache/", "/var/cache"},
      {"..a/.b/...", "..a/.b/..."},
      {"/a/..b/../c", "/a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(ValidUtf8, Rfc3629Edges) {
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},
      {"ascii only, long enough for the word loop", true},
      {std::string("\0", 1), true},
      {"\x7f", true},
      {"\xc2\x80", true},           // U+0080, smallest two-byte
      {"\xc1\xbf", false},          // overlong two-byte
      {"\xc0\x80", false},          // overlong NUL
      {"\xdf\xbf", true},           // U+07FF
      {"\xe0\xa0\x80", true},       // U+0800
      {"\xe0\x9f\xbf", false},      // overlong three-byte
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xed\xa0\x80", false},      // U+D800 surrogate
      {"\xed\xbf\xbf", false},      // U+DFFF surrogate
      {"\xee\x80\x80", true},       // U+E000
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},       // lone continuation
      {"\xe2\x82", false},   // truncated at the end
      {"\xe2\x82x", false},  // truncated before ASCII
      {"abcdefgh\xc3\xa9ijklmnop", true},
      {"abcdefgh\xc3ijklmnop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.want) << quote(c.in);
}

// The stored form as "[run]" for each kept run and "#" for each replaced
// byte, so that both the replacement and the run boundaries show.
std::string storedPieces(std::string_view s) {
  std::string out;
  visitStoredForm(
      s,
      [&out](std::string_view run) {
        EXPECT_TRUE(validUtf8(run)) << quote(run);
        out.append("[").append(run).append("]");
      },
      [&out] { out.append("#"); });
  return out;
}

TEST(StoredForm, OneReplacementPerIllFormedByte) {
  const textCase cases[] = {
      {"", ""},
      {"plain", "[plain]"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "[caf\xc3\xa9 \xf0\x9f\x98\x80]"},
      {"\xef\xbf\xbd", "[\xef\xbf\xbd]"},  // a well-formed U+FFFD stays
      {"\xff", "#"},
      {"a\xff", "[a]#"},
      {"\x80x", "#[x]"},
      {"\xc0\xaf", "##"},            // overlong
      {"\xed\xa0\x80", "###"},       // surrogate
      {"\xe0\x80y", "##[y]"},        // overlong, cut short
      {"\xe2\x82", "##"},            // truncated at the end
      {"\xf4\x90\x80\x80", "####"},  // above U+10FFFF
      {"\xff\xfe", "##"},
      {"r\xe9sum\xe9.txt", "[r]#[sum]#[.txt]"},
      // Past the eight-byte steps of the ASCII scan.
      {"abcdefgh\xc3ijklmnop\xc3\xa9", "[abcdefgh]#[ijklmnop\xc3\xa9]"},
      {"abcdefghijklmnop\x80", "[abcdefghijklmnop]#"},
  };
  for (const auto& c : cases) EXPECT_EQ(storedPieces(c.in), c.want) << quote(c.in);
}

TEST(Base64, EncodeDecodeRoundTrip) {
  const textCase cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"},
  };
  for (const auto& c : cases) {
    std::string enc = "prefix:";
    appendBase64(enc, c.in);
    EXPECT_EQ(enc, "prefix:" + c.want);
    std::string dec = "stale";
    ASSERT_TRUE(decodeBase64(c.want, &dec)) << c.want;
    EXPECT_EQ(dec, c.in);
  }
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  std::string enc, dec;
  appendBase64(enc, all);
  ASSERT_TRUE(decodeBase64(enc, &dec));
  EXPECT_EQ(dec, all);
}

TEST(Base64, DecodeSkipsLineBreaks) {
  std::string out;
  ASSERT_TRUE(decodeBase64("Zm9v\r\nYmFy\n", &out));
  EXPECT_EQ(out, "foobar");
  ASSERT_TRUE(decodeBase64("Zm\n9vYg=\r\n=", &out));
  EXPECT_EQ(out, "foob");
}

TEST(Base64, DecodeRejectsInvalid) {
  const char* bad[] = {
      "Zg",         // missing padding
      "Zg=",        // short padding
      "Z===",       // padding too early
      "Zg=a",       // data after a single pad
      "Zg==Zg==",   // data after the padded group
      "Zm9v YmFy",  // blank inside
      "Zm9v!mFy",   // not in the alphabet
      "Zm9-",       // URL alphabet
      "====",
  };
  for (const char* s : bad) {
    std::string out;
    EXPECT_FALSE(decodeBase64(s, &out)) << s;
  }
}

TEST(MemberName, NeverLeavesTheTargetDirectory) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/etc/hosts", "etc/hosts"},
      {"rel/f", "rel/f"},
      {"//dbl", "dbl"},
      {"../up/f", "up/f"},
      {"../../up/f", "up/f"},
      {"..//up", "up"},
      {"./here/f", "here/f"},
      {"./../up", "up"},
      {"/./x", "x"},
      {"/../etc/passwd", "etc/passwd"},
      {"a/../b", "b"},
      {"/a/../b/../../c/d", "c/d"},
      {"..a/b", "..a/b"},
      {"a/b..", "a/b.."},
      {"a/..b/c", "a/..b/c"},
      {"x/.../y", "x/.../y"},
      {"...", "..."},
      {"a/./b", "a/./b"},
      {"..", ""},
      {"../", ""},
      {"a/..", ""},
      {"/", ""},
      {".", ""},
      {"./", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(memberName(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vk
