#include "output/hash_sink.h"

#include <cstdlib>

#include "base/text.h"

namespace vk {

countingHashWriter::countingHashWriter(Sink* w) : w_(w), h_(EVP_MD_CTX_new()) {
  // Allocation or initialisation of the digest state only fails when the
  // process is out of memory; there is nothing sensible to continue with.
  if (h_ == nullptr || EVP_DigestInit_ex(h_, EVP_sha256(), nullptr) != 1) std::abort();
}

countingHashWriter::~countingHashWriter() { EVP_MD_CTX_free(h_); }

Status countingHashWriter::write(const void* data, size_t n, size_t* accepted) {
  size_t k = 0;
  Status st = w_->write(data, n, &k);
  if (k > n) k = n;  // a sink cannot take more than it was given
  if (k > 0) EVP_DigestUpdate(h_, data, k);
  n_ += static_cast<int64_t>(k);
  *accepted = k;
  return st;
}

outputFile countingHashWriter::sum() {
  // Finish a copy so that the running state stays usable.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr || EVP_MD_CTX_copy_ex(c, h_) != 1 || EVP_DigestFinal_ex(c, md, &len) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(c);

  outputFile out;
  appendHex(out.Sha256, md, len);
  out.SizeBytes = n_;
  return out;
}

}  // namespace vk
