// The I/O seams. Every byte the tool writes goes through a Sink, every output
// file is an OutputFile, and every file opened for reading (hashing,
// archiving, the begin manifest) is opened and read through an Env. Tests
// substitute fakes that fail a chosen write, sync, close, open or read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vk {

// A byte destination.
class Sink {
 public:
  virtual ~Sink() = default;
  // Hands over all n bytes. On success *accepted == n. On failure returns the
  // error and *accepted holds how many bytes were taken before it (maybe 0).
  virtual Status write(const void* data, size_t n, size_t* accepted) = 0;

  // Convenience for callers that do not need the accepted count.
  Status writeAll(const void* data, size_t n) {
    size_t ignored = 0;
    return write(data, n, &ignored);
  }
  Status writeAll(std::string_view s) { return writeAll(s.data(), s.size()); }
};

// A byte source.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes into buf. Returns 0 only at the end of the data.
  virtual Result<size_t> read(void* buf, size_t n) = 0;
};

// A file created for output: a sink that can be forced to storage and closed.
class OutputFile : public Sink {
 public:
  virtual Status sync() = 0;
  // Closes the descriptor. Called at most once.
  virtual Status close() = 0;
};

// The environment: opens and reads files. All errors read "op path: reason".
class Env {
 public:
  virtual ~Env() = default;

  // Creates path for output, read-write, mode 0666 less the umask, or
  // empties the file already there. Never follows a symbolic link at the
  // name, never waits on a FIFO, and writes only into a regular file with
  // no other hard link. Errors: "open PATH: reason" (a link at the name:
  // "too many levels of symbolic links"), "open PATH: not a regular file",
  // "open PATH: file has other hard links", "open PATH: file belongs to
  // another user" (owned by another user than the effective one).
  virtual Result<std::unique_ptr<OutputFile>> createOutput(const std::string& path);

  // Opens a file for reading by its path, following links. The open does
  // not wait for a FIFO's writer (a FIFO with none reads as empty); reads
  // on the descriptor block as usual. Error: "open PATH: reason".
  virtual Result<int> openRead(const std::string& path);

  // Opens the regular file `name` relative to directory descriptor `dirfd`
  // (AT_FDCWD for a name relative to the working directory) without
  // following a link and without blocking, and checks that it is still the
  // regular file `want` describes (same device and inode). `path` is the
  // name errors carry: "open PATH: reason".
  virtual Result<int> openRegularAt(int dirfd, const char* name, std::string_view path,
                                    const struct stat& want);

  // Reads up to n bytes; 0 at end of file. Retries on EINTR.
  // Error: "read PATH: reason".
  virtual Result<size_t> read(int fd, void* buf, size_t n, std::string_view path);

  // Closes fd; errors are ignored (read-only descriptors).
  virtual void closeFd(int fd);
};

// "open PATH: file was replaced after it was listed": a file or directory
// opened by name is no longer the one its attribute record described.
Error replacedError(std::string_view path);

// The real environment.
Env* defaultEnv();

// Writes all n bytes to fd, continuing after short writes and EINTR. On
// failure returns "write NAME: reason" and *accepted (when given) holds the
// bytes written before it.
Status writeAllFd(int fd, const void* data, size_t n, std::string_view name,
                  size_t* accepted = nullptr);

// A Source over a descriptor opened through an Env; does not own fd.
class FdSource : public Source {
 public:
  FdSource(Env* env, int fd, std::string path) : env_(env), fd_(fd), path_(std::move(path)) {}
  Result<size_t> read(void* buf, size_t n) override { return env_->read(fd_, buf, n, path_); }

 private:
  Env* env_;
  int fd_;
  std::string path_;
};

// A Source over bytes in memory (tests, fuzzing).
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<size_t> read(void* buf, size_t n) override;

 private:
  std::string_view data_;
};

}  // namespace vk
