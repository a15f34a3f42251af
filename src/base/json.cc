// JSON text, writing side.
#include "base/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace vk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need a look of their own, eight at a time: each byte of the
// result has its high bit set when the byte of x at that place is below 0x20,
// is '"', '\\', '<', '>' or '&', or is 0x80 or above. A borrow can also mark
// a byte above a marked one, so the lowest marked byte is the first that
// needs attention and any byte found this way is looked at again.
inline uint64_t attentionBytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t t = (x - kOnes * 0x20) | ((x ^ (kOnes * '"')) - kOnes) | ((x ^ (kOnes * '\\')) - kOnes) |
               ((x ^ (kOnes * '&')) - kOnes) |
               (((x | (kOnes * 0x02)) ^ (kOnes * '>')) - kOnes);  // '<' or '>'
  return (x | t) & kHigh;
}

inline uint64_t load8(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The first position from i on whose byte may need attention, or n.
inline size_t skipPlain(const unsigned char* p, size_t n, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    while (n - i >= 8) {
      if (uint64_t m = attentionBytes(load8(p + i)); m != 0) {
        return i + static_cast<size_t>(std::countr_zero(m) / 8);
      }
      i += 8;
    }
    if (i == n) return n;
    if (n >= 8) {
      // The last eight bytes, without those before i.
      size_t seen = 8 - (n - i);
      uint64_t m = attentionBytes(load8(p + n - 8)) >> (8 * seen);
      return m == 0 ? n : i + static_cast<size_t>(std::countr_zero(m) / 8);
    }
  }
  while (i < n && kJsonEscape[p[i]] == 0) i++;
  return i;
}

// Appends run, which is well-formed UTF-8, with the escapes of the text
// rules. Its multi-byte characters stay, except U+2028 and U+2029: in
// well-formed text the bytes E2 80 A8 and E2 80 A9 can only be those two.
void appendEscapedRun(std::string& out, std::string_view run) {
  const auto* p = reinterpret_cast<const unsigned char*>(run.data());
  const size_t n = run.size();
  size_t start = 0;  // first byte not yet copied
  for (size_t i = skipPlain(p, n, 0); i < n; i = skipPlain(p, n, i)) {
    unsigned char c = p[i];
    unsigned char esc = kJsonEscape[c];
    if (esc == 0) {
      i++;
      continue;
    }
    if (esc == 1) {
      if (c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(run.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
        continue;
      }
      // The rest of the character.
      for (i++; i < n && (p[i] & 0xC0) == 0x80; i++) {
      }
      continue;
    }
    out.append(run.data() + start, i - start);
    if (esc == 'u') {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', static_cast<char>(esc)};
      out.append(buf, 2);
    }
    i++;
    start = i;
  }
  out.append(run.data() + start, n - start);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const size_t i = skipPlain(p, n, 0);
  if (i == n) {
    // Nothing to escape, the common case: quotes and bytes in one go.
    const size_t at = out.size();
    out.resize_and_overwrite(at + n + 2, [&](char* d, size_t) {
      d[at] = '"';
      if (n != 0) std::memcpy(d + at + 1, p, n);  // p may be null when n is 0
      d[at + n + 1] = '"';
      return at + n + 2;
    });
    return;
  }
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // The plain ASCII bytes before i end on a character boundary.
  out.append(s.data(), i);
  visitStoredForm(
      s.substr(i), [&out](std::string_view run) { appendEscapedRun(out, run); },
      [&out] { out.append("\\ufffd"); });
  out.push_back('"');
}

void appendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void appendJsonUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

Status appendJsonFloat(std::string& out, double v) {
  // Fast paths for magnitudes in [1e-6, 2^53), which cover nearly every
  // modification time. Whole numbers there are exact integers, and no
  // shorter digit string lies within half a unit in the last place of them,
  // so the shortest form is the integer itself. Other values there keep
  // digits after the point in their shortest form, and the fixed form of
  // std::to_chars lays out those same shortest digits in plain notation (for
  // whole numbers it prints the exact value instead; none reach it here).
  const double a = std::fabs(v);
  if (a >= 1e-6 && a < 0x1p53) {
    if (a >= 1) {
      const auto iv = static_cast<int64_t>(v);  // exact: |v| < 2^53
      if (static_cast<double>(iv) == v) {
        appendJsonInt(out, iv);
        return {};
      }
    }
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec == std::errc()) {
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return {};
    }
  }
  if (std::isnan(v)) return fail("json: unsupported value: NaN");
  if (std::isinf(v))
    return fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that read back exactly, as d.ddde±XX.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* end = r.ptr;
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<size_t>(end - sci)));
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form; a two-digit negative exponent loses its leading zero.
    if (end - e == 4 && e[1] == '-' && e[2] == '0') {
      out.append(sci, static_cast<size_t>(e + 2 - sci));
      out.push_back(e[3]);
    } else {
      out.append(sci, static_cast<size_t>(end - sci));
    }
    return {};
  }
  // Plain form from the digits and the decimal exponent.
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    p++;
  }
  char digits[24];
  int nd = 0;
  for (const char* q = p; q < e; q++) {
    if (*q != '.') digits[nd++] = *q;
  }
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);
  if (a == 0) exp = 0;
  const size_t digitCount = static_cast<size_t>(nd);
  if (exp >= nd - 1) {
    // All digits before the point, then zeros.
    out.append(digits, digitCount);
    out.append(static_cast<size_t>(exp - (nd - 1)), '0');
  } else if (exp >= 0) {
    const size_t whole = static_cast<size_t>(exp) + 1;
    out.append(digits, whole);
    out.push_back('.');
    out.append(digits + whole, digitCount - whole);
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, digitCount);
  }
  return {};
}

}  // namespace vk
