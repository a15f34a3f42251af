#include "report/shell_word.h"

#include <cstddef>

#include "base/text.h"
#include "report/format.h"

namespace vk {

namespace {

bool plainByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

// The length of the character at s[i] when it may stand as it is in single
// quotes, else 0.
size_t shownCharLen(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b >= 0x20 && b != 0x7F ? 1 : 0;
  const size_t n = utf8CharLen(s.substr(i));
  if (n == 0 || !allPrintable(s.substr(i, n), invisibleChar)) return 0;
  return n;
}

void appendOctal(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  out.push_back('\\');
  out.push_back(static_cast<char>('0' + (b >> 6)));
  out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
  out.push_back(static_cast<char>('0' + (b & 7)));
}

}  // namespace

void appendShellWord(std::string& out, std::string_view raw) {
  bool plain = !raw.empty();
  for (char c : raw) plain = plain && plainByte(c);
  if (plain) {
    out.append(raw);
    return;
  }
  // The line feeds at the end stand in single quotes: a substitution would
  // drop them.
  size_t end = raw.size();
  while (end > 0 && raw[end - 1] == '\n') end--;
  bool quoted = false;
  size_t i = 0;
  while (i < end) {
    if (size_t n = shownCharLen(raw, i); n != 0) {
      if (!quoted) out.push_back('\'');
      quoted = true;
      if (raw[i] == '\'') {
        out.append("'\\''");
      } else {
        out.append(raw, i, n);
      }
      i += n;
      continue;
    }
    if (quoted) out.push_back('\'');
    quoted = false;
    out.append("\"$(printf '");
    // The run of bytes that cannot stand as they are, and after a line feed
    // the character that follows it (there is one before `end`).
    while (i < end) {
      size_t n = shownCharLen(raw, i);
      if (n != 0 && raw[i - 1] != '\n') break;
      if (n == 0) n = 1;
      for (size_t k = 0; k < n; k++) appendOctal(out, raw[i + k]);
      i += n;
    }
    out.append("')\"");
  }
  if (end < raw.size() || raw.empty()) {
    if (!quoted) out.push_back('\'');
    quoted = true;
    out.append(raw, end, raw.size() - end);
  }
  if (quoted) out.push_back('\'');
}

}  // namespace vk
