// UTF-8 well-formedness.
#include <cstdint>

#include "base/text.h"

namespace vk {

// Validation alternates two steps: asciiPrefixLen skips a run of ASCII, then utf8CharLen measures
// the character that stopped it, giving 0 if it is malformed or cut short. utf8CharLen reads the
// first byte before checking the size, so its input must not be empty.
size_t utf8CharLen(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // E0 80 to E0 9F would be overlong forms of code points below U+0800.
    if (c == 0xE0) lo = 0xA0;
    // ED A0 and up would encode the surrogates, from U+D800.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < need; i++) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return need;
}

size_t asciiPrefixLen(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  // Eight bytes at a time, then byte by byte.
  while (i + 8 <= n) {
    uint64_t w;
    __builtin_memcpy(&w, s.data() + i, 8);
    // The mask tests all eight high bits at once; the byte loop then finds the exact position.
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) i++;
  return i;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    i += asciiPrefixLen(s.substr(i));
    // Text ending in ASCII stops here, before utf8CharLen could get an empty view.
    if (i >= n) break;
    size_t k = utf8CharLen(s.substr(i));
    if (k == 0) return false;
    i += k;
  }
  return true;
}

}  // namespace vk
