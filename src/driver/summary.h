// The summary line: the one line a run prints when it is done. Three names
// for one thing: `trailer` is the record (and emitTrailer writes it), the
// "summary line" is what users and the report's --summary read, and
// "VKRN1" is the tag the line begins with. (The gzip trailer of the gzip
// writer and reader, CRC-32 and length, is another thing.)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/summary_schema.h"

namespace vk {

// The summary line's record; its JSON form follows the tag.
struct trailer {
  std::string Schema{kSummarySchema};  // "schema"
  std::string Phase;                               // "phase"
  std::map<std::string, finishedFile> Files;       // "files"
  std::map<std::string, int64_t> Stats;            // "stats"
  std::vector<std::string> SkippedMounts;          // "skipped_mounts", null when empty
  bool Truncated = false;                          // "truncated"
  std::vector<std::string> Dropped;                // "dropped", null when empty
  int64_t DroppedCount = 0;                        // "dropped_count"
  std::vector<std::string> Errors;                 // "errors", null when empty
  std::string HashMode;                            // "hash_mode"
};

// The compact JSON text of the record (no tag, no line feed). Map keys in
// byte-wise order; an empty list is null. finishedFile is
// {"sha256":...,"size_bytes":...}.
Result<std::string> encodeTrailer(const trailer& t);

// Writes "VKRN1 " + JSON + "\n" to fd in one write(2) call (a short write is
// continued). Encoding failures write nothing.
Status emitTrailer(const trailer& t, int fd = 1);

}  // namespace vk
