// JSON text, writing side.
#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace vk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII byte: 0 when it is written as it is, else the character
// after the backslash ('u' for the \u00XX form). Bytes from 0x80 up are
// handled by the UTF-8 path and are marked 1 here.
constexpr std::array<unsigned char, 256> makeEscapeTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  for (int c = 0x80; c < 0x100; c++) t[c] = 1;
  return t;
}
constexpr std::array<unsigned char, 256> kEscape = makeEscapeTable();

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    unsigned char esc = kEscape[c];
    if (esc == 0) {
      i++;
      continue;
    }
    if (esc == 1) {
      // Non-ASCII: well-formed characters stay, except U+2028 and U+2029.
      size_t k = utf8CharLen(s.substr(i));
      if (k == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
        continue;
      }
      if (k != 0) {
        i += k;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      i++;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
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
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void appendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

Status appendJsonFloat(std::string& out, double v) {
  if (std::isnan(v)) return fail("json: unsupported value: NaN");
  if (std::isinf(v)) return fail(v > 0 ? "json: unsupported value: +Inf"
                                       : "json: unsupported value: -Inf");
  // The shortest digits that read back exactly, as d.ddde±XX.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* end = r.ptr;
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', end - sci));
  const double a = std::fabs(v);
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
  if (exp >= nd - 1) {
    // All digits before the point, then zeros.
    out.append(digits, nd);
    out.append(static_cast<size_t>(exp - (nd - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, exp + 1);
    out.push_back('.');
    out.append(digits + exp + 1, nd - (exp + 1));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
  return {};
}

}  // namespace vk
