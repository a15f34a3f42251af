#include "output/hash_sink.h"

#include <new>


namespace vk {

countingHashWriter::countingHashWriter(Sink* w) : w_(w) {
  // The digest state is the library's allocation: when it cannot get it,
  // this fails like any allocation in a constructor.
  if (!h_.start()) throw std::bad_alloc();
}

Status countingHashWriter::write(const void* data, size_t n, size_t* accepted) {
  size_t k = 0;
  Status st = w_->write(data, n, &k);
  if (k > n) k = n;  // a sink cannot take more than it was given
  if (k > 0 && !h_.add(data, k)) hashFailed_ = true;
  n_ += static_cast<int64_t>(k);
  *accepted = k;
  return st;
}

Result<finishedFile> countingHashWriter::sum() {
  // Finish a copy so that the running state stays usable. Copying may need
  // memory; without it there is no digest to report.
  finishedFile out;
  if (hashFailed_ || !h_.peekHex(out.Sha256)) return fail("sha256: out of memory");
  out.SizeBytes = n_;
  return out;
}

}  // namespace vk
