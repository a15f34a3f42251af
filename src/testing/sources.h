// Test double for inputs: a Source over a string that hands out its bytes a
// few at a time. Used by tests only.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/io.h"

namespace vk::testutil {

// Hands out at most `chunk` bytes per read; after the data, fails with
// "read <failPath>: input/output error" when failAfter is set, else reports
// the end. `reads` counts the read calls.
class chunkSource : public Source {
 public:
  chunkSource(std::string data, size_t chunk, bool failAfter = false, std::string failPath = "/m")
      : data_(std::move(data)),
        chunk_(chunk),
        failAfter_(failAfter),
        failPath_(std::move(failPath)) {}
  Result<size_t> read(void* buf, size_t n) override {
    reads++;
    if (pos_ == data_.size() && failAfter_) {
      return std::unexpected<Error>(Error::sys("read", failPath_, EIO));
    }
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0, chunk_;
  bool failAfter_;
  std::string failPath_;
};

}  // namespace vk::testutil
