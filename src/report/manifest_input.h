// A manifest given to the report, opened once and read from its start for
// every pass.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "report/sha256.h"
#include "report/summary_lines.h"

namespace vk {

class manifestInput {
 public:
  manifestInput(Env* env, std::string path, const char* label)
      : env_(env), path_(std::move(path)), label_(label) {}
  ~manifestInput() {
    if (fd_ >= 0) env_->closeFd(fd_);
  }
  manifestInput(const manifestInput&) = delete;
  manifestInput& operator=(const manifestInput&) = delete;

  Status open() {
    auto fd = env_->openRead(path_);
    if (!fd) return fail(fd.error().wrap(label_));
    fd_ = *fd;
    return {};
  }

  // A source at the start of the file. Every pass after the first seeks
  // back, which a pipe cannot: "seek PATH: illegal seek".
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Digest and size of the whole file, read from its start; the next
  // rewind reads from the start again.
  Result<finishedFile> digest() {
    if (int e = env_->rewind(fd_); e != 0) return fail(Error::sys("seek", path_, e).wrap(label_));
    auto f = digestToEnd(env_, fd_, path_);
    if (!f) return fail(f.error().wrap(label_));
    if (int e = env_->rewind(fd_); e != 0) return fail(Error::sys("seek", path_, e).wrap(label_));
    src_.reset();
    return f;
  }

  Result<Source*> rewind() {
    if (int e = src_ ? env_->rewind(fd_) : 0; e != 0) {
      return fail(Error::sys("seek", path_, e).wrap(label_));
    }
    src_.emplace(env_, fd_, path_);
    return &*src_;
  }

 private:
  Env* env_;
  std::string path_;
  const char* label_;
  int fd_ = -1;
  std::optional<FdSource> src_;
};

}  // namespace vk
