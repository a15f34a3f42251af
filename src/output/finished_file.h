// What the summary line records of each output file it names ("files"):
// made by the writers of this layer when they close, filed by the summary.
#pragma once

#include <cstdint>
#include <string>

namespace vk {

// Digest and size of a finished output file.
struct finishedFile {
  std::string Sha256;     // "sha256": 64 lower-case hex digits
  int64_t SizeBytes = 0;  // "size_bytes"
};

}  // namespace vk
