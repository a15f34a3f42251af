// The syntax check: one walk over the value's structure that, when the
// value is not well-formed, says where and why: the first byte that cannot
// continue the value, and what was expected there. A value cut short
// anywhere (inside a number, literal, string, escape or container) is
// "unexpected end of JSON input". Nothing recurses: open containers are
// kept in a bounded stack.
#include "delta/json_syntax.h"

#include <string>

#include "base/text.h"
#include "delta/json_scan.h"

namespace vk {

namespace {

using json::isDigit;
using json::isHex;
using json::isSpace;
using json::simpleEscape;
using json::skipPlain;

// Containers nested deeper than this are a syntax error.
constexpr int kMaxDepth = 10000;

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
  bool number() {  // p_[i_] is "-" or a digit
    const json::numberScan s = json::scanNumber(p_, i_, n_);
    i_ = s.end;
    switch (s.fault) {
      case json::numberFault::none: return true;
      case json::numberFault::noDigit: return bad("in numeric literal");
      case json::numberFault::noFractionDigit: return bad("after decimal point in numeric literal");
      case json::numberFault::noExponentDigit: return bad("in exponent of numeric literal");
    }
    return false;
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

}  // namespace

Status checkJsonSyntax(std::string_view s) {
  return syntaxWalk(reinterpret_cast<const unsigned char*>(s.data()), s.size()).run();
}

}  // namespace vk
