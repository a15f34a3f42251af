// Splits a byte stream into lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"

namespace vk {

class lineReader {
 public:
  // REQUIRES: src outlives the reader.
  explicit lineReader(Source* src, size_t initialBuffer = 65536, size_t maxBuffer = 4194304);

  // Next line without its line feed (and without one carriage return just
  // before it). A last line without line feed counts; an empty remainder
  // gives no line. Returns false at the end. A line that does not fit in
  // maxBuffer together with its line feed fails with an error whose text
  // ends in "token too long". The view is valid until the next call.
  Result<bool> next(std::string_view* line);

 private:
  Source* src_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  size_t max_;
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace vk
