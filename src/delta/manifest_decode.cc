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

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace vk {

namespace {

// Containers nested deeper than this are a syntax error.
constexpr int kMaxDepth = 10000;

inline bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hexVal(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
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
// Syntax check: a state machine fed one byte at a time. At the end of the
// input it is fed one blank, which completes a number at the very end; any
// value still cut short (inside a number, literal, string, escape or
// container) reports "unexpected end of JSON input".

enum class St : uint8_t {
  BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
  InString, InStringEsc, EscU, EscU1, EscU12, EscU123,
  Neg, One, Zero, Dot, Dot0, E, ESign, E0,
  T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul,
};

// What the innermost open container expects next.
enum class Ps : uint8_t { ObjectKey, ObjectValue, ArrayValue };

class syntaxChecker {
 public:
  // Returns false at the first error; ctx_/bad_ then describe it.
  bool step(unsigned char c);
  bool endTop() const { return endTop_; }
  bool inString() const { return st_ == St::InString; }
  // In the middle of a number's digits, where further digits change nothing.
  bool inDigits() const { return st_ == St::One || st_ == St::Dot0 || st_ == St::E0; }

  std::string message() const {
    std::string m = "invalid character ";
    appendQuotedChar(m, bad_);
    m.push_back(' ');
    m.append(ctx_);
    return m;
  }

 private:
  St st_ = St::BeginValue;
  bool endTop_ = false;
  int depth_ = 0;
  Ps top_ = Ps::ArrayValue;          // state of the innermost container
  // Per open level: object (1) or array (0). Written on entering a level
  // before it is ever read, so it needs no clearing.
  unsigned char obj_[kMaxDepth];
  const char* ctx_ = "";
  unsigned char bad_ = 0;

  bool error(unsigned char c, const char* ctx) {
    bad_ = c;
    ctx_ = ctx;
    return false;
  }
  bool push(unsigned char c, bool object) {
    if (depth_ >= kMaxDepth) return error(c, "exceeded max depth");
    obj_[depth_] = object;
    depth_++;
    top_ = object ? Ps::ObjectKey : Ps::ArrayValue;
    return true;
  }
  void pop() {
    depth_--;
    if (depth_ == 0) {
      st_ = St::EndTop;
      endTop_ = true;
    } else {
      st_ = St::EndValue;
      top_ = obj_[depth_ - 1] ? Ps::ObjectValue : Ps::ArrayValue;
    }
  }
};

bool syntaxChecker::step(unsigned char c) {
  for (;;) {  // a state may hand the same byte on to another state
    switch (st_) {
      case St::BeginValueOrEmpty:
        if (isSpace(c)) return true;
        if (c == ']') {
          st_ = St::EndValue;
          continue;
        }
        st_ = St::BeginValue;
        continue;
      case St::BeginValue:
        if (isSpace(c)) return true;
        switch (c) {
          case '{': st_ = St::BeginStringOrEmpty; return push(c, true);
          case '[': st_ = St::BeginValueOrEmpty; return push(c, false);
          case '"': st_ = St::InString; return true;
          case '-': st_ = St::Neg; return true;
          case '0': st_ = St::Zero; return true;
          case 't': st_ = St::T; return true;
          case 'f': st_ = St::F; return true;
          case 'n': st_ = St::N; return true;
        }
        if (c >= '1' && c <= '9') {
          st_ = St::One;
          return true;
        }
        return error(c, "looking for beginning of value");
      case St::BeginStringOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          top_ = Ps::ObjectValue;
          st_ = St::EndValue;
          continue;
        }
        st_ = St::BeginString;
        continue;
      case St::BeginString:
        if (isSpace(c)) return true;
        if (c == '"') {
          st_ = St::InString;
          return true;
        }
        return error(c, "looking for beginning of object key string");
      case St::EndValue:
        if (depth_ == 0) {
          st_ = St::EndTop;
          endTop_ = true;
          continue;
        }
        if (isSpace(c)) return true;
        switch (top_) {
          case Ps::ObjectKey:
            if (c == ':') {
              top_ = Ps::ObjectValue;
              st_ = St::BeginValue;
              return true;
            }
            return error(c, "after object key");
          case Ps::ObjectValue:
            if (c == ',') {
              top_ = Ps::ObjectKey;
              st_ = St::BeginString;
              return true;
            }
            if (c == '}') {
              pop();
              return true;
            }
            return error(c, "after object key:value pair");
          case Ps::ArrayValue:
            if (c == ',') {
              st_ = St::BeginValue;
              return true;
            }
            if (c == ']') {
              pop();
              return true;
            }
            return error(c, "after array element");
        }
        return error(c, "");
      case St::EndTop:
        if (!isSpace(c)) return error(c, "after top-level value");
        return true;
      case St::InString:
        if (c == '"') {
          st_ = St::EndValue;
          return true;
        }
        if (c == '\\') {
          st_ = St::InStringEsc;
          return true;
        }
        if (c < 0x20) return error(c, "in string literal");
        return true;
      case St::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            st_ = St::InString;
            return true;
          case 'u':
            st_ = St::EscU;
            return true;
        }
        return error(c, "in string escape code");
      case St::EscU:
      case St::EscU1:
      case St::EscU12:
      case St::EscU123:
        if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
        st_ = st_ == St::EscU    ? St::EscU1
              : st_ == St::EscU1 ? St::EscU12
              : st_ == St::EscU12 ? St::EscU123
                                  : St::InString;
        return true;
      case St::Neg:
        if (c == '0') {
          st_ = St::Zero;
          return true;
        }
        if (c >= '1' && c <= '9') {
          st_ = St::One;
          return true;
        }
        return error(c, "in numeric literal");
      case St::One:
        if (isDigit(c)) return true;
        st_ = St::Zero;
        continue;
      case St::Zero:
        if (c == '.') {
          st_ = St::Dot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          st_ = St::E;
          return true;
        }
        st_ = St::EndValue;
        continue;
      case St::Dot:
        if (isDigit(c)) {
          st_ = St::Dot0;
          return true;
        }
        return error(c, "after decimal point in numeric literal");
      case St::Dot0:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          st_ = St::E;
          return true;
        }
        st_ = St::EndValue;
        continue;
      case St::E:
        if (c == '+' || c == '-') {
          st_ = St::ESign;
          return true;
        }
        st_ = St::ESign;
        continue;
      case St::ESign:
        if (isDigit(c)) {
          st_ = St::E0;
          return true;
        }
        return error(c, "in exponent of numeric literal");
      case St::E0:
        if (isDigit(c)) return true;
        st_ = St::EndValue;
        continue;
#define VK_LITERAL(state, want, next, ctx) \
  case St::state:                          \
    if (c != (want)) return error(c, ctx); \
    st_ = St::next;                        \
    return true;
        VK_LITERAL(T, 'r', Tr, "in literal true (expecting 'r')")
        VK_LITERAL(Tr, 'u', Tru, "in literal true (expecting 'u')")
        VK_LITERAL(Tru, 'e', EndValue, "in literal true (expecting 'e')")
        VK_LITERAL(F, 'a', Fa, "in literal false (expecting 'a')")
        VK_LITERAL(Fa, 'l', Fal, "in literal false (expecting 'l')")
        VK_LITERAL(Fal, 's', Fals, "in literal false (expecting 's')")
        VK_LITERAL(Fals, 'e', EndValue, "in literal false (expecting 'e')")
        VK_LITERAL(N, 'u', Nu, "in literal null (expecting 'u')")
        VK_LITERAL(Nu, 'l', Nul, "in literal null (expecting 'l')")
        VK_LITERAL(Nul, 'l', EndValue, "in literal null (expecting 'l')")
#undef VK_LITERAL
    }
    return error(c, "");
  }
}

