#include "report/summary_lines.h"

#include <limits>

#include "delta/json_scan.h"

namespace vk {

namespace {

// A summary nests three deep ({"files":{"NAME":{...}}}); a little more is
// allowed for what later versions may add, no more.
constexpr int kMaxDepth = 8;

// A strict reader of one JSON text; the first error stops it.
class jsonCursor {
 public:
  explicit jsonCursor(std::string_view s) : s_(s) {}

  void blanks() {
    while (i_ < s_.size() && json::isSpace(static_cast<unsigned char>(s_[i_]))) i_++;
  }
  bool atEnd() {
    blanks();
    return i_ == s_.size();
  }
  bool take(char c) {
    blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  char peek() {
    blanks();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  Status expect(char c, const char* what) {
    if (take(c)) return {};
    return fail(std::string("want ") + what + " at byte " + std::to_string(i_ + 1));
  }

  Status string(std::string* out) {
    if (auto st = expect('"', "a string"); !st) return st;
    out->clear();
    const unsigned char* p = bytes();
    while (i_ < s_.size()) {
      // The bytes that stand for themselves, in one piece, as the
      // manifest decoders take them.
      const size_t run = json::skipPlain(p, i_, s_.size(), false);
      out->append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ == s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return {};
      if (c < 0x20) break;
      // An escape.
      if (i_ == s_.size()) break;
      const auto e = static_cast<unsigned char>(s_[i_++]);
      if (e != 'u') {
        const char plain = json::simpleEscape(e);
        if (plain == 0) return bad("an escape");
        out->push_back(plain);
        continue;
      }
      uint32_t u = 0;
      if (!hex4(&u)) return bad("four hex digits");
      // A high surrogate takes the \u escape right after it, if well-formed.
      int32_t next = -1;
      if (json::isHighSurrogate(u) && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        next = json::hex4(bytes(), i_ + 2, s_.size());
      }
      bool paired = false;
      u = json::escapedRune(u, next, &paired);
      if (paired) i_ += 6;
      json::appendRune(*out, u);
    }
    return bad("the end of a string");
  }

  // A whole number within the signed 64-bit range: a JSON number
  // (json::scanNumber) without fraction or exponent. Its digits are added up
  // first, so that a run of them too long for 64 bits is refused at the
  // digit where it overflows, whatever else is wrong with it.
  Status integer(int64_t* out) {
    blanks();
    const size_t start = i_;
    const bool neg = i_ < s_.size() && s_[i_] == '-';
    const size_t digits = neg ? i_ + 1 : i_;
    uint64_t v = 0;
    for (i_ = digits; i_ < s_.size() && json::isDigit(static_cast<unsigned char>(s_[i_])); i_++) {
      const auto d = static_cast<uint64_t>(s_[i_] - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return bad("an integer in range");
      v = v * 10 + d;
    }
    const json::numberScan n = json::scanNumber(bytes(), start, s_.size());
    // No digit, or a zero with more digits after it: refused where it starts.
    if (n.fault == json::numberFault::noDigit || n.end < i_) {
      i_ = start;
      return bad("an integer");
    }
    // A fraction or an exponent: refused where it starts.
    if (n.end > i_ || n.fault != json::numberFault::none) return bad("an integer");
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (v > limit) return bad("an integer in range");
    *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
    return {};
  }

  Status boolean(bool* out) {
    blanks();
    for (bool v : {true, false}) {
      const std::string_view word = v ? "true" : "false";
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        *out = v;
        return {};
      }
    }
    return bad("true or false");
  }

  // null, or a list of strings.
  Status strings(std::vector<std::string>* out) {
    blanks();
    out->clear();
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      return {};
    }
    if (auto st = expect('[', "a list"); !st) return st;
    if (take(']')) return {};
    do {
      if (auto st = string(&out->emplace_back()); !st) return st;
    } while (take(','));
    return expect(']', "',' or ']'");
  }

  // Any value, checked and passed over.
  Status skip(int depth) {
    if (depth > kMaxDepth) return bad("less nesting");
    const char c = peek();
    if (c == '"') {
      std::string ignored;
      return string(&ignored);
    }
    if (c == '{') {
      return object(depth, [this, depth](const std::string&) { return skip(depth + 1); });
    }
    if (c == '[') {
      i_++;
      if (take(']')) return {};
      do {
        if (auto st = skip(depth + 1); !st) return st;
      } while (take(','));
      return expect(']', "',' or ']'");
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return {};
      }
    }
    return number();
  }

