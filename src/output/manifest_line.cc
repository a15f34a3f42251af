// One manifest record as one line of JSON text.
#include "output/manifest_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace vk {

namespace {

// A key as it stands on the line, quoted and with its colon: "mode":
struct keyToken {
  char s[kLongestManifestKey + 3];
  size_t n;
};
constexpr std::array<keyToken, kManifestFieldCount> makeKeyTokens() {
  std::array<keyToken, kManifestFieldCount> t{};
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    size_t n = 0;
    t[i].s[n++] = '"';
    for (const char* k = kManifestFields[i].key; *k != 0; k++) t[i].s[n++] = *k;
    t[i].s[n++] = '"';
    t[i].s[n++] = ':';
    t[i].n = n;
  }
  return t;
}
constexpr std::array<keyToken, kManifestFieldCount> kKeyTokens = makeKeyTokens();

// Collects the short parts of a line (keys, words, integers) on the stack,
// so that they reach the line in few appends. Each part checks for room
// first and hands what is collected to the line when it would not fit.
class lineChunk {
 public:
  explicit lineChunk(std::string& out) : out_(out) {}
  ~lineChunk() { flush(); }

  [[gnu::always_inline]] void key(char sep, const keyToken& k) {
    room(1 + k.n);
    buf_[n_++] = sep;
    std::memcpy(buf_ + n_, k.s, k.n);
    n_ += k.n;
  }

  [[gnu::always_inline]] void integer(int64_t v) {
    room(kMaxInt);
    n_ = static_cast<size_t>(std::to_chars(buf_ + n_, buf_ + sizeof buf_, v).ptr - buf_);
  }

  // A short word of ASCII that needs no escape (type letters, octal modes)
  // is written as it is, as appendJsonString would write it; anything else takes the general path.
  void word(std::string_view s) {
    if (s.size() <= kMaxWord) {
      room(kMaxWord + 2);
      size_t k = n_;
      buf_[k++] = '"';
      bool plain = true;
      for (char ch : s) {
        plain &= kJsonEscape[static_cast<unsigned char>(ch)] == 0;
        buf_[k++] = ch;
      }
      if (plain) {
        buf_[k++] = '"';
        n_ = k;
        return;
      }
    }
    text(s);
  }

  void text(std::string_view s) {
    flush();
    appendJsonString(out_, s);
  }

  void real(double v) {
    flush();
    (void)appendJsonFloat(out_, v);
  }

  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  static constexpr size_t kMaxWord = 16;
  static constexpr size_t kMaxInt = 20;  // -9223372036854775808

  [[gnu::always_inline]] void room(size_t need) {
    if (sizeof buf_ - n_ < need) flush();
  }

  std::string& out_;
  // Room for a usual run of short parts: ,"t":"word","s":int,"mode":"word",...
  char buf_[160];
  size_t n_ = 0;
};
static_assert(kLongestManifestKey + 4 + 20 <= 160, "a key and its value fit the chunk");

}  // namespace

namespace {

// Writes field I of the table if its presence rule says so. The table is a
// constant, so each instance compiles to the plain code for one field.
template <size_t I>
inline void appendField(lineChunk& c, const manifestEntry& e, char& sep) {
  constexpr const manifestField& f = kManifestFields[I];
  constexpr bool always = f.when == presence::always;
  if constexpr (f.when == presence::strict) {
    if (!e.Strict) return;
  }
  constexpr bool written = always || f.when == presence::strict;
  if constexpr (f.kind == fieldKind::text || f.kind == fieldKind::word) {
    const std::string& v = e.*f.text;
    if (!written && v.empty()) return;
    c.key(sep, kKeyTokens[I]);
    if constexpr (f.kind == fieldKind::word) {
      c.word(v);
    } else {
      c.text(v);
    }
  } else if constexpr (f.kind == fieldKind::integer) {
    const int64_t v = e.*f.integer;
    if (!written && v == 0) return;
    c.key(sep, kKeyTokens[I]);
    c.integer(v);
  } else {
    static_assert(f.kind == fieldKind::real);
    // A negative zero compares equal to 0 and is left out as well. A
    // non-finite time cannot be written and is left out too, so that the
    // line stays valid JSON (the walk never makes one).
    const double v = e.*f.real;
    if (!std::isfinite(v) || (!written && v == 0)) return;
    c.key(sep, kKeyTokens[I]);
    c.real(v);
  }
  sep = ',';
}

template <size_t... I>
inline void appendFields(lineChunk& c, const manifestEntry& e, std::index_sequence<I...>) {
  char sep = '{';
  (appendField<I>(c, e, sep), ...);
}

}  // namespace

void appendManifestLine(std::string& out, const manifestEntry& e) {
  lineChunk c(out);
  appendFields(c, e, std::make_index_sequence<kManifestFieldCount>{});
  c.flush();
  out.append("}\n");
}

}  // namespace vk
