#include "output/compressed_output.h"

namespace vk {

compressedOutput::compressedOutput(std::unique_ptr<OutputFile> file)
    : file_(std::move(file)), chw_(file_.get()), gz_(&chw_) {}

Result<finishedFile> compressedOutput::finish() {
  if (auto s = gz_.close(); !s) return std::unexpected(std::move(s.error()));
  if (auto s = file_->sync(); !s) return std::unexpected(std::move(s.error()));
  if (auto s = file_->close(); !s) return std::unexpected(std::move(s.error()));
  return chw_.sum();
}

}  // namespace vk
