#include "scan/dir_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

namespace vk {

namespace {

// Directory descriptors kept open along the current path. Deeper ancestors
// are closed and reopened when the walk comes back to them.
constexpr size_t kMaxOpenDirs = 64;
// Descriptors left for everything but the walk's directories: standard
// streams, output files, the file being hashed or archived, user databases.
constexpr rlim_t kReservedFds = 16;

// How many directory descriptors the walk may hold: kMaxOpenDirs, fewer when
// the descriptor limit leaves less room, and never fewer than two (a
// directory and the child being opened).
size_t openDirCap() {
  size_t cap = kMaxOpenDirs;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    rlim_t room = rl.rlim_cur > kReservedFds ? rl.rlim_cur - kReservedFds : 0;
    if (room < cap) cap = static_cast<size_t>(room);
  }
  return std::max<size_t>(cap, 2);
}

}  // namespace

bool outOfDescriptors(int e) { return e == EMFILE || e == ENFILE; }

dirCache::dirCache(Env* env, const std::string& root, const std::string& path)
    : env_(env), root_(root), path_(path), cap_(openDirCap()) {}

dirCache::~dirCache() {
  for (size_t i = 0; i < depth_; i++) close(levels_[i]);
}

void dirCache::setOpen(size_t k, int fd) {
  levels_[k].fd = fd;
  openDirs_++;
  lowOpen_ = std::min(lowOpen_, k);
  while (openDirs_ > cap_ && evictOne(fd)) {
  }
}

void dirCache::close(level& L) {
  if (L.fd < 0) return;
  env_->closeFd(L.fd);
  L.fd = -1;
  openDirs_--;
}

std::string_view dirCache::dirPath(size_t k) const {
  if (k == 0) return root_;
  return std::string_view(path_.data(), levels_[k].dirLen);
}

void dirCache::push(int fd, dev_t dev, ino_t ino, size_t dirLen, size_t prefixLen) {
  if (depth_ == levels_.size()) levels_.emplace_back();
  level& L = levels_[depth_++];
  L.fd = -1;
  L.dev = dev;
  L.ino = ino;
  L.dirLen = dirLen;
  L.prefixLen = prefixLen;
  setOpen(depth_ - 1, fd);
}

// Reopening the parent through ".." costs one openat instead of a walk down
// from an open ancestor; the identity check makes that safe against
// directories moved meanwhile.
void dirCache::pop(bool parentNeeded) {
  level& C = levels_[--depth_];
  if (depth_ > 0 && C.fd >= 0 && parentNeeded) {
    level& P = levels_[depth_ - 1];
    if (P.fd < 0) {
      Error ignored("");
      int fd = open(C.fd, "..", "..", P.dev, P.ino, &ignored);
      close(C);
      if (fd >= 0) setOpen(depth_ - 1, fd);
      return;
    }
  }
  close(C);
}

bool dirCache::evictOne(int keep) {
  size_t kept = depth_;  // index of the kept level, when met first
  for (size_t i = lowOpen_; i < depth_; i++) {
    level& L = levels_[i];
    if (L.fd < 0) continue;
    if (L.fd == keep) {
      kept = std::min(kept, i);
      continue;
    }
    close(L);
    lowOpen_ = std::min(kept, i + 1);
    return true;
  }
  return false;
}

int dirCache::open(int at, const char* name, std::string_view path, dev_t dev, ino_t ino,
                   Error* err) {
  int fd = -1;
  for (;;) {
    int e = env_->openDirAt(at, name, &fd);
    if (e == 0) break;
    if (e == EINTR) continue;
    if (outOfDescriptors(e) && evictOne(at)) continue;
    *err = Error::sys("open", path, e);
    return -1;
  }
  struct stat st;
  if (int e = env_->statFd(fd, &st); e != 0) {
    env_->closeFd(fd);
    *err = Error::sys("open", path, e);
    return -1;
  }
  if (st.st_dev != dev || st.st_ino != ino) {
    env_->closeFd(fd);
    *err = replacedError(path);
    return -1;
  }
  return fd;
}

Status dirCache::reopen(size_t k) {
  size_t i = k;
  int at = -1;
  while (i > 0) {
    if (levels_[i - 1].fd >= 0) {
      at = levels_[i - 1].fd;
      break;
    }
    i--;
  }
  Error err("");
  int cur = -1;  // descriptor of level i, owned here until stored
  if (at < 0) {
    const level& R = levels_[0];
    cur = open(AT_FDCWD, root_.c_str(), root_, R.dev, R.ino, &err);
    if (cur < 0) return std::unexpected(std::move(err));
    i = 0;
  } else {
    i--;  // levels_[i] is the open ancestor; its descriptor is not ours
  }
  for (size_t j = i + 1; j <= k; j++) {
    const level& P = levels_[j - 1];
    const level& C = levels_[j];
    nameBuf_.assign(path_, P.prefixLen, C.dirLen - P.prefixLen);
    int fd = open(cur >= 0 ? cur : at, nameBuf_.c_str(), dirPath(j), C.dev, C.ino, &err);
    if (cur >= 0) env_->closeFd(cur);
    if (fd < 0) return std::unexpected(std::move(err));
    cur = fd;
  }
  setOpen(k, cur);
  return {};
}

}  // namespace vk
