// Reading a manifest back record by record: the gzip reader, the line
// reader and the line decoder, with the load deadline.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "base/io.h"
#include "scan/entry.h"

namespace vk {

// The text of the load error when the deadline passes.
inline constexpr std::string_view kLoadDeadlineText =
    "--max-seconds deadline passed while loading the begin manifest";

class manifestReader {
 public:
  // Reads the manifest in src. `lineLabel` prefixes the error of a line
  // that does not decode ("begin manifest line: ..."). The deadline is
  // checked for every block read from src, every block of decompressed data
  // and every 4096 lines.
  // REQUIRES: src outlives the reader.
  manifestReader(Source* src, std::string lineLabel, const Deadline& deadline = Deadline());
  ~manifestReader();
  manifestReader(const manifestReader&) = delete;
  manifestReader& operator=(const manifestReader&) = delete;

  // The next record into e; false at the clean end of the data. Errors: the
  // source's read error, "EOF" (an empty file), "unexpected EOF", "gzip:
  // ...", "flate: ...", "LABEL: ..." for a line that does not decode, a
  // "token too long" error, or kLoadDeadlineText. After an error the reader
  // is spent.
  Result<bool> next(manifestEntry& e);

  // The line the last record returned by next was decoded from; valid
  // until the next call.
  std::string_view line() const { return line_; }
  // Lines read so far.
  uint64_t lines() const { return lines_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t lines_ = 0;
  std::string_view line_;
};

}  // namespace vk
