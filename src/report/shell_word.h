// Paths in the commands the report prints, in a form a POSIX shell reads
// back as the same bytes and never acts on.
#pragma once

#include <string>
#include <string_view>

namespace vk {

// Appends raw as one word of a POSIX shell command line (sh, dash, bash):
// as it is when it holds only [A-Za-z0-9_@%+=:,./-] and is not empty; else
// in single quotes (a quote as '\''), where nothing is expanded. Bytes that
// show as nothing or act on a terminal (controls, DEL, C1, the characters
// invisibleChar names, bytes outside well-formed UTF-8) are written instead
// as octal escapes of printf in a command substitution,
// "$(printf '\033')", so that the printed word holds only printable
// characters. A substitution drops the line feeds its output ends with: a
// line feed within the word takes the character after it into the same
// printf, and those at the very end of the word stand as they are in
// single quotes.
void appendShellWord(std::string& out, std::string_view raw);

}  // namespace vk
