// The I/O seams. Every byte the tool writes goes through a Sink, every output
// file is an OutputFile, and every call the tool and the report make on the
// file system goes through an Env: the opens (output files, files read by
// path, regular files checked by identity, directories, the report's rename
// spool as an unnamed temporary file), reads, seeks, read advice and
// closes, stat in all its forms (by path, under a directory, statx, of a
// descriptor), statfs, mkdir, directory listings, link targets, and the
// poll of the mount table; readWhole, the one capped read of a whole file
// (summary files, the user databases, the mount table), reads through it.
// Tests substitute fakes (testing/fake_fs.h) that fail a chosen call or
// read, or make a name vanish or change under the walk. Not yet through
// it: the --strict extended attributes (scan/xattr.cc), the rename spool's
// reads and writes (stdio over the descriptor the Env opened),
// realpath(3) of the walk's root and the /dev/null that fills a closed
// standard descriptor at start. The report's pager (a pipe, a child, its
// wait, the signal handlers, the writes into the pipe) and the terminal
// test of its output go through it as well.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/deadline.h"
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

class InputFile;

// The environment: one virtual per file-system call the tool makes. All
// errors read "op path: reason".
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

  // The file system, one virtual per system call, so that a fake can answer
  // any one of them. Each returns 0 or the errno value of the failed call
  // (EINTR included: the callers that retry do so themselves); outputs are
  // set only on success.

  // stat(2) and lstat(2) of a path.
  virtual int statPath(const char* path, struct stat* st);
  virtual int lstatPath(const char* path, struct stat* st);
  // mkdir(2).
  virtual int makeDir(const char* path, mode_t mode);
  // statx(2) and fstatat(2) of name under dirfd, with the caller's flags.
  virtual int statxAt(int dirfd, const char* name, int flags, unsigned mask, struct statx* out);
  virtual int statAt(int dirfd, const char* name, int flags, struct stat* out);
  // fstat(2).
  virtual int statFd(int fd, struct stat* out);
  // Opens the directory name under dirfd for listing: read-only, close on
  // exec, and failing (ENOTDIR, ELOOP) on anything but a directory, a link
  // to one included.
  virtual int openDirAt(int dirfd, const char* name, int* fd);
  // One getdents64(2) of a directory descriptor: *got bytes of records, 0
  // at the end of the listing.
  virtual int listDir(int fd, void* buf, size_t n, size_t* got);
  // readlinkat(2): *got bytes of the target in buf (not terminated; n when
  // the target may be longer).
  virtual int readLinkAt(int dirfd, const char* name, char* buf, size_t n, size_t* got);
  // lseek(2) with SEEK_SET, SEEK_END, SEEK_DATA or SEEK_HOLE; the new offset
  // in *pos.
  virtual int seek(int fd, int64_t off, int whence, int64_t* pos);
  // posix_fadvise(POSIX_FADV_SEQUENTIAL) over the whole file; advice only.
  virtual void adviseSequential(int fd);
  // statfs(2) of a path.
  virtual int statFs(const char* path, struct statfs* out);
  // A new file in directory dir that no name leads to, open read-write
  // (mode 0600, close on exec): open(2) with O_TMPFILE, or where the file
  // system cannot do that, a new name made and unlinked at once. It goes
  // when its descriptor is closed.
  virtual int openTempFile(const char* dir, int* fd);
  // poll(2) of fd for POLLPRI without waiting: *flagged when the kernel
  // flags the file (POLLPRI or POLLERR), as it does a mount table after
  // every mount and unmount.
  virtual int pollFlagged(int fd, bool* flagged);
  // capget(2) of the calling process: *on when capability `cap` (a CAP_*
  // number) is in its effective set.
  virtual int effectiveCapability(int cap, bool* on);

  // Back to the start of a file or a directory's listing: 0 or the errno
  // value (EIO for an offset other than 0).
  int rewind(int fd);
  // Reads fd from its offset to its end into *out (what it held is
  // dropped), through read above, taking at most cap bytes and one more to
  // tell a longer file: true when the whole file fit, false when it holds
  // more than cap bytes (then *out holds cap + 1 of them). Error:
  // "read PATH: reason", with *out holding the bytes read before it.
  Result<bool> readWhole(int fd, std::string_view path, size_t cap, std::string* out);
  // openRegularAt, handed back as the file object that reads, seeks and
  // advises through this Env and closes itself. `path` must outlive it.
  Result<InputFile> openInputAt(int dirfd, const char* name, std::string_view path,
                                const struct stat& want);

  // Extended attributes. Each returns 0 or the errno value; n == 0 asks for
  // the size alone, a buffer too small fails with ERANGE.
  // The attribute names of `name` under dirfd (the path itself for
  // AT_FDCWD), never following a final link: one listxattrat(2) where the
  // kernel has it, else llistxattr(2) of /proc/self/fd/DIRFD/NAME. *got
  // bytes of NUL-terminated names.
  virtual int listXattrAt(int dirfd, const char* name, char* buf, size_t n, size_t* got);
  // The value of attribute `attr` of `name` under dirfd, never following a
  // final link (lgetxattr(2) of /proc/self/fd/DIRFD/NAME); when name is
  // empty, of the file dirfd itself, a descriptor from openPathAt
  // (getxattr(2) of /proc/self/fd/DIRFD). *got bytes of the value.
  virtual int getXattrAt(int dirfd, const char* name, const char* attr, void* buf, size_t n,
                         size_t* got);
  // An O_PATH descriptor of `name` under dirfd, which opens nothing (a FIFO
  // or a device neither waits nor acts), never following a link, checked to
  // be the file `want` describes (same device and inode, not a link).
  // Errors: "open PATH: reason", the replaced-file error.
  virtual Result<int> openPathAt(int dirfd, const char* name, std::string_view path,
                                 const struct stat& want);

  // Processes and descriptors, for the report's pager. Each returns 0 or
  // the errno value.
  // isatty(3): whether fd is a terminal.
  virtual bool isTerminal(int fd);
  // pipe2(2) with O_CLOEXEC: fds[0] reads, fds[1] writes.
  virtual int makePipe(int fds[2]);
  // posix_spawnp(3) of `file` (looked up on PATH when it holds no '/')
  // with argv and envp, the child's standard input `inFd` and SIGPIPE at
  // its default action; *pid on success. A program that cannot be run
  // fails here (ENOENT, EACCES), before the caller writes to it.
  virtual int spawn(const char* file, char* const argv[], char* const envp[], int inFd, int* pid);
  // waitpid(2) of a child, retried on EINTR; its status in *status.
  virtual int waitChild(int pid, int* status);
  // sigaction(2): the handler of sig (SIG_IGN, SIG_DFL or a function),
  // with SA_RESTART; the one it replaces in *old when old is not null.
  virtual int setSignalHandler(int sig, void (*handler)(int), void (**old)(int));
  // write(2) of all n bytes, retried after short writes and EINTR; *done
  // holds the bytes written (all of them on success).
  virtual int writeFd(int fd, const void* data, size_t n, size_t* done);
};