Status checkSyntax(std::string_view s) {
  syntaxChecker sc;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n; i++) {
    // Plain string bytes and further digits do not change the state; pass
    // over them at once.
    if (sc.inString()) {
      i = skipPlain(p, i, n, false);
      if (i == n) break;
    } else if (sc.inDigits()) {
      while (i < n && isDigit(p[i])) i++;
      if (i == n) break;
    }
    if (!sc.step(p[i])) return fail(sc.message());
  }
  if (sc.endTop()) return {};
  if (sc.step(' ') && sc.endTop()) return {};
  return fail("unexpected end of JSON input");
}

// The same judgement as checkSyntax, valid or not, without the message: a
// direct walk over the value's structure, which is much quicker than feeding
// a state machine byte by byte. checkSyntax runs only to explain a failure.
bool wellFormed(const unsigned char* p, size_t n) {
  unsigned char obj[kMaxDepth];  // per open level: object (1) or array (0)
  int depth = 0;
  size_t i = 0;
  auto skipWs = [&] {
    while (i < n && isSpace(p[i])) i++;
  };
  auto literal = [&](const char* word, size_t len) {
    if (n - i < len || std::memcmp(p + i, word, len) != 0) return false;
    i += len;
    return true;
  };
  auto string = [&] {  // p[i] is the opening quotation mark
    i++;
    for (;;) {
      i = skipPlain(p, i, n, false);
      if (i == n || p[i] < 0x20) return false;
      if (p[i] == '"') {
        i++;
        return true;
      }
      if (++i == n) return false;  // after the backslash
      switch (p[i]) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          i++;
          break;
        case 'u':
          if (n - i < 5 || !isHex(p[i + 1]) || !isHex(p[i + 2]) || !isHex(p[i + 3]) ||
              !isHex(p[i + 4])) {
            return false;
          }
          i += 5;
          break;
        default:
          return false;
      }
    }
  };
  auto digits = [&] {  // one or more
    if (i == n || !isDigit(p[i])) return false;
    while (i < n && isDigit(p[i])) i++;
    return true;
  };
  auto number = [&] {
    if (p[i] == '-') i++;
    if (i == n) return false;
    if (p[i] == '0') {
      i++;
    } else if (!digits()) {
      return false;
    }
    if (i < n && p[i] == '.') {
      i++;
      if (!digits()) return false;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
      i++;
      if (i < n && (p[i] == '+' || p[i] == '-')) i++;
      if (!digits()) return false;
    }
    return true;
  };

  skipWs();
  for (;;) {
    // A value starts at p[i].
    if (i == n) return false;
    switch (p[i]) {
      case '{':
      case '[': {
        if (depth == kMaxDepth) return false;
        const bool isObj = p[i] == '{';
        obj[depth++] = isObj;
        i++;
        skipWs();
        if (i < n && p[i] == (isObj ? '}' : ']')) {
          i++;
          depth--;
          break;
        }
        if (!isObj) continue;  // the first element
        if (i == n || p[i] != '"' || !string()) return false;  // the first key
        skipWs();
        if (i == n || p[i] != ':') return false;
        i++;
        skipWs();
        continue;
      }
      case '"':
        if (!string()) return false;
        break;
      case 't':
        if (!literal("true", 4)) return false;
        break;
      case 'f':
        if (!literal("false", 5)) return false;
        break;
      case 'n':
        if (!literal("null", 4)) return false;
        break;
      default:
        if (p[i] != '-' && !isDigit(p[i])) return false;
        if (!number()) return false;
        break;
    }
    // A value has ended: close containers and find the next value.
    for (;;) {
      skipWs();
      if (depth == 0) return i == n;
      if (i == n) return false;
      const unsigned char c = p[i++];
      if (c == ',') {
        skipWs();
        if (obj[depth - 1]) {
          if (i == n || p[i] != '"' || !string()) return false;
          skipWs();
          if (i == n || p[i] != ':') return false;
          i++;
          skipWs();
        }
        break;
      }
      if (c != (obj[depth - 1] ? '}' : ']')) return false;
      depth--;
    }
  }
}

