// Base64 (RFC 4648 section 4) and lower-case hex.
#include <cstdint>

#include "base/text.h"

namespace vk {

namespace {
// A digit's position is its six-bit value, so b64Value must stay the exact inverse of this table.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' too, which is how decodeBase64 refuses padding in the first two places of a
// group.
int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Keeps what out already holds. s must not view out's own bytes, since growing out can move them.
void appendBase64(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  out.reserve(out.size() + (n + 2) / 3 * 4);
  for (; i + 3 <= n; i += 3) {
    // "Man" packs to 0x4D616E, whose six-bit parts 19, 22, 5 and 46 give "TWFu".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One byte left fills two digits, the low bits of the second being zero: "M" gives "TQ==".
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

// Decodes group by group, so after a false return out may still hold the bytes of earlier groups.
// Empty input succeeds with empty out.
bool decodeBase64(std::string_view s, std::string* out) {
  out->clear();
  // Gather the significant characters in groups of four.
  unsigned char q[4];
  int k = 0;
  bool ended = false;  // a group with padding was seen
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r') continue;
    // Only line breaks may follow a padded group, so two encoded texts joined together are refused
    // if the first ends in padding.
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
  // One to three characters left over mean a cut-off or unpadded text: "TQ" fails where "TQ=="
  // decodes.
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
