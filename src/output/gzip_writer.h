// A gzip member writer: one member, fixed 10-byte header
// 1F 8B 08 00 00000000 00 FF, raw DEFLATE at level 6, CRC-32 and length trailer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>

#include "base/io.h"

namespace vk {

class gzipWriter {
 public:
  // REQUIRES: below outlives this writer.
  explicit gzipWriter(Sink* below);
  ~gzipWriter();
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;

  // Compresses n bytes. The header goes out with the first output. The
  // first error (from below) is kept and returned by every later call.
  Status write(const void* data, size_t n);
  // Feeds n zero bytes without the caller providing them. Long runs (the
  // holes of sparse files) cost no compression: after a full flush, a
  // megabyte of zeros compressed once is repeated as it is.
  Status writeZeros(uint64_t n);
  // Finishes the stream: remaining data, final block, trailer (header first
  // when nothing was written). Returns the kept error if there is one.
  Status close();
  // An upper bound of the bytes the stream can still hand below if nextIn
  // more bytes are written and the stream is then closed: the output not
  // yet handed on, what the compressor holds, deflateBound of nextIn and
  // the trailer.
  uint64_t heldBound(uint64_t nextIn);

 private:
  Status emit(int flush);
  Status fail(Error e);

  Status drain();
  Status put(const unsigned char* p, size_t n);

  Sink* below_;
  z_stream zs_{};
  bool init_ = false;
  bool closed_ = false;
  uint32_t crc_ = 0;
  uint32_t isize_ = 0;
  std::optional<Error> err_;
  unsigned char* out_ = nullptr;  // output buffer, allocated once
  size_t used_ = 0;               // bytes of out_ not yet handed below
};

}  // namespace vk