// ---------------------------------------------------------------------------
// Decoding of a well-formed value. Every index below stays in bounds because
// the syntax check has passed: each string is closed, each escape complete,
// each container closed.

enum class Kind : uint8_t { String, Int64, Float64 };

struct fieldDesc {
  const char* key;
  Kind kind;
};

constexpr int kNoField = -1;
constexpr fieldDesc kFields[] = {
    {"p", Kind::String},  {"pb", Kind::String},   {"t", Kind::String}, {"s", Kind::Int64},
    {"m", Kind::Float64}, {"mode", Kind::String}, {"u", Kind::Int64},  {"g", Kind::Int64},
    {"lt", Kind::String}, {"h", Kind::String},
};
constexpr int kFieldCount = sizeof kFields / sizeof kFields[0];

const char* kindName(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Int64: return "int64";
    case Kind::Float64: return "float64";
  }
  return "";
}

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

  void skipSpace() {
    while (isSpace(p_[i_])) i_++;
  }

  void topMismatch(const char* what) {
    if (err_) return;
    err_.emplace(std::string("json: cannot unmarshal ") + what +
                 " into manifest value of type manifestEntry");
  }

  void mismatch(std::string_view what, int f) {
    if (err_) return;
    std::string m = "json: cannot unmarshal ";
    m.append(what).append(" into manifest field ").append(kFields[f].key);
    m.append(" of type ").append(kindName(kFields[f].kind));
    err_.emplace(std::move(m));
  }

  std::string* stringField(int f) {
    switch (f) {
      case 0: return &e_.Path;
      case 1: return &e_.PathB64;
      case 2: return &e_.Type;
      case 5: return &e_.Mode;
      case 8: return &e_.Link;
      case 9: return &e_.Hash;
    }
    return nullptr;
  }
  int64_t* intField(int f) {
    switch (f) {
      case 3: return &e_.Size;
      case 6: return &e_.UID;
      case 7: return &e_.GID;
    }
    return nullptr;
  }

  // The four hex digits of a \u escape at p_[j] ('\\'), or -1 when p_[j]
  // does not start one.
  int32_t u4(size_t j) const {
    if (p_[j] != '\\' || p_[j + 1] != 'u') return -1;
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
        case 'b': rune('\b'); i_ += 2; break;
        case 'f': rune('\f'); i_ += 2; break;
        case 'n': rune('\n'); i_ += 2; break;
        case 'r': rune('\r'); i_ += 2; break;
        case 't': rune('\t'); i_ += 2; break;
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
        default:  // \" \\ \/
          rune(x);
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
      switch (p_[i_]) {
        case '{': case '[': depth++; i_++; break;
        case '}': case ']': depth--; i_++; break;
        case ',': case ':': i_++; break;
        case '"': skipString(); break;
        case 't': case 'n': i_ += 4; break;
        case 'f': i_ += 5; break;
        default: skipNumber(); break;
      }
    } while (depth > 0);
  }

  int readKey() {
    char key[4];
    int len = 0;
    bool ok = true;
    auto add = [&](uint32_t r) {
      if (!ok) return;
      char f = foldKeyRune(r);
      if (f == 0 || len == 4) {
        ok = false;
        return;
      }
      key[len++] = f;
    };
    readString(
        [&](const unsigned char* b, size_t n) {
          for (size_t j = 0; j < n && ok;) {
            size_t k = b[j] < 0x80 ? 1 : utf8CharLen(std::string_view(
                                             reinterpret_cast<const char*>(b + j), n - j));
            add(decodeUtf8(b + j, k));
            j += k;
          }
        },
        add);
    if (!ok) return kNoField;
    for (int f = 0; f < kFieldCount; f++) {
      const char* k = kFields[f].key;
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
    const Kind kind = kFields[f].kind;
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
        if (kind != Kind::String) {
          mismatch("string", f);
          skipString();
          return;
        }
        decodeString(*stringField(f));
        return;
    }
    const size_t start = i_;
    skipNumber();
    const char* b = reinterpret_cast<const char*>(p_ + start);
    const char* end = reinterpret_cast<const char*>(p_ + i_);
    std::string_view text(b, end - b);
    if (kind == Kind::String) {
      mismatch("number", f);
    } else if (kind == Kind::Int64) {
      int64_t v = 0;
      auto r = std::from_chars(b, end, v);
      if (r.ec != std::errc() || r.ptr != end) {
        mismatch(std::string("number ").append(text), f);
        return;
      }
      *intField(f) = v;
    } else {
      double v = 0;
      auto r = std::from_chars(b, end, v);
      if (r.ec == std::errc::result_out_of_range && r.ptr == end && !overflows(text)) {
        v = text[0] == '-' ? -0.0 : 0.0;  // too small for any double: rounds to zero
      } else if (r.ec != std::errc() || r.ptr != end) {
        mismatch(std::string("number ").append(text), f);
        return;
      }
      e_.Mtim = v;
    }
  }

  // Whether a number that parses out of range is too large (rather than too
  // small): its leading significant digit stands at a positive power of ten.
  static bool overflows(std::string_view t) {
    size_t j = t[0] == '-' ? 1 : 0;
    int64_t mag = 0;  // power of ten of the first significant digit, before the exponent
    bool seen = false;
    int64_t intDigits = 0;
    for (; j < t.size() && isDigit(t[j]); j++) {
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
    readString([&](const unsigned char* b, size_t n) {
                 out.append(reinterpret_cast<const char*>(b), n);
               },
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
//    order of kFields, then "}" as the last byte; no white space anywhere;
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
constexpr keyToken kKeyTokens[kFieldCount] = {
    makeKeyToken(kFields[0].key), makeKeyToken(kFields[1].key), makeKeyToken(kFields[2].key),
    makeKeyToken(kFields[3].key), makeKeyToken(kFields[4].key), makeKeyToken(kFields[5].key),
    makeKeyToken(kFields[6].key), makeKeyToken(kFields[7].key), makeKeyToken(kFields[8].key),
    makeKeyToken(kFields[9].key),
};
static_assert([] {
  for (const keyToken& t : kKeyTokens) {
    if (t.len > 8) return false;
  }
  return true;
}());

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
      bool ok = false;
      switch (f) {
        case 0: ok = string(e.Path); break;
        case 1: ok = string(e.PathB64); break;
        case 2: ok = string(e.Type); break;
        case 3: ok = integer(e.Size); break;
        case 4: ok = number(e.Mtim); break;
        case 5: ok = string(e.Mode); break;
        case 6: ok = integer(e.UID); break;
        case 7: ok = integer(e.GID); break;
        case 8: ok = string(e.Link); break;
        case 9: ok = string(e.Hash); break;
      }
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
      const keyToken& t = kKeyTokens[f];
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
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (n_ - i_ < 6 || !isHex(p_[i_ + 2]) || !isHex(p_[i_ + 3]) || !isHex(p_[i_ + 4]) ||
              !isHex(p_[i_ + 5])) {
            return false;
          }
          const uint32_t r = static_cast<uint32_t>(hexVal(p_[i_ + 2]) << 12 |
                                                   hexVal(p_[i_ + 3]) << 8 |
                                                   hexVal(p_[i_ + 4]) << 4 | hexVal(p_[i_ + 5]));
          if (r >= 0xD800 && r < 0xE000) return false;  // surrogates: pairs and lone halves
          appendRune(out, r);
          i_ += 4;
          break;
        }
        default:
          return false;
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
  if (!wellFormed(reinterpret_cast<const unsigned char*>(line.data()), line.size())) {
    if (auto st = checkSyntax(line); !st) return st;
  }
  decoder d(line, e);
  if (auto err = d.run()) return fail(std::move(*err));
  return {};
}

Status decodeManifestLine(std::string_view line, manifestEntry& e) {
  if (decodeCanonicalManifestLine(line, e)) return {};
  return decodeManifestLineFull(line, e);
}

}  // namespace vk
