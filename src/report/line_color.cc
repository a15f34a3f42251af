/*
 * Copies one finished text line to the output and wraps some of its leading fields in terminal
 * colour sequences. A first loop finds the blanks that end the head fields, and a second picks a
 * colour by a field's distance from the last head field. Whatever follows the head is copied
 * through untouched.
 */
#include "report/line_color.h"

namespace vk {

namespace {

constexpr std::string_view kReset = "\x1b[m";

std::string_view kindColor(std::string_view letter) {
  if (letter.size() != 1) return {};
  switch (letter[0]) {
    case 'A': return "\x1b[32m";
    case 'D': return "\x1b[31m";
    case 'M': return "\x1b[33m";
    case 'R': return "\x1b[36m";
    case 'P': return "\x1b[35m";
    case 'N': return "\x1b[2m";
    default: return {};
  }
}

void appendField(std::string& out, std::string_view field, std::string_view color) {
  if (color.empty() || field.empty()) {
    out.append(field);
    return;
  }
  out.append(color);
  out.append(field);
  out.append(kReset);
}

}  // namespace

void appendColoredLine(std::string& out, std::string_view plain, size_t headFields) {
  // The head fields end at the first headFields blanks.
  size_t ends[4];
  size_t at = 0;
  for (size_t i = 0; i < headFields && i < 4; i++) {
    const size_t blank = plain.find(' ', at);
    // Nothing has been appended yet at this point, so a short line goes out whole, never half
    // coloured.
    if (blank == std::string_view::npos) {
      out.append(plain);
      return;
    }
    ends[i] = blank;
    at = blank + 1;
  }
  size_t from = 0;
  for (size_t i = 0; i < headFields && i < 4; i++) {
    const std::string_view field = plain.substr(from, ends[i] - from);
    // The fields from the last: the reasons, the type, the kind, the verdict.
    const size_t fromEnd = headFields - 1 - i;
    // With headFields 4, i = 0 gives fromEnd 3, the verdict; with 3 it gives 2, the kind.
    std::string_view color;
    if (fromEnd == 0 && field != "-") color = "\x1b[34m";
    if (fromEnd == 2) color = kindColor(field);
    if (fromEnd == 3 && field.starts_with("deny@")) color = "\x1b[1;31m";
    appendField(out, field, color);
    out.push_back(' ');
    from = ends[i] + 1;
  }
  out.append(plain.substr(from));
}

}  // namespace vk
