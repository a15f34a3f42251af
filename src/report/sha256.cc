#include "report/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "base/text.h"

namespace vk {

namespace {

constexpr size_t kBlock = 256 * 1024;

using mdCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

mdCtx newSha256() {
  mdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string finishHex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string hex;
  if (EVP_DigestFinal_ex(ctx, md, &len) == 1) appendHex(hex, md, len);
  return hex;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  mdCtx ctx = newSha256();
  if (!ctx) return {};
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return finishHex(ctx.get());
}

Result<finishedFile> digestToEnd(Env* env, int fd, std::string_view path) {
  mdCtx ctx = newSha256();
  if (!ctx) return fail("sha256: out of memory");
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  finishedFile f;
  for (;;) {
    auto n = env->read(fd, buf.get(), kBlock, path);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), *n);
    f.SizeBytes += static_cast<int64_t>(*n);
  }
  f.Sha256 = finishHex(ctx.get());
  if (f.Sha256.empty()) return fail("sha256: digest failed");
  return f;
}

}  // namespace vk
