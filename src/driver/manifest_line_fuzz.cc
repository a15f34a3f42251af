// Fuzz target: one manifest line. Decoding must never crash; a line that
// decodes must survive writing it back and reading it again unchanged, and
// the written line must be the writer's fixed point.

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

void requireSame(const vk::manifestEntry& a, const vk::manifestEntry& b) {
  require(a.Path == b.Path, "p changed in the round trip");
  require(a.PathB64 == b.PathB64, "pb changed in the round trip");
  require(a.Type == b.Type, "t changed in the round trip");
  require(a.Size == b.Size, "s changed in the round trip");
  // == on purpose: -0 is written as an absent "m" and reads back as +0.
  require(a.Mtim == b.Mtim, "m changed in the round trip");
  require(a.Mode == b.Mode, "mode changed in the round trip");
  require(a.UID == b.UID, "u changed in the round trip");
  require(a.GID == b.GID, "g changed in the round trip");
  require(a.Link == b.Link, "lt changed in the round trip");
  require(a.Hash == b.Hash, "h changed in the round trip");
}

}  // namespace

namespace vk {

// One input; returns 0, or aborts when a promise is broken.
int manifestLineFuzz(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  vk::manifestEntry first;
  if (!vk::decodeManifestLine(line, first)) return 0;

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

  std::string again;
  vk::appendManifestLine(again, second);
  require(again == enc, "writing the re-read record gives another line");
  return 0;
}

}  // namespace vk

#ifdef VK_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vk::manifestLineFuzz(data, size);
}
#endif
