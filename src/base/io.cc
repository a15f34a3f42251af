#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace vk {
namespace {

class PosixOutputFile : public OutputFile {
 public:
  PosixOutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(const void* data, size_t n, size_t* accepted) override {
    return writeAllFd(fd_, data, n, path_, accepted);
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return failSys("sync", path_, errno);
    return {};
  }

  Status close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return failSys("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixEnv : public Env {};

}  // namespace

Result<std::unique_ptr<OutputFile>> Env::createOutput(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failSys("open", path, errno);
  return std::make_unique<PosixOutputFile>(fd, path);
}

Result<int> Env::openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failSys("open", path, errno);
  return fd;
}

Result<int> Env::openRegularAt(int dirfd, const char* name, std::string_view path,
                               const struct stat& want) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failSys("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return failSys("open", path, e);
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != want.st_dev || st.st_ino != want.st_ino) {
    ::close(fd);
    return fail(Error("open " + std::string(path) + ": file was replaced after it was listed"));
  }
  return fd;
}

Result<size_t> Env::read(int fd, void* buf, size_t n, std::string_view path) {
  for (;;) {
    ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    return failSys("read", path, errno);
  }
}

void Env::closeFd(int fd) { ::close(fd); }

Status writeAllFd(int fd, const void* data, size_t n, std::string_view name,
                  size_t* accepted) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  Status st;
  while (done < n) {
    ssize_t k = ::write(fd, p + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      st = failSys("write", name, errno);
      break;
    }
    if (k == 0) {
      st = fail("write " + std::string(name) + ": short write");
      break;
    }
    done += static_cast<size_t>(k);
  }
  if (accepted != nullptr) *accepted = done;
  return st;
}

Env* defaultEnv() {
  static PosixEnv env;
  return &env;
}

Result<size_t> MemorySource::read(void* buf, size_t n) {
  size_t k = n < data_.size() ? n : data_.size();
  if (k > 0) std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

}  // namespace vk
