#include "base/io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vk {
namespace {

class PosixOutputFile : public OutputFile {
 public:
  explicit PosixOutputFile(std::string path) : path_(std::move(path)) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status open();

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
  std::unexpected<Error> refuse(const char* why) const {
    std::string m;
    m.reserve(path_.size() + 40);
    m.append("open ").append(path_).append(": ").append(why);
    return fail(Error(std::move(m)));
  }
  // Refuses what a file at the name must not be: a symbolic link or a
  // directory (with the texts the open itself fails with), anything else
  // but a regular file, or a file with another name.
  Status check(const struct stat& st) const {
    if (S_ISLNK(st.st_mode)) return failSys("open", path_, ELOOP);
    if (S_ISDIR(st.st_mode)) return failSys("open", path_, EISDIR);
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (st.st_nlink != 1) return refuse("file has other hard links");
    // Written in place, another user's file would stay theirs: readable and
    // changeable by them whatever the umask says.
    if (st.st_uid != ::geteuid()) return refuse("file belongs to another user");
    return {};
  }

  int fd_ = -1;
  std::string path_;
};

// Clears O_NONBLOCK on fd, so that reads and writes wait as usual.
int clearNonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return -1;
  if ((fl & O_NONBLOCK) == 0) return 0;
  return ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// The name may have been planted: a link to a file elsewhere, a hard link
// to one, a FIFO or a device. The name is looked at first, so that such a
// thing is normally not even opened; the open then neither follows a link
// at the name nor waits for a FIFO's reader nor truncates, and what it
// opened is checked again, since the name can change in between. Only a
// regular file that no other name shares is emptied and written.
Status PosixOutputFile::open() {
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0) {
    if (auto r = check(st); !r) return r;
  }
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0666);
  if (fd_ < 0) return failSys("open", path_, errno);
  if (::fstat(fd_, &st) != 0) return failSys("open", path_, errno);
  if (auto r = check(st); !r) return r;
  if (::ftruncate(fd_, 0) != 0) return failSys("truncate", path_, errno);
  if (clearNonblock(fd_) != 0) return failSys("fcntl", path_, errno);
  return {};
}

class PosixEnv : public Env {};

}  // namespace

Result<std::unique_ptr<OutputFile>> Env::createOutput(const std::string& path) {
  auto file = std::make_unique<PosixOutputFile>(path);
  if (auto r = file->open(); !r) return std::unexpected(std::move(r.error()));
  return file;
}

// Opened without waiting for a FIFO's writer; reads then wait as usual, so
// a FIFO that has no writer reads as empty at once while a pipe that has
// one is read to its end.
Result<int> Env::openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failSys("open", path, errno);
  if (clearNonblock(fd) != 0) {
    int e = errno;
    ::close(fd);
    return failSys("fcntl", path, e);
  }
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
    return fail(replacedError(path));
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

int Env::statPath(const char* path, struct stat* st) { return ::stat(path, st) == 0 ? 0 : errno; }

int Env::lstatPath(const char* path, struct stat* st) { return ::lstat(path, st) == 0 ? 0 : errno; }

int Env::makeDir(const char* path, mode_t mode) { return ::mkdir(path, mode) == 0 ? 0 : errno; }

int Env::statxAt(int dirfd, const char* name, int flags, unsigned mask, struct statx* out) {
  return ::statx(dirfd, name, flags, mask, out) == 0 ? 0 : errno;
}

int Env::statAt(int dirfd, const char* name, int flags, struct stat* out) {
  return ::fstatat(dirfd, name, out, flags) == 0 ? 0 : errno;
}

int Env::statFd(int fd, struct stat* out) { return ::fstat(fd, out) == 0 ? 0 : errno; }

int Env::openDirAt(int dirfd, const char* name, int* fd) {
  int got = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (got < 0) return errno;
  *fd = got;
  return 0;
}

int Env::listDir(int fd, void* buf, size_t n, size_t* got) {
  ssize_t k = ::getdents64(fd, buf, n);
  if (k < 0) return errno;
  *got = static_cast<size_t>(k);
  return 0;
}

int Env::readLinkAt(int dirfd, const char* name, char* buf, size_t n, size_t* got) {
  ssize_t k = ::readlinkat(dirfd, name, buf, n);
  if (k < 0) return errno;
  *got = static_cast<size_t>(k);
  return 0;
}

int Env::seek(int fd, int64_t off, int whence, int64_t* pos) {
  off_t r = ::lseek(fd, static_cast<off_t>(off), whence);
  if (r < 0) return errno;
  *pos = static_cast<int64_t>(r);
  return 0;
}

void Env::adviseSequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

int Env::statFs(const char* path, struct statfs* out) {
  return ::statfs(path, out) == 0 ? 0 : errno;
}

