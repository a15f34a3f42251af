// A gzip reader: header parsing of our own over zlib's raw inflate, so every
// failure has a fixed text. Concatenated members read as one stream.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/io.h"

namespace vk {

class gzipReader {
 public:
  // REQUIRES: src outlives the reader.
  explicit gzipReader(Source* src);
  ~gzipReader();
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  // Reads and checks the first member's header. Errors: "EOF" (no bytes at
  // all), "unexpected EOF" (cut header), "gzip: invalid header", or the
  // source's read error.
  Status start();

  // Reads up to n decompressed bytes; returns 0 only at the clean end of the
  // last member. Errors: "unexpected EOF" (cut data, trailer or next header),
  // "gzip: invalid checksum" (CRC-32 or length), "gzip: invalid header"
  // (10 or more trailing bytes that are not a member), "flate: corrupt input
  // before offset N" (N: decimal offset in the file), or the source's error.
  // An error is kept and returned again by later calls.
  Result<size_t> read(void* buf, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk
