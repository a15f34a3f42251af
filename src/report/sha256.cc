/*
 * Hashes and counts a descriptor's bytes in the same pass, so that digest and size describe the
 * same content.
 */
#include "report/sha256.h"

#include <memory>

namespace vk {

namespace {

constexpr size_t kBlock = 256 * 1024;

}  // namespace

Result<finishedFile> digestToEnd(Env* env, int fd, std::string_view path) {
  sha256 digest;
  if (!digest.start()) return fail("sha256: out of memory");
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  finishedFile f;
  for (;;) {
    auto n = env->read(fd, buf.get(), kBlock, path);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Only the first *n bytes are this read's; the rest of the buffer is uninitialised or left
    // from earlier blocks.
    if (!digest.add(buf.get(), *n)) return fail("sha256: digest failed");
    f.SizeBytes += static_cast<int64_t>(*n);
  }
  if (!digest.finishHex(f.Sha256)) return fail("sha256: digest failed");
  return f;
}

}  // namespace vk
