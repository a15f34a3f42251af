// The text list in terminal colours: the kind letter of each line in the
// colour of its kind, the reasons field as a whole in one colour, and a
// violation's verdict field red and bold. The colouring is a step after
// the line is written: it reads the line's fields by its blanks alone, so
// the plain text stays what it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vk {

// Appends the text line `plain` ("[VERDICT@RULE ]K T REASONS PATH\n";
// `headFields` is 4 with the verdict field, else 3) with colours: the kind
// letter A green, D red, M yellow, R cyan, P magenta, N dim; the reasons
// blue unless they are "-"; a verdict field "deny@..." bold red. The type
// letter, the paths and the blanks stay plain; each colour ends with a
// reset before the next blank. A line with fewer fields is appended as it
// is.
void appendColoredLine(std::string& out, std::string_view plain, size_t headFields);

}  // namespace vk
