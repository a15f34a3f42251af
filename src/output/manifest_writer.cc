#include "output/manifest_writer.h"

#include <cstring>

#include "output/manifest_line.h"

namespace vk {
namespace {

constexpr size_t kBufSize = 65536;

}  // namespace

manifestWriter::manifestWriter(std::unique_ptr<OutputFile> file)
    : out_(std::move(file)), gz_(out_.gzip()) {
  // Room for a line that crosses the end of the buffer.
  buf_.reserve(2 * kBufSize);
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

// Buffered write of one line, encoded straight after what the buffer holds.
// A line that fits in the free space stays there. Otherwise the buffer is
// topped up to its full size and that load is passed on (unless it held
// nothing), then the rest of the line goes to the compressor directly when
// it is longer than the whole buffer, else it stays buffered.
Status manifestWriter::encodeLine(const manifestEntry& e) {
  const size_t held = buf_.size();
  appendManifestLine(buf_, e);
  if (buf_.size() <= kBufSize) return {};
  size_t done = 0;  // line bytes already passed on
  if (held != 0) {
    Status st = gz_.write(buf_.data(), kBufSize);
    if (!st) {
      buf_.clear();
      return st;
    }
    done = kBufSize - held;
  }
  const size_t rest = buf_.size() - held - done;
  const char* p = buf_.data() + held + done;
  if (rest > kBufSize) {
    Status st = gz_.write(p, rest);
    buf_.clear();
    return st;
  }
  std::memmove(buf_.data(), p, rest);
  buf_.resize(rest);
  return {};
}

Status manifestWriter::write(const manifestEntry& e) {
  if (err_) return std::unexpected<Error>(*err_);
  if (closed_) return std::unexpected<Error>(Error("manifest: write after close"));
  Status st = encodeLine(e);
  if (!st) err_ = st.error();
  return st;
}

Result<finishedFile> manifestWriter::close() {
  if (closed_) return std::unexpected<Error>(Error("manifest: already closed"));
  closed_ = true;
  if (err_) return std::unexpected<Error>(*err_);
  if (Status st = flush(); !st) {
    err_ = st.error();
    return std::unexpected(std::move(st.error()));
  }
  auto f = out_.finish();
  if (!f) err_ = f.error();
  return f;
}

Result<std::unique_ptr<manifestWriter>> newManifestWriter(const std::string& path, Env* env) {
  auto f = env->createOutput(path);
  if (!f) return std::unexpected<Error>(std::move(f.error()));
  return std::make_unique<manifestWriter>(std::move(*f));
}

}  // namespace vk
