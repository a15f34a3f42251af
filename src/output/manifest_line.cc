// One manifest record as one line of JSON text.
#include "output/manifest_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/json.h"

namespace vk {

namespace {

// Printable ASCII that a JSON string holds without an escape.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; c++) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

// Collects the short fixed-size parts of a line (keys, type, mode,
// integers) on the stack, so that they reach the line in one append.
class lineChunk {
 public:
  template <size_t N>
  void key(const char (&s)[N]) {
    std::memcpy(buf_ + n_, s, N - 1);
    n_ += N - 1;
  }

  void integer(int64_t v) {
    n_ = static_cast<size_t>(std::to_chars(buf_ + n_, buf_ + sizeof buf_, v).ptr - buf_);
  }

  // A short word of printable ASCII that needs no escape (type letters,
  // octal modes) is written as it is; anything else takes the general path.
  void word(std::string& out, std::string_view s) {
    if (s.size() <= kMaxWord) {
      size_t k = n_;
      buf_[k++] = '"';
      bool plain = true;
      for (char ch : s) {
        plain &= kPlain[static_cast<unsigned char>(ch)];
        buf_[k++] = ch;
      }
      if (plain) {
        buf_[k++] = '"';
        n_ = k;
        return;
      }
    }
    moveTo(out);
    appendJsonString(out, s);
  }

  void moveTo(std::string& out) {
    out.append(buf_, n_);
    n_ = 0;
  }

 private:
  static constexpr size_t kMaxWord = 16;
  static constexpr size_t kMaxInt = 20;  // -9223372036854775808
  // The most one stretch holds, when there is no time:
  // ,"t":"word","s":int,"mode":"word","u":int,"g":int
  char buf_[5 + (kMaxWord + 2) + 5 + kMaxInt + 8 + (kMaxWord + 2) + 5 + kMaxInt + 5 + kMaxInt];
  size_t n_ = 0;
};

}  // namespace

void appendManifestLine(std::string& out, const manifestEntry& e) {
  out.append("{\"p\":");
  appendJsonString(out, e.Path);
  if (!e.PathB64.empty()) {
    out.append(",\"pb\":");
    appendJsonString(out, e.PathB64);
  }
  lineChunk c;
  c.key(",\"t\":");
  c.word(out, e.Type);
  if (e.Size != 0) {
    c.key(",\"s\":");
    c.integer(e.Size);
  }
  // A negative zero compares equal to 0 and is left out as well. The time
  // is always finite; a non-finite one could not be written and is left out
  // too, so that the line stays valid JSON.
  if (e.Mtim != 0 && std::isfinite(e.Mtim)) {
    c.key(",\"m\":");
    c.moveTo(out);
    (void)appendJsonFloat(out, e.Mtim);
  }
  if (!e.Mode.empty()) {
    c.key(",\"mode\":");
    c.word(out, e.Mode);
  }
  c.key(",\"u\":");
  c.integer(e.UID);
  c.key(",\"g\":");
  c.integer(e.GID);
  c.moveTo(out);
  if (!e.Link.empty()) {
    out.append(",\"lt\":");
    appendJsonString(out, e.Link);
  }
  if (!e.Hash.empty()) {
    out.append(",\"h\":");
    appendJsonString(out, e.Hash);
  }
  out.append("}\n");
}

}  // namespace vk
