/*
 * Finishes the stack from the top down, each step needing the one before, and bounds the final
 * size from accepted plus held bytes.
 */
#include "output/compressed_output.h"

#include <algorithm>
#include <cstdint>

#include "base/saturate.h"

namespace vk {

compressedOutput::compressedOutput(std::unique_ptr<OutputFile> file)
    : file_(std::move(file)), chw_(file_.get()), gz_(&chw_) {}

Result<finishedFile> compressedOutput::finish() {
  // Pushes the last buffered output and the trailer into the file, so it must precede sync and
  // sum.
  if (auto s = gz_.close(); !s) return std::unexpected(std::move(s.error()));
  if (auto s = file_->sync(); !s) return std::unexpected(std::move(s.error()));
  if (auto s = file_->close(); !s) return std::unexpected(std::move(s.error()));
  return chw_.sum();
}

int64_t compressedOutput::reach(uint64_t nextIn) {
  uint64_t held = gz_.heldBound(nextIn);
  uint64_t have = static_cast<uint64_t>(chw_.count());
  // Clamped before the cast, so a saturated sum becomes INT64_MAX rather than a negative bound.
  return static_cast<int64_t>(std::min(addSat(have, held), static_cast<uint64_t>(INT64_MAX)));
}

}  // namespace vk
