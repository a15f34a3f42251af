// UTF-8 well-formedness, base64 and hex.
#include <cstdint>

#include "base/text.h"

namespace vk {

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
    if (c == 0xE0) lo = 0xA0;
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
    if (i >= n) break;
    size_t k = utf8CharLen(s.substr(i));
    if (k == 0) return false;
    i += k;
  }
  return true;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

void appendBase64(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  out.reserve(out.size() + (n + 2) / 3 * 4);
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
}

bool decodeBase64(std::string_view s, std::string* out) {
  out->clear();
  // Gather the significant characters in groups of four.
  unsigned char q[4];
  int k = 0;
  bool ended = false;  // a group with padding was seen
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r') continue;
    if (ended) return false;
    q[k++] = c;
    if (k < 4) continue;
    k = 0;
    int v0 = b64Value(q[0]), v1 = b64Value(q[1]);
    if (v0 < 0 || v1 < 0) return false;
    if (q[2] == '=') {
      if (q[3] != '=') return false;
      out->push_back(static_cast<char>((v0 << 2) | (v1 >> 4)));
      ended = true;
      continue;
    }
    int v2 = b64Value(q[2]);
    if (v2 < 0) return false;
    if (q[3] == '=') {
      out->push_back(static_cast<char>((v0 << 2) | (v1 >> 4)));
      out->push_back(static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2)));
      ended = true;
      continue;
    }
    int v3 = b64Value(q[3]);
    if (v3 < 0) return false;
    out->push_back(static_cast<char>((v0 << 2) | (v1 >> 4)));
    out->push_back(static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2)));
    out->push_back(static_cast<char>(((v2 & 0x03) << 6) | v3));
  }
  return k == 0;
}

void appendHex(std::string& out, const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
}

}  // namespace vk
