// Test helper: a whole gzip stream read through the tool's gzip reader.
// Used by tests only.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"
#include "delta/gzip_reader.h"

namespace vk::testutil {

// Reads the whole stream in reads of bufSize bytes; returns the content or
// the error text prefixed with "ERR ".
inline std::string readAll(Source* src, size_t bufSize = 4096) {
  gzipReader r(src);
  if (Status st = r.start(); !st) return "ERR " + st.error().message();
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto k = r.read(buf.data(), buf.size());
    if (!k) return "ERR " + k.error().message();
    if (*k == 0) return out;
    out.append(buf.data(), *k);
  }
}

inline std::string readAll(const std::string& data, size_t bufSize = 4096) {
  MemorySource src(data);
  return readAll(&src, bufSize);
}

}  // namespace vk::testutil
