/*
 * Checks the line colouring against a table of plain lines, head field counts and the exact bytes
 * wanted. The rows go through a helper that returns the coloured line as a fresh string. A second
 * check strips the colours again and expects the plain line back, so no text may be lost or added.
 */
#include "report/line_color.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

std::string colored(std::string_view line, size_t head = 3) {
  std::string out;
  appendColoredLine(out, line, head);
  return out;
}

TEST(LineColor, FieldsByTheirBlanks) {
  struct row {
    std::string plain;
    size_t head;
    std::string want;
  };
  const row rows[] = {
      {"A f - /r/new file\n", 3, "\x1b[32mA\x1b[m f - /r/new file\n"},
      {"D d - /r/old\n", 3, "\x1b[31mD\x1b[m d - /r/old\n"},
      {"M f s,m,h /r/a b\n", 3, "\x1b[33mM\x1b[m f \x1b[34ms,m,h\x1b[m /r/a b\n"},
      {"P f mode,ms+4000 /r/x\n", 3, "\x1b[35mP\x1b[m f \x1b[34mmode,ms+4000\x1b[m /r/x\n"},
      {"R f - /r/a -> /r/b\n", 3, "\x1b[36mR\x1b[m f - /r/a -> /r/b\n"},
      {"N f stopped=end /r/z\n", 3, "\x1b[2mN\x1b[m f \x1b[34mstopped=end\x1b[m /r/z\n"},
      {"deny@r:3 A f - /r/n\n", 4, "\x1b[1;31mdeny@r:3\x1b[m \x1b[32mA\x1b[m f - /r/n\n"},
      {"allow@default M f m /r/n\n", 4, "allow@default \x1b[33mM\x1b[m f \x1b[34mm\x1b[m /r/n\n"},
      // Not a line of the list: as it is.
      {"A f -\n", 3, "A f -\n"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(colored(r.plain, r.head), r.want) << r.plain;
    // Without its colours the line is the plain one.
    std::string back = colored(r.plain, r.head);
    // Erases from an escape byte through the next 'm': "\x1b[32mA\x1b[m" loses five bytes, then
    // three, and leaves "A".
    for (size_t at; (at = back.find('\x1b')) != std::string::npos;) {
      back.erase(at, back.find('m', at) - at + 1);
    }
    EXPECT_EQ(back, r.plain);
  }
}

}  // namespace
}  // namespace vk
