#include "output/manifest_writer.h"

#include "output/manifest_line.h"

namespace vk {
namespace {

constexpr size_t kBufSize = 65536;

}  // namespace

manifestWriter::manifestWriter(std::unique_ptr<OutputFile> file)
    : file_(std::move(file)), chw_(file_.get()), gz_(&chw_) {
  line_.reserve(1024);
  buf_.reserve(kBufSize);
}

// A writer that was not closed leaves its file to the OutputFile's own
// destructor; close() never runs twice.
manifestWriter::~manifestWriter() = default;

Status manifestWriter::flush() {
  if (buf_.empty()) return {};
  Status st = gz_.write(buf_.data(), buf_.size());
  buf_.clear();
  return st;
}

// Buffered write: a piece that fits in the free space is copied; otherwise
// the buffer is topped up to its full size and that load is passed on, and a
// stretch longer than the whole buffer that finds it empty goes to the
// compressor directly.
Status manifestWriter::buffered(const char* p, size_t n) {
  while (n > kBufSize - buf_.size()) {
    if (buf_.empty()) return gz_.write(p, n);
    size_t k = kBufSize - buf_.size();
    buf_.append(p, k);
    p += k;
    n -= k;
    if (Status st = flush(); !st) return st;
  }
  buf_.append(p, n);
  return {};
}

Status manifestWriter::write(const manifestEntry& e) {
  if (err_) return std::unexpected<Error>(*err_);
  if (closed_) return std::unexpected<Error>(Error("manifest: write after close"));
  line_.clear();
  appendManifestLine(line_, e);
  Status st = buffered(line_.data(), line_.size());
  if (!st) err_ = st.error();
  return st;
}

Result<outputFile> manifestWriter::close() {
  if (closed_) return std::unexpected<Error>(Error("manifest: already closed"));
  closed_ = true;
  if (err_) return std::unexpected<Error>(*err_);
  Status st = flush();
  if (st) st = gz_.close();
  if (st) st = file_->sync();
  if (st) st = file_->close();
  if (!st) {
    err_ = st.error();
    return std::unexpected<Error>(std::move(st.error()));
  }
  return chw_.sum();
}

Result<std::unique_ptr<manifestWriter>> newManifestWriter(const std::string& path, Env* env) {
  auto f = env->createOutput(path);
  if (!f) return std::unexpected<Error>(std::move(f.error()));
  return std::make_unique<manifestWriter>(std::move(*f));
}

}  // namespace vk
