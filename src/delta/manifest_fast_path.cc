// The manifest line decoder's way in, and its fast path for lines as the
// manifest writer writes them; the full decoder (manifest_decode.cc) takes
// every other line.
#include "delta/manifest_decode.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/text.h"
#include "delta/json_scan.h"

namespace vk {

namespace {

using json::appendRune;
using json::isDigit;
using json::simpleEscape;
using json::skipPlain;

// Field numbers index kManifestFields; kNoField is a key the record lacks.
constexpr int kNoField = -1;
constexpr int kFieldCount = static_cast<int>(kManifestFieldCount);

// ---------------------------------------------------------------------------
// The fast path: a line laid out the way the manifest writer lays it out,
// decoded in one pass straight into the record. It gives up at the first
// byte it does not expect, and the full decoder takes the line instead. What
// it does accept decodes exactly as the full decoder decodes it, because it
// takes only
//  - "{", then known keys spelled exactly, each at most once and in the
//    order of kManifestFields, then "}" as the last byte; no white space anywhere;
//  - for a text field, a string whose escapes are \" \\ \/ \b \f \n \r \t
//    and \u escapes of characters outside the surrogate range, and whose
//    bytes from 0x80 up form well-formed UTF-8;
//  - for an integer field, an integer without fraction or exponent within
//    the signed 64-bit range;
//  - for "m", a number that from_chars reads within range (the very call
//    that the full decoder makes on the same text).
// Which keys are present does not matter: an absent field stays zero in
// either decoder.

// A field's key as the fast path expects it, quotation marks and colon
// included, as the word of its bytes (the first in the lowest place).
struct keyToken {
  uint64_t word;
  uint64_t mask;
  size_t len;
};
constexpr keyToken makeKeyToken(const char* key) {
  keyToken t{0, 0, 0};
  auto add = [&t](char c) {
    t.word |= uint64_t{static_cast<unsigned char>(c)} << (8 * t.len);
    t.mask |= uint64_t{0xff} << (8 * t.len);
    t.len++;
  };
  add('"');
  for (const char* k = key; *k != 0; k++) add(*k);
  add('"');
  add(':');
  return t;
}
constexpr std::array<keyToken, kManifestFieldCount> kKeyTokens = [] {
  std::array<keyToken, kManifestFieldCount> t{};
  for (size_t f = 0; f < kManifestFieldCount; f++) t[f] = makeKeyToken(kManifestFields[f].key);
  return t;
}();
// Every key token is matched as one 64-bit word.
static_assert(kLongestManifestKey + 3 <= 8,
              "the fast path matches a quoted key and its colon as one 8-byte word: keys of more "
              "than 5 bytes need a wider match in canonicalDecoder::key");

class canonicalDecoder {
 public:
  explicit canonicalDecoder(std::string_view s)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), n_(s.size()) {}

  bool run(manifestEntry& e) {
    if (n_ == 0 || p_[0] != '{') return false;
    i_ = 1;
    int next = 0;  // the first field that may still follow
    for (;;) {
      const int f = key(next);
      if (f == kNoField) return false;
      next = f + 1;
      const manifestField& field = kManifestFields[f];
      bool ok = false;
      switch (field.kind) {
        case fieldKind::text:
        case fieldKind::word: ok = string(e.*field.text); break;
        case fieldKind::integer: ok = integer(e.*field.integer); break;
        case fieldKind::real: ok = number(e.*field.real); break;
      }
      if (field.when == presence::strict) e.Strict = true;
      if (!ok || i_ == n_) return false;
      const unsigned char c = p_[i_++];
      if (c == '}') return i_ == n_;
      if (c != ',') return false;
    }
  }

 private:
  const unsigned char* p_;
  size_t n_;
  size_t i_ = 0;

