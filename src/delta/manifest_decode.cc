// Reading one manifest line back into a manifestEntry.
//
// Lines as the manifest writer writes them take a fast path of one pass (at
// the end of this file); everything else goes to the full decoder.
//
// The full decoder makes two passes over the line: a syntax check of the
// whole value, then decoding of the (now known to be well-formed) value
// straight into the record. The check is a quick structural walk; only when
// it fails does the byte-wise state machine run, to name the offending
// character and its context. Nothing recurses, and nothing allocates except
// the text of an error and the record's own strings.
#include "delta/manifest_decode.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/check.h"
#include "base/text.h"

namespace vk {

namespace {

// Containers nested deeper than this are a syntax error.
constexpr int kMaxDepth = 10000;

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hexVal(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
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

// The offending byte of a syntax error, quoted: '\'' and '"' stand for
// themselves; otherwise the byte is read as the character U+00XX and shown
// in the quoted form, between single quotes.
void appendQuotedChar(std::string& out, unsigned char c) {
  if (c == '\'') {
    out.append("'\\''");
    return;
  }
  if (c == '"') {
    out.append("'\"'");
    return;
  }
  char u[2];
  size_t n = 1;
  if (c < 0x80) {
    u[0] = static_cast<char>(c);
  } else {
    u[0] = static_cast<char>(0xC0 | (c >> 6));
    u[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  }
  std::string q = quote(std::string_view(u, n));
  out.push_back('\'');
  out.append(q, 1, q.size() - 2);
  out.push_back('\'');
}

// ---------------------------------------------------------------------------
// Syntax check: one walk over the value's structure that, when the value is
// not well-formed, says where and why: the first byte that cannot continue
// the value, and what was expected there. A value cut short anywhere (inside
// a number, literal, string, escape or container) is "unexpected end of
// JSON input". Nothing recurses: open containers are kept in a bounded
// stack.

class syntaxWalk {
 public:
  syntaxWalk(const unsigned char* p, size_t n) : p_(p), n_(n) {}

  Status run() {
    if (walk()) return {};
    if (i_ == n_) return fail("unexpected end of JSON input");
    std::string m = "invalid character ";
    appendQuotedChar(m, p_[i_]);
    m.push_back(' ');
    m.append(ctx_);
    return fail(std::move(m));
  }

 private:
  // Each returns false with i_ at the offending byte (or at the end) and
  // ctx_ naming what was expected there.
  bool bad(const char* ctx) {
    ctx_ = ctx;
    return false;
  }
  void skipWs() {
    while (i_ < n_ && isSpace(p_[i_])) i_++;
  }
  bool literal(const char* word, const char* const* ctxs) {
    // p_[i_] is the word's first letter.
    for (size_t k = 1; word[k] != 0; k++) {
      if (++i_ == n_ || p_[i_] != static_cast<unsigned char>(word[k])) return bad(ctxs[k - 1]);
    }
    i_++;
    return true;
  }
  bool string() {  // p_[i_] is the opening quotation mark
    i_++;
    for (;;) {
      i_ = skipPlain(p_, i_, n_, false);
      if (i_ == n_) return false;
      if (p_[i_] < 0x20) return bad("in string literal");
      if (p_[i_] == '"') {
        i_++;
        return true;
      }
      if (++i_ == n_) return false;  // after the backslash
      if (p_[i_] == 'u') {
        for (int k = 0; k < 4; k++) {
          if (++i_ == n_) return false;
          if (!isHex(p_[i_])) return bad("in \\u hexadecimal character escape");
        }
      } else if (simpleEscape(p_[i_]) == 0) {
        return bad("in string escape code");
      }
      i_++;
    }
  }
  bool digits(const char* ctx) {  // one or more
    if (i_ == n_ || !isDigit(p_[i_])) return bad(ctx);
    while (i_ < n_ && isDigit(p_[i_])) i_++;
    return true;
  }
  bool number() {  // p_[i_] is "-" or a digit
    if (p_[i_] == '-') {
      i_++;
      if (i_ == n_ || !isDigit(p_[i_])) return bad("in numeric literal");
    }
    if (p_[i_] == '0') {
      i_++;
    } else {
      digits("");
    }
    if (i_ < n_ && p_[i_] == '.') {
      i_++;
      if (!digits("after decimal point in numeric literal")) return false;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      i_++;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) i_++;
      if (!digits("in exponent of numeric literal")) return false;
    }
    return true;
  }
  // An object key and its colon; p_[i_] should be the key's quotation mark.
  bool key() {
    if (i_ == n_ || p_[i_] != '"') return bad("looking for beginning of object key string");
    if (!string()) return false;
    skipWs();
    if (i_ == n_ || p_[i_] != ':') return bad("after object key");
    i_++;
    skipWs();
    return true;
  }

  bool walk();

  const unsigned char* p_;
  size_t n_;
  size_t i_ = 0;
  const char* ctx_ = "";
};

bool syntaxWalk::walk() {
  static const char* const kTrue[] = {"in literal true (expecting 'r')",
                                      "in literal true (expecting 'u')",
                                      "in literal true (expecting 'e')"};
  static const char* const kFalse[] = {
      "in literal false (expecting 'a')", "in literal false (expecting 'l')",
      "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static const char* const kNull[] = {"in literal null (expecting 'u')",
                                      "in literal null (expecting 'l')",
                                      "in literal null (expecting 'l')"};
  unsigned char obj[kMaxDepth];  // per open level: object (1) or array (0)
  int depth = 0;
  skipWs();
  for (;;) {
    // A value starts at p_[i_].
    if (i_ == n_) return false;
    switch (p_[i_]) {
      case '{':
      case '[': {
        if (depth == kMaxDepth) return bad("exceeded max depth");
        const bool isObj = p_[i_] == '{';
        obj[depth++] = isObj;
        i_++;
        skipWs();
        if (i_ < n_ && p_[i_] == (isObj ? '}' : ']')) {
          i_++;
          depth--;
          break;
        }
        if (isObj && !key()) return false;  // the first key
        continue;
      }
      case '"':
        if (!string()) return false;
        break;
      case 't':
        if (!literal("true", kTrue)) return false;
        break;
      case 'f':
        if (!literal("false", kFalse)) return false;
        break;
      case 'n':
        if (!literal("null", kNull)) return false;
        break;
      default:
        if (p_[i_] != '-' && !isDigit(p_[i_])) return bad("looking for beginning of value");
        if (!number()) return false;
        break;
    }
    // A value has ended: close containers and find the next value.
    for (;;) {
      skipWs();
      if (depth == 0) return i_ == n_ || bad("after top-level value");
      if (i_ == n_) return false;
      const bool inObj = obj[depth - 1];
      const unsigned char c = p_[i_];
      if (c == ',') {
        i_++;
        skipWs();
        if (inObj && !key()) return false;
        break;
      }
      if (c != (inObj ? '}' : ']')) {
        return bad(inObj ? "after object key:value pair" : "after array element");
      }
      i_++;
      depth--;
    }
  }
}

Status checkSyntax(std::string_view s) {
  return syntaxWalk(reinterpret_cast<const unsigned char*>(s.data()), s.size()).run();
}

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

void appendRune(std::string& out, uint32_t r) {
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
          if (r >= 0xD800 && r < 0xE000) {
            int32_t r2 = u4(i_);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00);
              i_ += 6;
            } else {
              r = 0xFFFD;  // a lone surrogate; a following escape stands alone
            }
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
    for (;;) {
      VK_DCHECK(i_ < n_);
      unsigned char c = p_[i_];
      if (isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        i_++;
      } else {
        break;
      }
    }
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
          if (n_ - i_ < 6 || !isHex(p_[i_ + 2]) || !isHex(p_[i_ + 3]) || !isHex(p_[i_ + 4]) ||
              !isHex(p_[i_ + 5])) {
            return false;
          }
          const uint32_t r =
              static_cast<uint32_t>(hexVal(p_[i_ + 2]) << 12 | hexVal(p_[i_ + 3]) << 8 |
                                    hexVal(p_[i_ + 4]) << 4 | hexVal(p_[i_ + 5]));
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
    size_t i = i_;
    auto digits = [&] {
      if (i == n_ || !isDigit(p_[i])) return false;
      while (i < n_ && isDigit(p_[i])) i++;
      return true;
    };
    if (i < n_ && p_[i] == '-') i++;
    if (i < n_ && p_[i] == '0') {
      i++;
    } else if (!digits()) {
      return false;
    }
    if (i < n_ && p_[i] == '.') {
      i++;
      if (!digits()) return false;
    }
    if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
      i++;
      if (i < n_ && (p_[i] == '+' || p_[i] == '-')) i++;
      if (!digits()) return false;
    }
    const char* b = reinterpret_cast<const char*>(p_ + i_);
    const char* end = reinterpret_cast<const char*>(p_ + i);
    double v = 0;
    const auto r = std::from_chars(b, end, v);
    if (r.ec != std::errc() || r.ptr != end) return false;
    out = v;
    i_ = i;
    return true;
  }
};

}  // namespace

bool decodeCanonicalManifestLine(std::string_view line, manifestEntry& e) {
  e.clear();
  return canonicalDecoder(line).run(e);
}

Status decodeManifestLineFull(std::string_view line, manifestEntry& e) {
  e.clear();
  if (auto st = checkSyntax(line); !st) return st;
  decoder d(line, e);
  if (auto err = d.run()) return fail(std::move(*err));
  return {};
}

Status decodeManifestLine(std::string_view line, manifestEntry& e) {
  if (decodeCanonicalManifestLine(line, e)) return {};
  return decodeManifestLineFull(line, e);
}

}  // namespace vk
