// Text helpers shared by the modules: UTF-8 (utf8.cc), base64 and hex
// (base64_hex.cc), the quoted form %q and lexical path cleaning (text.cc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

// RFC 3629 well-formedness. The empty text is well-formed.
bool validUtf8(std::string_view s);

// Length of the well-formed UTF-8 character at the start of s, or 0 when s
// does not start with one (s must not be empty).
size_t utf8CharLen(std::string_view s);

// Length of the leading run of ASCII bytes of s.
size_t asciiPrefixLen(std::string_view s);

// The stored form of a text, in which the manifests keep every text: each
// byte that is not part of well-formed UTF-8 stands for one U+FFFD (the
// byte itself is lost); every other byte stays. Calls kept(run) for each
// maximal run of bytes that stay and replaced() for each byte that does
// not, in the order of s. Every run is well-formed UTF-8.
template <typename Kept, typename Replaced>
void visitStoredForm(std::string_view s, Kept&& kept, Replaced&& replaced) {
  const size_t n = s.size();
  size_t start = 0;  // first byte of the run not yet passed on
  size_t i = 0;
  while (i < n) {
    i += asciiPrefixLen(s.substr(i));
    if (i == n) break;
    if (size_t k = utf8CharLen(s.substr(i)); k != 0) {
      i += k;
      continue;
    }
    if (i > start) kept(s.substr(start, i - start));
    replaced();
    start = ++i;
  }
  if (start < n) kept(s.substr(start));
}

// The stored form of s (see visitStoredForm): s itself when it is
// well-formed UTF-8, else a copy in *scratch.
inline std::string_view storedForm(std::string_view s, std::string* scratch) {
  if (validUtf8(s)) return s;
  scratch->clear();
  visitStoredForm(
      s, [scratch](std::string_view run) { scratch->append(run); },
      [scratch] { scratch->append("\xEF\xBF\xBD"); });
  return *scratch;
}

// Appends the standard base64 (RFC 4648 section 4, "=" padding) of s.
void appendBase64(std::string& out, std::string_view s);
// Decodes standard base64 with "=" padding; line feeds and carriage returns
// are skipped. Returns false when s is not valid base64.
bool decodeBase64(std::string_view s, std::string* out);

// The quoted form: "..." with Go-style escapes (\a \b \f \n \r \t \v, \xNN
// for other control bytes, DEL and invalid UTF-8, \uNNNN/\UNNNNNNNN for other
// non-printable characters).
std::string quote(std::string_view s);
// True when s is well-formed UTF-8 of printable characters only: the quoted
// form escapes nothing in it but '"' and '\\'.
bool allPrintable(std::string_view s);

// A further set of characters to escape, for a caller whose readers must
// not be shown them as they are; the quoted form above is fixed.
using escapeAlso = bool (*)(char32_t);
// The quoted form with the characters of `also` escaped as well
// (\uNNNN, or \UNNNNNNNN beyond U+FFFF); quote(s, nullptr) is quote(s).
std::string quote(std::string_view s, escapeAlso also);
// allPrintable that also fails on the characters of `also`.
bool allPrintable(std::string_view s, escapeAlso also);

// Lexical path cleaning: collapse slashes, drop ".", resolve ".." lexically,
// drop a trailing slash, "" becomes ".".
std::string cleanPath(std::string_view p);

// The member name of a recorded path: the path without everything up to
// and including its last ".." component, and without leading "/" and "./"
// parts, so that extracting it stays below the target directory. It is a
// suffix of path; empty when nothing is left (such a path has no member).
std::string_view memberName(std::string_view path);

// Appends the lower-case hex of the bytes.
void appendHex(std::string& out, const unsigned char* p, size_t n);

// The number of decimal digits of `v` (1 for 0).
inline size_t decimalDigits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

}  // namespace vk