int Env::openTempFile(const char* dir, int* fd) {
  int got = ::open(dir, O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (got < 0) {
    std::string name(dir);
    name += "/vk-spool-XXXXXX";
    got = ::mkostemp(name.data(), O_CLOEXEC);
    if (got < 0) return errno;
    if (::unlink(name.c_str()) != 0) {
      int e = errno;
      ::close(got);
      return e;
    }
  }
  *fd = got;
  return 0;
}

int Env::pollFlagged(int fd, bool* flagged) {
  struct pollfd p = {fd, POLLPRI, 0};
  int n = ::poll(&p, 1, 0);
  if (n < 0) return errno;
  *flagged = n > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
  return 0;
}

int Env::effectiveCapability(int cap, bool* on) {
  if (cap < 0 || cap >= 64) return EINVAL;
  struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return errno;
  const auto bit = static_cast<unsigned>(cap);
  *on = ((data[bit / 32].effective >> (bit % 32)) & 1) != 0;
  return 0;
}

int Env::rewind(int fd) {
  int64_t pos = 0;
  if (int e = seek(fd, 0, SEEK_SET, &pos); e != 0) return e;
  return pos == 0 ? 0 : EIO;
}

Result<bool> Env::readWhole(int fd, std::string_view path, size_t cap, std::string* out) {
  constexpr size_t kChunk = 64 * 1024;
  out->clear();
  for (;;) {
    const size_t have = out->size();  // at most cap here
    const size_t room = cap - have;
    const size_t want = room < kChunk ? room + 1 : kChunk;
    out->resize(have + want);
    auto n = read(fd, out->data() + have, want, path);
    if (!n) {
      out->resize(have);
      return std::unexpected(std::move(n.error()));
    }
    out->resize(have + std::min(*n, want));
    if (*n == 0) return true;
    if (out->size() > cap) return false;
  }
}

Result<InputFile> Env::openInputAt(int dirfd, const char* name, std::string_view path,
                                   const struct stat& want) {
  auto fd = openRegularAt(dirfd, name, path, want);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return InputFile(this, *fd, path);
}

namespace {

// listxattrat(2) (Linux 6.13): the list of a name relative to a directory
// descriptor, without following a final link, in one call. New system calls
// have one number on every architecture but alpha.
#if defined(SYS_listxattrat)
constexpr long kListxattrat = SYS_listxattrat;
#elif !defined(__alpha__)
constexpr long kListxattrat = 465;
#else
constexpr long kListxattrat = -1;
#endif
// Cleared when the kernel (or a filter in front of it) lacks the call; the
// list is then read through /proc/self/fd/DIRFD/NAME.
bool haveListxattrat = kListxattrat >= 0;

// /proc/self/fd/DIRFD, then "/NAME" when name is not empty, in buf; name
// itself for AT_FDCWD. nullptr when it does not fit.
const char* procPath(int dirfd, const char* name, char* buf, size_t size) {
  if (dirfd == AT_FDCWD) return name;
  static constexpr char kProc[] = "/proc/self/fd/";
  const size_t len = std::strlen(name);
  if (size < sizeof kProc + 16 + len) return nullptr;
  std::memcpy(buf, kProc, sizeof kProc - 1);
  char* p = std::to_chars(buf + sizeof kProc - 1, buf + 32, dirfd).ptr;
  if (len > 0) {
    *p++ = '/';
    std::memcpy(p, name, len);
    p += len;
  }
  *p = 0;
  return buf;
}

int sizeOrErrno(ssize_t k, size_t* got) {
  if (k < 0) return errno;
  *got = static_cast<size_t>(k);
  return 0;
}

}  // namespace

void listXattrsThroughProc(bool on) { haveListxattrat = !on && kListxattrat >= 0; }

int Env::listXattrAt(int dirfd, const char* name, char* buf, size_t n, size_t* got) {
  if (haveListxattrat) {
    ssize_t k = ::syscall(kListxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, buf, n);
    if (k >= 0 || (errno != ENOSYS && errno != EPERM)) return sizeOrErrno(k, got);
    haveListxattrat = false;
  }
  char at[4096 + 64];
  const char* p = procPath(dirfd, name, at, sizeof at);
  if (p == nullptr) return ENAMETOOLONG;
  return sizeOrErrno(::llistxattr(p, buf, n), got);
}

int Env::getXattrAt(int dirfd, const char* name, const char* attr, void* buf, size_t n,
                    size_t* got) {
  char at[4096 + 64];
  const char* p = procPath(dirfd, name, at, sizeof at);
  if (p == nullptr) return ENAMETOOLONG;
  // An O_PATH descriptor's /proc link is followed to the file it holds.
  const ssize_t k = name[0] == 0 ? ::getxattr(p, attr, buf, n) : ::lgetxattr(p, attr, buf, n);
  return sizeOrErrno(k, got);
}

Result<int> Env::openPathAt(int dirfd, const char* name, std::string_view path,
                            const struct stat& want) {
  int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failSys("open", path, errno);
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_dev != want.st_dev || now.st_ino != want.st_ino ||
      S_ISLNK(now.st_mode)) {
    ::close(fd);
    return fail(replacedError(path));
  }
  return fd;
}

Status writeAllFd(int fd, const void* data, size_t n, std::string_view name, size_t* accepted) {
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

Error replacedError(std::string_view path) {
  return Error("open " + std::string(path) + ": file was replaced after it was listed");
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

namespace vk {

bool Env::isTerminal(int fd) { return ::isatty(fd) == 1; }

int Env::makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

int Env::spawn(const char* file, char* const argv[], char* const envp[], int inFd, int* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return e;
  if (int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  int e = ::posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &deflt);
  if (e == 0) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  if (e == 0) e = ::posix_spawnp(&child, file, &actions, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e == 0) *pid = child;
  return e;
}

int Env::waitChild(int pid, int* status) {
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int Env::setSignalHandler(int sig, void (*handler)(int), void (**old)(int)) {
  struct sigaction sa {}, was {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(sig, &sa, &was) != 0) return errno;
  if (old != nullptr) *old = was.sa_handler;
  return 0;
}

int Env::writeFd(int fd, const void* data, size_t n, size_t* done) {
  const char* p = static_cast<const char*>(data);
  *done = 0;
  while (*done < n) {
    ssize_t k = ::write(fd, p + *done, n - *done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return errno;
    if (k == 0) return EIO;
    *done += static_cast<size_t>(k);
  }
  return 0;
}

}  // namespace vk