// For tests: true makes listXattrAt list through /proc/self/fd, as on a
// kernel without listxattrat; false restores the default.
void listXattrsThroughProc(bool on);

// A file open for reading. Reads, seeks and advice go through the Env that
// opened it, which closes it when the object goes. Move-only; it names the
// file in errors by a path that must outlive it.
class InputFile {
 public:
  InputFile() = default;
  InputFile(Env* env, int fd, std::string_view path) : env_(env), fd_(fd), path_(path) {}
  InputFile(InputFile&& o) noexcept : env_(o.env_), fd_(o.fd_), path_(o.path_) { o.fd_ = -1; }
  InputFile& operator=(InputFile&& o) noexcept {
    if (this != &o) {
      close();
      env_ = o.env_;
      fd_ = o.fd_;
      path_ = o.path_;
      o.fd_ = -1;
    }
    return *this;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { close(); }

  // Up to n bytes; 0 at the end. Error: "read PATH: reason".
  Result<size_t> read(void* buf, size_t n) { return env_->read(fd_, buf, n, path_); }
  // lseek(2): 0 or the errno value; the new offset in *pos.
  int seek(int64_t off, int whence, int64_t* pos) { return env_->seek(fd_, off, whence, pos); }
  void adviseSequential() { env_->adviseSequential(fd_); }
  std::string_view path() const { return path_; }
  void close() {
    if (fd_ >= 0) env_->closeFd(fd_);
    fd_ = -1;
  }

 private:
  Env* env_ = nullptr;
  int fd_ = -1;
  std::string_view path_;
};

// Where one file's deadline-checked reads stand, over every call for it.
struct readProgress {
  int64_t reads = 0;      // reads of the file so far
  uint64_t done = 0;      // bytes handed on so far
  bool ended = false;     // the file ended before the bytes asked for
  bool timedOut = false;  // the deadline stopped the reading
};

// Reads n bytes of f (fewer when it ends first: p.ended) in reads of at
// most `block` bytes into buf, and hands each piece to take(data, size),
// which returns a Status. The clock is read before every read of a file but
// its first, so a file of one read never reads it and a long one overruns
// the deadline by at most one read; once it has passed, the reading stops
// with p.timedOut and no error, and the caller words the error. Read errors
// and take's come back as they are.
template <class Take>
Status readWithDeadline(InputFile& f, char* buf, size_t block, uint64_t n, const Deadline& deadline,
                        readProgress& p, Take&& take) {
  while (n > 0) {
    if (p.reads > 0 && deadline.set() && deadline.passed()) {
      p.timedOut = true;
      return {};
    }
    p.reads++;
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, block));
    auto r = f.read(buf, want);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) {
      p.ended = true;
      return {};
    }
    size_t k = std::min(*r, want);
    if (auto s = take(static_cast<const char*>(buf), k); !s) return s;
    p.done += k;
    n -= k;
  }
  return {};
}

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
