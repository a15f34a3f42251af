#include "report/shell_word.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vk {
namespace {

TEST(ShellWord, Table) {
  using namespace std::string_view_literals;
  struct row {
    std::string_view raw, word;
  };
  const row rows[] = {
      {"/srv/out/begin-manifest.jsonl.gz", "/srv/out/begin-manifest.jsonl.gz"},
      {"a_b@c%d+e=f:g,h", "a_b@c%d+e=f:g,h"},
      {"", "''"},
      {"run $(touch PWNED)/m", "'run $(touch PWNED)/m'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"`x` \"y\" \\z ~ * ? [a] & ; | < > ! #", "'`x` \"y\" \\z ~ * ? [a] & ; | < > ! #'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"tab\there", "'tab'\"$(printf '\\011')\"'here'"},
      {"\x1b[2Jx", "\"$(printf '\\033')\"'[2Jx'"},
      {"bad\xff\xfe", "'bad'\"$(printf '\\377\\376')\""},
      {"nul\0x"sv, "'nul'\"$(printf '\\000')\"'x'"},
      {"c1\xc2\x9b", "'c1'\"$(printf '\\302\\233')\""},
      // U+200B ZERO WIDTH SPACE shows as nothing.
      {"zw\xe2\x80\x8b", "'zw'\"$(printf '\\342\\200\\213')\""},
      // A line feed takes the character after it into its printf; those at
      // the end stand in quotes.
      {"a\nb", "'a'\"$(printf '\\012\\142')\""},
      {"a\n\nb\n", "'a'\"$(printf '\\012\\012\\142')\"'\n'"},
      {"\n", "'\n'"},
  };
  for (const row& r : rows) {
    std::string out = "x ";
    appendShellWord(out, r.raw);
    EXPECT_EQ(out, "x " + std::string(r.word)) << r.raw;
  }
}

}  // namespace
}  // namespace vk
