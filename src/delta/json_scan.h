// The lexical pieces of JSON that the manifest line decoders, the syntax
// walk and the report's summary reader share: character classes, escapes,
// the scan for plain string bytes and the number grammar. Header-only, so that the per-line paths inline
// them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vk::json {

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit (c must be one).
inline int hexVal(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The value of the four hexadecimal digits from p[i] on (p holds n bytes,
// i <= n), as in a \u escape; -1 when fewer than four bytes remain or one
// of the four is not a hexadecimal digit.
inline int32_t hex4(const unsigned char* p, size_t i, size_t n) {
  if (n - i < 4) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; k++) {
    if (!isHex(p[k])) return -1;
    v = v << 4 | hexVal(p[k]);
  }
  return v;
}

// The character a two-character escape stands for (\" \\ \/ \b \f \n \r
// \t, given the letter after the backslash), or 0 for any other letter.
inline char simpleEscape(unsigned char x) {
  switch (x) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
  }
  return 0;
}

// The \u rule. A \u escape whose four digits make a surrogate stands for a
// character only with its other half: a high surrogate (U+D800-U+DBFF)
// followed at once by a \u escape of a low one (U+DC00-U+DFFF) is the pair's
// character; every other surrogate is U+FFFD, and an escape after it stands
// alone.
inline bool isSurrogate(uint32_t u) { return u >= 0xD800 && u < 0xE000; }
inline bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u < 0xDC00; }

// The character of the escape of value u, given the value of the \u escape
// that follows it at once (-1 when none does, or it is not well-formed).
// *paired tells whether that escape was taken into the character.
inline uint32_t escapedRune(uint32_t u, int32_t next, bool* paired) {
  *paired = false;
  if (!isSurrogate(u)) return u;
  if (isHighSurrogate(u) && next >= 0xDC00 && next < 0xE000) {
    *paired = true;
    return 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(next) - 0xDC00);
  }
  return 0xFFFD;
}

// Appends the UTF-8 encoding of the character r (at most U+10FFFF).
inline void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 2);
  } else if (r < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    out.append(b, 4);
  }
}

// Index of the first byte from i on that is a quotation mark, a backslash or
// below 0x20 (with stopHigh, also one from 0x80 up), or n when there is none.
// Sixteen bytes at a time where the processor compares vectors, then eight
// at a time while eight remain, then byte by byte.
inline size_t skipPlain(const unsigned char* p, size_t i, size_t n, bool stopHigh) {
#ifdef __SSE2__
  // One mask bit per byte that matches.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1f);
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Signed, the bytes below 0x20 and those from 0x80 up are below 0x20;
    // unsigned, the bytes up to 0x1f are their own minimum with 0x1f.
    m = _mm_or_si128(m, stopHigh ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                                 : _mm_cmpeq_epi8(_mm_min_epu8(v, below), v));
    if (const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits != 0) {
      return i + static_cast<size_t>(std::countr_zero(bits));
    }
    i += 16;
  }
#endif
  // In each test a byte's top bit is set for a byte that matches, and may
  // also be set in bytes after one that does (a borrow runs on), never
  // before: so the lowest set bit marks the first match exactly.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    const uint64_t q = w ^ (kOnes * '"');
    const uint64_t b = w ^ (kOnes * '\\');
    uint64_t hit = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
    if (stopHigh) hit |= w;
    hit &= kHigh;
    if (hit != 0) return i + static_cast<size_t>(std::countr_zero(hit) / 8);
    i += 8;
  }
  for (; i < n; i++) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\' || c < 0x20 || (stopHigh && c >= 0x80)) break;
  }
  return i;
}

// Where a number stops short of the grammar, if it does.
enum class numberFault : uint8_t {
  none,
  noDigit,          // no digit at the start, or after the minus sign
  noFractionDigit,  // none after the decimal point
  noExponentDigit,  // none in the exponent
};

struct numberScan {
  size_t end;  // one past the number; with a fault, the byte that breaks it (n at the end)
  numberFault fault;
};

// The number grammar, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, read
// from p[i] on (p holds n bytes). The longest number there is taken; what
// follows it is the caller's to judge.
[[gnu::always_inline]] inline numberScan scanNumber(const unsigned char* p, size_t i, size_t n) {
  auto digits = [&] {
    if (i == n || !isDigit(p[i])) return false;
    while (i < n && isDigit(p[i])) i++;
    return true;
  };
  if (i < n && p[i] == '-') i++;
  if (i < n && p[i] == '0') {
    i++;
  } else if (!digits()) {
    return {i, numberFault::noDigit};
  }
  if (i < n && p[i] == '.') {
    i++;
    if (!digits()) return {i, numberFault::noFractionDigit};
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    i++;
    if (i < n && (p[i] == '+' || p[i] == '-')) i++;
    if (!digits()) return {i, numberFault::noExponentDigit};
  }
  return {i, numberFault::none};
}

}  // namespace vk::json
