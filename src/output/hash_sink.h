// The bottom layer of every output file: counts and hashes exactly the
// bytes the file accepted.
#pragma once

#include <cstdint>
#include <string>

#include "base/io.h"
#include "base/sha256.h"
#include "base/summary_schema.h"

namespace vk {

class countingHashWriter : public Sink {
 public:
  // REQUIRES: w outlives this writer. Throws std::bad_alloc when the
  // digest state cannot be allocated.
  explicit countingHashWriter(Sink* w);
  ~countingHashWriter() override = default;
  countingHashWriter(const countingHashWriter&) = delete;
  countingHashWriter& operator=(const countingHashWriter&) = delete;

  // Passes the buffer to w; hashes and counts the bytes w accepted, also
  // when w failed part-way. Returns w's error unchanged.
  Status write(const void* data, size_t n, size_t* accepted) override;

  // Digest of everything accepted, and the count. Call once, at the end.
  // Error: "sha256: out of memory" when the digest cannot be finished.
  Result<finishedFile> sum();
  // Bytes accepted so far.
  int64_t count() const { return n_; }

 private:
  Sink* w_;
  sha256 h_;
  int64_t n_ = 0;
  bool hashFailed_ = false;
};

}  // namespace vk
