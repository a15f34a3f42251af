// The full decoder of a manifest line: every line the fast path
// (manifest_fast_path.cc) declines comes here.
//
// It makes two passes over the line: the syntax check of the whole value
// (checkJsonSyntax), then decoding of the (now known to be well-formed)
// value straight into the record. Nothing recurses, and nothing allocates
// except the text of an error and the record's own strings.
#include "delta/manifest_decode.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/check.h"
#include "base/text.h"
#include "delta/json_scan.h"
#include "delta/json_syntax.h"

namespace vk {

namespace {

using json::appendRune;
using json::hexVal;
using json::isDigit;
using json::isSpace;
using json::simpleEscape;
using json::skipPlain;

// ---------------------------------------------------------------------------
// Decoding of a well-formed value. Every index below stays in bounds because
// the syntax check has passed: each string is closed, each escape complete,
// each container closed.

// Field numbers index kManifestFields; kNoField is a key the record lacks.
constexpr int kNoField = -1;
constexpr int kFieldCount = static_cast<int>(kManifestFieldCount);

// The type a field has in the messages of a type mismatch.
const char* kindName(fieldKind k) {
  switch (k) {
    case fieldKind::text:
    case fieldKind::word: return "string";
    case fieldKind::integer: return "int64";
    case fieldKind::real: return "float64";
  }
  return "";
}

bool isText(fieldKind k) { return k == fieldKind::text || k == fieldKind::word; }

// Decodes the well-formed UTF-8 character of length k at p.
uint32_t decodeUtf8(const unsigned char* p, size_t k) {
  switch (k) {
    case 1: return p[0];
    case 2: return (uint32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return (uint32_t{p[0]} & 0x0F) << 12 | (uint32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    default:
      return (uint32_t{p[0]} & 0x07) << 18 | (uint32_t{p[1]} & 0x3F) << 12 |
             (uint32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
  }
}

// The character a key character stands for when keys are compared under
// simple case folding: a lower-case ASCII character, or 0 for a character
// that cannot occur in any field key.
char foldKeyRune(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
  if (r > 0 && r < 0x80) return static_cast<char>(r);
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  return 0;
}

class decoder {
 public:
  decoder(std::string_view s, manifestEntry& e)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), n_(s.size()), e_(e) {}

  // Decodes the value; returns the first type mismatch, if any.
  std::optional<Error> run() {
    skipSpace();
    VK_DCHECK(i_ < n_);
    switch (p_[i_]) {
      case '{': decodeObject(); break;
      case 'n': break;  // null sets nothing
      case '[': topMismatch("array"); break;
      case '"': topMismatch("string"); break;
      case 't':
      case 'f': topMismatch("bool"); break;
      default: topMismatch("number"); break;
    }
    return std::move(err_);
  }

 private:
  const unsigned char* p_;
  size_t n_;
  size_t i_ = 0;
  manifestEntry& e_;
  std::optional<Error> err_;

  // The syntax check has passed, so the walk never reads past the value:
  // every string is closed, every escape complete, every container closed.
  void skipSpace() {
    while (VK_DCHECK(i_ < n_), isSpace(p_[i_])) i_++;
  }

  void topMismatch(const char* what) {
    if (err_) return;
    err_.emplace(std::string("json: cannot unmarshal ") + what +
                 " into manifest value of type manifestEntry");
  }

  void mismatch(std::string_view what, int f) {
    if (err_) return;
    std::string m = "json: cannot unmarshal ";
    m.append(what).append(" into manifest field ").append(kManifestFields[f].key);
    m.append(" of type ").append(kindName(kManifestFields[f].kind));
    err_.emplace(std::move(m));
  }

  // The four hex digits of a \u escape at p_[j] ('\\'), or -1 when p_[j]
  // does not start one.
  int32_t u4(size_t j) const {
    VK_DCHECK(j + 1 < n_);
    if (p_[j] != '\\' || p_[j + 1] != 'u') return -1;
    VK_DCHECK(j + 5 < n_);
    return hexVal(p_[j + 2]) << 12 | hexVal(p_[j + 3]) << 8 | hexVal(p_[j + 4]) << 4 |
           hexVal(p_[j + 5]);
  }

  // Reads the string at p_[i_] (the opening quotation mark) and hands its
  // decoded content on: runs of bytes that stay as they are to bytes(), and
  // every escape or replaced byte as one character to rune().
  template <class Bytes, class Rune>
  void readString(Bytes&& bytes, Rune&& rune) {
    i_++;
    size_t run = i_;
    for (;;) {
      i_ = skipPlain(p_, i_, n_, true);
      VK_DCHECK(i_ < n_);
      unsigned char c = p_[i_];
      if (c == '"') break;
      if (c >= 0x80) {
        size_t k = utf8CharLen(std::string_view(reinterpret_cast<const char*>(p_ + i_), n_ - i_));
        if (k != 0) {
          i_ += k;
          continue;
        }
        if (i_ > run) bytes(p_ + run, i_ - run);
        rune(0xFFFD);
        i_++;
        run = i_;
        continue;
      }
      // An escape.
      if (i_ > run) bytes(p_ + run, i_ - run);
      unsigned char x = p_[i_ + 1];
      switch (x) {
        case 'u': {
          uint32_t r = static_cast<uint32_t>(u4(i_));
          i_ += 6;
          if (json::isSurrogate(r)) {
            bool paired = false;
            r = json::escapedRune(r, u4(i_), &paired);
            if (paired) i_ += 6;
          }
          rune(r);
          break;
        }
        default:  // one of the two-character escapes; the syntax walk checked it
          rune(static_cast<unsigned char>(simpleEscape(x)));
          i_ += 2;
          break;
      }
      run = i_;
    }
    if (i_ > run) bytes(p_ + run, i_ - run);
    i_++;  // closing quotation mark
  }

  void skipString() {
    i_++;
    for (;;) {
      i_ = skipPlain(p_, i_, n_, false);
      if (p_[i_] == '"') break;
      i_ += 2;  // an escape; the rest of a \u escape is plain
    }
    i_++;
  }

  void skipNumber() {
    const json::numberScan s = json::scanNumber(p_, i_, n_);
    VK_DCHECK(s.fault == json::numberFault::none);
    i_ = s.end;
  }

  // Skips one value of any nesting without recursion.
  void skipValue() {
    int depth = 0;
    do {
      skipSpace();
      VK_DCHECK(i_ < n_);
      switch (p_[i_]) {
        case '{':
        case '[':
          depth++;
          i_++;
          break;
        case '}':
        case ']':
          depth--;
          i_++;
          break;
        case ',':
        case ':': i_++; break;
        case '"': skipString(); break;
        case 't':
        case 'n': i_ += 4; break;
        case 'f': i_ += 5; break;
        default: skipNumber(); break;
      }
    } while (depth > 0);
  }

  int readKey() {
    // As long as the longest key; a longer name is no key.
    char key[kLongestManifestKey];
    int len = 0;
    bool ok = true;
    auto add = [&](uint32_t r) {
      if (!ok) return;
      char f = foldKeyRune(r);
      if (f == 0 || len == static_cast<int>(kLongestManifestKey)) {
        ok = false;
        return;
      }
      key[len++] = f;
    };
    readString(
        [&](const unsigned char* b, size_t n) {
          for (size_t j = 0; j < n && ok;) {
            size_t k =
                b[j] < 0x80
                    ? 1
                    : utf8CharLen(std::string_view(reinterpret_cast<const char*>(b + j), n - j));
            add(decodeUtf8(b + j, k));
            j += k;
          }
        },
        add);
    if (!ok) return kNoField;
    for (int f = 0; f < kFieldCount; f++) {
      const char* k = kManifestFields[f].key;
      int j = 0;
      while (j < len && k[j] == key[j]) j++;
      if (j == len && k[j] == 0) return f;
    }
    return kNoField;
  }

  void decodeObject() {
    i_++;  // '{'
    skipSpace();
    if (p_[i_] == '}') {
      i_++;
      return;
    }
    for (;;) {
      skipSpace();
      int f = readKey();
      skipSpace();
      i_++;  // ':'
      skipSpace();
      decodeField(f);
      skipSpace();
      if (p_[i_++] != ',') return;  // '}'
    }
  }

  void decodeField(int f) {
    if (f == kNoField) {
      skipValue();
      return;
    }
    const manifestField& field = kManifestFields[f];
    const fieldKind kind = field.kind;
    VK_DCHECK(i_ < n_);
    switch (p_[i_]) {
      case 'n':  // null leaves the field as it is
        i_ += 4;
        return;
      case '{':
        mismatch("object", f);
        skipValue();
        return;
      case '[':
        mismatch("array", f);
        skipValue();
        return;
      case 't':
        mismatch("bool", f);
        i_ += 4;
        return;
      case 'f':
        mismatch("bool", f);
        i_ += 5;
        return;
      case '"':
        if (!isText(kind)) {
          mismatch("string", f);
          skipString();
          return;
        }
        decodeString(e_.*field.text);
        markStrict(field);
        return;
    }
    const size_t start = i_;
    skipNumber();
    const char* b = reinterpret_cast<const char*>(p_ + start);
    const char* end = reinterpret_cast<const char*>(p_ + i_);
    std::string_view text(b, static_cast<size_t>(end - b));
    if (isText(kind)) {
      mismatch("number", f);
    } else if (kind == fieldKind::integer) {
      int64_t v = 0;
      auto r = std::from_chars(b, end, v);
      if (r.ec != std::errc() || r.ptr != end) {
        mismatch(std::string("number ").append(text), f);
        return;
      }
      e_.*field.integer = v;
    } else {
      double v = 0;
      auto r = std::from_chars(b, end, v);
      if (r.ec == std::errc::result_out_of_range && r.ptr == end && !overflows(text)) {
        v = text[0] == '-' ? -0.0 : 0.0;  // too small for any double: rounds to zero
      } else if (r.ec != std::errc() || r.ptr != end) {
        mismatch(std::string("number ").append(text), f);
        return;
      }
      e_.*field.real = v;
    }
    markStrict(field);
  }

  // A key that only strict records carry makes the record strict.
  void markStrict(const manifestField& field) {
    if (field.when == presence::strict) e_.Strict = true;
  }

  // Whether a number that parses out of range is too large (rather than too
  // small): its leading significant digit stands at a positive power of ten.
  static bool overflows(std::string_view t) {
    size_t j = t[0] == '-' ? 1 : 0;
    int64_t mag = 0;  // power of ten of the first significant digit, before the exponent
    bool seen = false;
    int64_t intDigits = 0;
    for (; j < t.size() && isDigit(static_cast<unsigned char>(t[j])); j++) {
      if (seen || t[j] != '0') {
        seen = true;
        intDigits++;
      }
    }
    if (seen) {
      mag = intDigits - 1;
    } else if (j < t.size() && t[j] == '.') {
      int64_t zeros = 0;
      for (j++; j < t.size() && t[j] == '0'; j++) zeros++;
      mag = -zeros - 1;
    }
    while (j < t.size() && t[j] != 'e' && t[j] != 'E') j++;
    int64_t exp = 0;
    if (j < t.size()) {
      j++;
      bool neg = false;
      if (t[j] == '+' || t[j] == '-') neg = t[j++] == '-';
      for (; j < t.size(); j++) {
        if (exp < 1000000000) exp = exp * 10 + (t[j] - '0');
      }
      if (neg) exp = -exp;
    }
    return mag + exp > 0;
  }

  void decodeString(std::string& out) {
    out.clear();
    readString(
        [&](const unsigned char* b, size_t n) { out.append(reinterpret_cast<const char*>(b), n); },
        [&](uint32_t r) { appendRune(out, r); });
  }
};

}  // namespace

Status decodeManifestLineFull(std::string_view line, manifestEntry& e) {
  e.clear();
  if (auto st = checkJsonSyntax(line); !st) return st;
  decoder d(line, e);
  if (auto err = d.run()) return fail(std::move(*err));
  return {};
}

}  // namespace vk