  // The field whose quoted key and colon start at p_[i_], one of from and
  // the fields after it; i_ then moves past them. kNoField for anything
  // else. The next eight bytes are looked at as one word (zero bytes
  // standing in for those past the end), the first byte in the lowest
  // place, and held against each key in turn: in the writer's order the key
  // looked for comes first or after a few absent ones.
  int key(int from) {
    const size_t left = n_ - i_;
    if (left < 4) return kNoField;
    uint64_t w = 0;
    if (left >= 8) {
      std::memcpy(&w, p_ + i_, 8);
    } else if (n_ >= 8) {
      std::memcpy(&w, p_ + n_ - 8, 8);  // the line's last eight bytes
    } else {
      std::memcpy(&w, p_ + i_, left);
    }
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    if (left < 8 && n_ >= 8) w >>= 8 * (8 - left);
    for (int f = from; f < kFieldCount; f++) {
      const keyToken& t = kKeyTokens[static_cast<size_t>(f)];
      if ((w & t.mask) == t.word) {
        i_ += t.len;
        return f;
      }
    }
    return kNoField;
  }

  [[gnu::always_inline]] bool string(std::string& out) {
    if (i_ == n_ || p_[i_] != '"') return false;
    size_t run = ++i_;
    for (;;) {
      i_ = skipPlain(p_, i_, n_, true);
      if (i_ == n_) return false;
      const unsigned char c = p_[i_];
      if (c == '"') break;
      if (c >= 0x80) {
        const size_t k =
            utf8CharLen(std::string_view(reinterpret_cast<const char*>(p_ + i_), n_ - i_));
        if (k == 0) return false;
        i_ += k;
        continue;
      }
      if (c != '\\' || n_ - i_ < 2) return false;  // a control byte, or cut off
      out.append(reinterpret_cast<const char*>(p_ + run), i_ - run);
      switch (p_[i_ + 1]) {
        case 'u': {
          const int32_t h = json::hex4(p_, i_ + 2, n_);
          if (h < 0) return false;
          const auto r = static_cast<uint32_t>(h);
          if (r >= 0xD800 && r < 0xE000) return false;  // surrogates: pairs and lone halves
          appendRune(out, r);
          i_ += 4;
          break;
        }
        default: {
          const char e = simpleEscape(p_[i_ + 1]);
          if (e == 0) return false;
          out.push_back(e);
        }
      }
      i_ += 2;
      run = i_;
    }
    out.append(reinterpret_cast<const char*>(p_ + run), i_ - run);
    i_++;  // closing quotation mark
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most 19 digits, within the int64 range. What
  // follows is the caller's to check: a further digit (after a leading zero
  // or the 19th), a fraction or an exponent is not a comma or brace and
  // sends the line on.
  bool integer(int64_t& out) {
    size_t i = i_;
    const bool neg = i < n_ && p_[i] == '-';
    if (neg) i++;
    if (i == n_ || !isDigit(p_[i])) return false;
    uint64_t v = 0;
    if (p_[i] == '0') {
      i++;
    } else {
      const size_t last = n_ - i < 19 ? n_ : i + 19;
      for (; i < last && isDigit(p_[i]); i++) v = v * 10 + (p_[i] - '0');
    }
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
    if (neg) {
      if (v > kMaxPos + 1) return false;
      out = v == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    } else {
      if (v > kMaxPos) return false;
      out = static_cast<int64_t>(v);
    }
    i_ = i;
    return true;
  }

  // A JSON number, read by from_chars; out of range goes to the full
  // decoder, which knows what to make of it.
  bool number(double& out) {
    const json::numberScan s = json::scanNumber(p_, i_, n_);
    if (s.fault != json::numberFault::none) return false;
    const char* b = reinterpret_cast<const char*>(p_ + i_);
    const char* end = reinterpret_cast<const char*>(p_ + s.end);
    double v = 0;
    const auto r = std::from_chars(b, end, v);
    if (r.ec != std::errc() || r.ptr != end) return false;
    out = v;
    i_ = s.end;
    return true;
  }
};

}  // namespace

bool decodeCanonicalManifestLine(std::string_view line, manifestEntry& e) {
  e.clear();
  return canonicalDecoder(line).run(e);
}

Status decodeManifestLine(std::string_view line, manifestEntry& e) {
  if (decodeCanonicalManifestLine(line, e)) return {};
  return decodeManifestLineFull(line, e);
}

}  // namespace vk
