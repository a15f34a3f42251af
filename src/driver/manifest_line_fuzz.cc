// Fuzz target: one manifest line. Decoding must never crash; the fast path
// and the full decoder must agree on every line (a line the fast path takes
// decodes to the very same record in the full decoder, and the decoder
// gives the full decoder's result, error text included); a line that
// decodes must survive writing it back and reading it again unchanged, the
// written line must take the fast path and be the writer's fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delta/begin_index.h"
#include "delta/manifest_decode.h"
#include "output/manifest_line.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "manifest_line_fuzz: %s\n", what);
  std::abort();
}

// The same record after a round trip: every field equal, the time by == on
// purpose (-0 is written as an absent "m" and reads back as +0).
void requireSame(const vk::manifestEntry& a, const vk::manifestEntry& b) {
  if (const char* key = vk::firstDifference(a, b, false)) {
    std::fprintf(stderr, "manifest_line_fuzz: %s changed in the round trip\n", key);
    std::abort();
  }
}

// Every field equal, the time bit for bit.
bool identical(const vk::manifestEntry& a, const vk::manifestEntry& b) {
  return vk::firstDifference(a, b, true) == nullptr;
}

}  // namespace

namespace vk {

// One input; returns 0, or aborts when a promise is broken.
int manifestLineFuzz(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);

  vk::manifestEntry fast, full;
  fast.Path = "stale";
  full.Path = "stale";
  const bool took = vk::decodeCanonicalManifestLine(line, fast);
  const vk::Status stFull = vk::decodeManifestLineFull(line, full);
  if (took) {
    require(stFull.has_value(), "the fast path took a line the full decoder rejects");
    require(identical(fast, full), "the fast path and the full decoder decode differently");
  }

  vk::manifestEntry first;
  first.Size = 99;
  auto st0 = vk::decodeManifestLine(line, first);
  require(st0.has_value() == stFull.has_value(), "the decoder and the full decoder disagree");
  require(st0 || st0.error().message() == stFull.error().message(),
          "the decoder's error text is not the full decoder's");
  require(identical(first, full), "the decoder's record is not the full decoder's");
  if (!st0) return 0;

  std::string scratch;
  (void)vk::pathKey(vk::sipKey{}, vk::rawPath(first, &scratch));

  std::string enc;
  vk::appendManifestLine(enc, first);
  require(!enc.empty() && enc.back() == '\n', "a written line lacks its line feed");
  std::string_view body(enc.data(), enc.size() - 1);
  require(body.find('\n') == std::string_view::npos, "a written line holds a line feed");

  vk::manifestEntry second;
  auto st = vk::decodeManifestLine(body, second);
  if (!st) {
    std::fprintf(stderr, "manifest_line_fuzz: written line %.*s fails: %s\n",
                 static_cast<int>(body.size()), body.data(), st.error().message().c_str());
    std::abort();
  }
  requireSame(first, second);
  vk::manifestEntry third;
  require(vk::decodeCanonicalManifestLine(body, third), "a written line misses the fast path");

  std::string again;
  vk::appendManifestLine(again, second);
  require(again == enc, "writing the re-read record gives another line");
  return 0;
}

}  // namespace vk
