/*
 * Computes SHA-256 through OpenSSL's EVP interface, over a whole text at once or piece by piece. A
 * running digest needs start() before add(), since start() allocates its context; both ways of
 * reading it end in appendHexOf, which finalises the context it is given.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/text.h"

namespace vk {

namespace {

bool appendHexOf(std::string& out, EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return false;
  appendHex(out, md, len);
  return true;
}

}  // namespace

sha256::~sha256() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_CTX_free(copy_);
}

bool sha256::start() {
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

bool sha256::add(const void* data, size_t n) {
  return ctx_ != nullptr && EVP_DigestUpdate(ctx_, data, n) == 1;
}

bool sha256::finishHex(std::string& out) { return ctx_ != nullptr && appendHexOf(out, ctx_); }

// Finalising ends a context, so the running state is copied and the copy finalised; ctx_ can still
// take more bytes.
bool sha256::peekHex(std::string& out) {
  if (ctx_ == nullptr) return false;
  if (copy_ == nullptr) copy_ = EVP_MD_CTX_new();
  return copy_ != nullptr && EVP_MD_CTX_copy_ex(copy_, ctx_) == 1 && appendHexOf(out, copy_);
}

bool sha256Digest(std::string_view data, unsigned char (&out)[kSha256Size]) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) == 1 &&
         len == kSha256Size;
}

bool appendSha256Hex(std::string& out, std::string_view data) {
  unsigned char md[kSha256Size];
  if (!sha256Digest(data, md)) return false;
  appendHex(out, md, kSha256Size);
  return true;
}

std::string sha256Hex(std::string_view data) {
  std::string hex;
  // A failure appends nothing, so hex stays empty.
  appendSha256Hex(hex, data);
  return hex;
}

}  // namespace vk
