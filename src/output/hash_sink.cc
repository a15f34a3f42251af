#include "output/hash_sink.h"

#include <new>

#include "base/text.h"

namespace vk {

countingHashWriter::countingHashWriter(Sink* w)
    : w_(w), h_(EVP_MD_CTX_new()), copy_(EVP_MD_CTX_new()) {
  // The digest states are the library's allocations: when it cannot get
  // them, this fails like any allocation in a constructor.
  if (h_ == nullptr || copy_ == nullptr || EVP_DigestInit_ex(h_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(h_);
    EVP_MD_CTX_free(copy_);
    throw std::bad_alloc();
  }
}

countingHashWriter::~countingHashWriter() {
  EVP_MD_CTX_free(h_);
  EVP_MD_CTX_free(copy_);
}

Status countingHashWriter::write(const void* data, size_t n, size_t* accepted) {
  size_t k = 0;
  Status st = w_->write(data, n, &k);
  if (k > n) k = n;  // a sink cannot take more than it was given
  if (k > 0 && EVP_DigestUpdate(h_, data, k) != 1) hashFailed_ = true;
  n_ += static_cast<int64_t>(k);
  *accepted = k;
  return st;
}

Result<finishedFile> countingHashWriter::sum() {
  // Finish a copy so that the running state stays usable. Copying may need
  // memory; without it there is no digest to report.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (hashFailed_ || EVP_MD_CTX_copy_ex(copy_, h_) != 1 ||
      EVP_DigestFinal_ex(copy_, md, &len) != 1) {
    return fail("sha256: out of memory");
  }
  finishedFile out;
  appendHex(out.Sha256, md, len);
  out.SizeBytes = n_;
  return out;
}

}  // namespace vk