  // An object: value(key) reads the value of each member.
  template <typename Value>
  Status object(int depth, Value&& value) {
    if (depth > kMaxDepth) return bad("less nesting");
    if (auto st = expect('{', "an object"); !st) return st;
    if (take('}')) return {};
    std::string key;
    do {
      if (auto st = string(&key); !st) return st;
      if (auto st = expect(':', "':'"); !st) return st;
      if (auto st = value(key); !st) return st;
    } while (take(','));
    return expect('}', "',' or '}'");
  }

  Status bad(const char* what) const {
    return fail(std::string("want ") + what + " at byte " + std::to_string(i_ + 1));
  }

 private:
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(s_.data()); }

  // The four digits of a \u escape. When they are not, i_ is left where the
  // refusal points: past the byte that is no digit, or at the digits when
  // fewer than four bytes remain.
  bool hex4(uint32_t* out) {
    const int32_t v = json::hex4(bytes(), i_, s_.size());
    if (v < 0) {
      if (s_.size() - i_ >= 4) {
        while (json::isHex(bytes()[i_])) i_++;
        i_++;
      }
      return false;
    }
    i_ += 4;
    *out = static_cast<uint32_t>(v);
    return true;
  }

  Status number() {
    const json::numberScan n = json::scanNumber(bytes(), i_, s_.size());
    i_ = n.end;
    switch (n.fault) {
      case json::numberFault::none: return {};
      case json::numberFault::noDigit: return bad("a value");
      case json::numberFault::noFractionDigit:
      case json::numberFault::noExponentDigit: return bad("a digit");
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Status parseSummaryJson(std::string_view json, runSummary* out) {
  jsonCursor j(json);
  std::string schema;
  bool haveFiles = false, haveStats = false;
  auto st = j.object(1, [&](const std::string& key) -> Status {
    if (key == summaryKey::schema) return j.string(&schema);
    if (key == summaryKey::phase) return j.string(&out->phase);
    if (key == summaryKey::files) {
      haveFiles = true;
      return j.object(2, [&](const std::string& name) -> Status {
        finishedFile& f = out->files[name];
        bool haveSha = false, haveSize = false;
        auto fs = j.object(3, [&](const std::string& k) -> Status {
          if (k == summaryKey::sha256) {
            haveSha = true;
            return j.string(&f.Sha256);
          }
          if (k == summaryKey::sizeBytes) {
            haveSize = true;
            return j.integer(&f.SizeBytes);
          }
          return j.skip(4);
        });
        if (!fs) return fs;
        if (!haveSha || !haveSize || !lowerHex64(f.Sha256) || f.SizeBytes < 0) {
          return fail("file " + name + " wants \"sha256\" and \"size_bytes\"");
        }
        return {};
      });
    }
    if (key == summaryKey::stats) {
      haveStats = true;
      return j.object(2, [&](const std::string& name) { return j.integer(&out->stats[name]); });
    }
    if (key == summaryKey::truncated) return j.boolean(&out->truncated);
    if (key == summaryKey::droppedCount) return j.integer(&out->droppedCount);
    if (key == summaryKey::errors) return j.strings(&out->errors);
    return j.skip(2);
  });
  if (!st) return st;
  if (!j.atEnd()) return j.bad("the end of the line");
  if (schema != kSummarySchema) return fail("want \"schema\" \"" + std::string(kSummarySchema) + "\"");
  if (out->phase != kPhaseBegin && out->phase != kPhaseEnd) return fail("want \"phase\" begin or end");
  if (!haveFiles || !haveStats) return fail("want \"files\" and \"stats\"");
  return {};
}

Result<std::vector<runSummary>> parseSummaryText(std::string_view text, std::string_view origin) {
  std::vector<runSummary> out;
  size_t lineNo = 0;
  while (!text.empty()) {
    lineNo++;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.starts_with(kSummaryTag)) continue;
    runSummary s;
    s.origin = std::string(origin) + " line " + std::to_string(lineNo);
    s.line = lineNo;
    if (auto st = parseSummaryJson(line.substr(kSummaryTag.size()), &s); !st) {
      return fail(st.error().wrap(s.origin + ": not a summary line"));
    }
    out.push_back(std::move(s));
  }
  if (out.empty()) return fail(std::string(origin) + " holds no summary line (VKRN1 ...)");
  return out;
}

}  // namespace vk
