// The quoted form %q and lexical path cleaning.
#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "base/text.h"

namespace vk {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Both bounds belong to the range.
struct range {
  char32_t lo, hi;
};

// Characters that are never shown as they are even where the character
// tables call them printable: format characters, spaces other than U+0020,
// line and paragraph separators, private use and noncharacters.
constexpr range kHidden[] = {
    {0x0080, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// The scan stops at the first range that begins above c, so kHidden must stay sorted and free of
// overlaps; an entry out of order could be missed.
bool hidden(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF
  for (const range& r : kHidden) {
    if (c < r.lo) return false;
    if (c <= r.hi) return true;
  }
  return false;
}

// Created once, on first use, and kept. Having its own locale object makes the answer independent
// of the locale the program has set; the result is null when C.UTF-8 cannot be loaded.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (hidden(c)) return false;
  locale_t loc = utf8Locale();
  // Without the locale tables, whatever passed hidden() counts as printable, so an unassigned
  // character such as U+0378 is then shown as it is.
  if (loc == static_cast<locale_t>(0)) return true;
  const auto wc = static_cast<wint_t>(c);
  return iswprint_l(wc, loc) != 0 && iswspace_l(wc, loc) == 0;
}

// Decodes the well-formed character of length n at p.
char32_t decode(const unsigned char* p, size_t n) {
  // The lead byte's mask drops its length bits and each continuation byte adds six bits: C3 A9
  // gives 3 << 6 | 0x29 = 0xE9. Nothing is checked here, so n must come from utf8CharLen and not
  // be 0.
  switch (n) {
    case 1: return p[0];
    case 2: return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3: return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

void appendByteEscape(std::string& out, unsigned char b) {
  out.append("\\x");
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 15]);
}

}  // namespace

bool allPrintable(std::string_view s) { return allPrintable(s, nullptr); }

// ASCII is settled by range alone, so `also` is asked only about characters from U+0080 up.
bool allPrintable(std::string_view s, escapeAlso also) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      if (p[i] < 0x20 || p[i] == 0x7F) return false;
      i++;
      continue;
    }
    const size_t n = utf8CharLen(s.substr(i));
    if (n == 0) return false;
    const char32_t c = decode(p + i, n);
    if (!printable(c) || (also != nullptr && also(c))) return false;
    i += n;
  }
  return true;
}

std::string quote(std::string_view s) { return quote(s, nullptr); }

std::string quote(std::string_view s, escapeAlso also) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      // Advanced before the switch because its cases continue the outer loop directly.
      i++;
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          continue;
        case '\a': out.append("\\a"); continue;
        case '\b': out.append("\\b"); continue;
        case '\f': out.append("\\f"); continue;
        case '\n': out.append("\\n"); continue;
        case '\r': out.append("\\r"); continue;
        case '\t': out.append("\\t"); continue;
        case '\v': out.append("\\v"); continue;
        default: break;
      }
      if (b < 0x20 || b == 0x7F) {
        appendByteEscape(out, b);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    const size_t n = utf8CharLen(s.substr(i));
    // Only one byte is consumed, and decoding is tried again at the next, so E0 80 80 becomes
    // three separate escapes.
    if (n == 0) {
      appendByteEscape(out, b);
      i++;
      continue;
    }
    const char32_t c = decode(p + i, n);
    if (printable(c) && (also == nullptr || !also(c))) {
      out.append(s.data() + i, n);
    } else if (c < 0x10000) {
      out.append("\\u");
      // Hex digits go out from the highest down: U+200B gives 2, 0, 0, b.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(c >> shift) & 15]);
    } else {
      out.append("\\U");
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(c >> shift) & 15]);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string_view memberName(std::string_view path) {
  std::string_view p = path;
  // The last ".." component: one that starts the path or follows a "/" and
  // ends it or precedes a "/".
  for (size_t i = p.rfind(".."); i != std::string_view::npos;
       i = i == 0 ? std::string_view::npos : p.rfind("..", i - 1)) {
    // The search runs from the right, so the first match is the last real ".." component:
    // "/a/../b/../../c/d" is cut to "/c/d". Names such as "..a" or "..." fail the test on one side
    // or the other and are kept.
    if ((i == 0 || p[i - 1] == '/') && (i + 2 == p.size() || p[i + 2] == '/')) {
      p.remove_prefix(i + 2);
      break;
    }
  }
  // The prefixes can alternate, so stripping repeats until none is left: "/./x" becomes "./x",
  // then "x".
  for (;;) {
    if (p.starts_with('/')) {
      p.remove_prefix(1);
    } else if (p.starts_with("./")) {
      p.remove_prefix(2);
    } else if (p == ".") {
      p = {};
    } else {
      return p;
    }
  }
}

// Reads one element at a time, keeping in out the cleaned form of what was read so far. For
// "../a/../.." out goes "..", "../a", "..", "../..": the second ".." removes a, and the third
// finds only the protected part and is appended.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Length of the leading part of out that ".." may not remove: the root
  // slash, or the run of ".." elements of a relative path.
  size_t dotdot = out.size();
  size_t r = 0;
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      r++;
      continue;
    }
    size_t e = r;
    while (e < n && p[e] != '/') e++;
    std::string_view elem = p.substr(r, e - r);
    r = e;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Remove the last element and the slash before it.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        // The scan stops at the slash before the element, which goes too, or at dotdot when the
        // element directly follows the protected part: "a/b" becomes "a", while "/a" keeps its
        // root slash.
        out.resize(w);
      } else if (!rooted) {
        // A relative path may climb above its start, so the ".." is kept and protected from later
        // ones. A rooted path drops it instead, as nothing lies above the root.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
      continue;
    }
    // No slash is added straight after the root slash or before the first element of a relative
    // path.
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
    out.append(elem);
  }
  // A relative path can cancel out entirely, as "a/.." does, and then names the current directory.
  if (out.empty()) return ".";
  return out;
}

}  // namespace vk
