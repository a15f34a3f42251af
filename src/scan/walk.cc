#include "scan/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/text.h"

namespace vk {

namespace {

constexpr size_t kListCap = 100;
constexpr int64_t kDeadlineMask = 0xfff;
constexpr size_t kDentsBuf = 256 * 1024;

// One name of a directory listing.
struct Item {
  uint32_t off;     // offset of the NUL-terminated name in Level::names
  uint32_t len;
  bool isDir;       // the directory flag as the listing reported it
  int32_t statIdx;  // index into Level::stats when lstat'ed while listing, else -1
};

// One open directory on the current path. Levels are reused from one
// directory to the next, so their buffers keep their capacity.
struct Level {
  int fd = -1;
  size_t dirLen = 0;     // length of this directory's path in the walk's path
  size_t prefixLen = 0;  // length of the prefix names are appended to
  std::string names;
  std::vector<Item> items;
  std::vector<struct stat> stats;
  size_t next = 0;
  std::string_view name(const Item& it) const { return {names.data() + it.off, it.len}; }
};

enum class Visit { kContinue, kSkip, kStop };

std::string appendNumber(std::string s, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
  return s;
}

class Walker {
 public:
  Walker(scanConfig& cfg, const entryHandler& handler) : cfg_(cfg), handler_(handler) {}
  ~Walker() {
    for (size_t i = 0; i < depth_; i++) {
      if (levels_[i]->fd >= 0) ::close(levels_[i]->fd);
    }
  }

  Status run();

 private:
  Visit visitEntry(bool isDir, int dirfd, const char* name, const struct stat* known,
                   std::string_view errDir);
  bool list(Level& L, std::string_view dirPath);
  Level& push();
  void pop();

  scanConfig& cfg_;
  const entryHandler& handler_;
  std::string path_;
  std::vector<std::unique_ptr<Level>> levels_;
  size_t depth_ = 0;
  manifestEntry entry_;
  fileInfo info_;
  std::optional<Error> stop_;
  std::unique_ptr<char[]> dents_;
};

Level& Walker::push() {
  if (depth_ == levels_.size()) levels_.push_back(std::make_unique<Level>());
  Level& L = *levels_[depth_++];
  L.fd = -1;
  L.names.clear();
  L.items.clear();
  L.stats.clear();
  L.next = 0;
  return L;
}

void Walker::pop() {
  Level& L = *levels_[--depth_];
  if (L.fd >= 0) ::close(L.fd);
  L.fd = -1;
}

// Reads the whole listing of the directory open on L.fd and sorts it.
// On failure records the error for the directory and returns false.
bool Walker::list(Level& L, std::string_view dirPath) {
  if (!dents_) dents_.reset(new char[kDentsBuf]);
  for (;;) {
    ssize_t n = getdents64(L.fd, dents_.get(), kDentsBuf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      cfg_.recordErr(dirPath, Error::sys("readdirent", dirPath, errno));
      return false;
    }
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(dents_.get() + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      size_t len = std::strlen(nm);
      Item it{static_cast<uint32_t>(L.names.size()), static_cast<uint32_t>(len),
              d->d_type == DT_DIR, -1};
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(L.fd, nm, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          std::string p(dirPath);
          p.append("/").append(nm, len);
          cfg_.recordErr(dirPath, Error::sys("lstat", p, errno));
          return false;
        }
        it.isDir = S_ISDIR(st.st_mode);
        it.statIdx = static_cast<int32_t>(L.stats.size());
        L.stats.push_back(st);
      }
      L.names.append(nm, len + 1);
      L.items.push_back(it);
    }
  }
  const char* base = L.names.data();
  std::sort(L.items.begin(), L.items.end(), [base](const Item& a, const Item& b) {
    return std::string_view(base + a.off, a.len) < std::string_view(base + b.off, b.len);
  });
  return true;
}

// The visitor for one path (in path_) that the walker reached without error.
Visit Walker::visitEntry(bool isDir, int dirfd, const char* name, const struct stat* known,
                         std::string_view errDir) {
  if (cfg_.excluded(path_)) return isDir ? Visit::kSkip : Visit::kContinue;

  fileInfo& info = info_;
  if (known) {
    info.st = *known;
  } else if (fstatat(dirfd, name, &info.st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    std::string p(errDir);
    p.append("/").append(name);
    cfg_.recordErr(path_, Error::sys("lstat", p, e));
    return Visit::kContinue;
  }
  info.dirfd = dirfd;
  info.name = name;

  if (isDir && depth_ > 0 && cfg_.sameDevice && cfg_.rootDevKnown) {
    auto [dev, ok] = statDevice(info);
    if (ok && dev != cfg_.rootDev) {
      if (cfg_.skippedMounts.size() < kListCap) cfg_.skippedMounts.push_back(path_);
      return Visit::kSkip;
    }
  }

  // The count cannot overflow before the walk has seen 2^63 entries.
  cfg_.entryCount++;
  if (cfg_.entryCount > cfg_.maxFiles) {
    cfg_.stopped = true;
    stop_ = Error(appendNumber("max_files guard reached (", cfg_.maxFiles) + ")");
    return Visit::kStop;
  }
  if (cfg_.deadline.set() && (cfg_.entryCount & kDeadlineMask) == 0) {
    if (cfg_.deadline.passed()) {
      cfg_.stopped = true;
      cfg_.deadlineHit = true;
      stop_ = Error(appendNumber("scan deadline reached after ", cfg_.entryCount) + " entries");
      return Visit::kStop;
    }
  }

  manifestEntry& e = entry_;
  e.clear();
  e.Path = path_;
  if (!validUtf8(e.Path)) appendBase64(e.PathB64, e.Path);
  e.Type = entryType(info.st.st_mode);
  statOwner(info.st, e);
  if (S_ISREG(info.st.st_mode)) {
    cfg_.filesScanned++;
    e.Size = static_cast<int64_t>(info.st.st_size);
    if (cfg_.hash) {
      auto st = hashFile(cfg_.env, dirfd, name, path_, info.st, &e.Hash);
      if (!st) cfg_.recordErr(path_, st.error());
    }
  } else if (S_ISLNK(info.st.st_mode)) {
    // The target can be longer than the size lstat reports if the link
    // changed in between; grow until it fits.
    size_t cap = info.st.st_size > 0 ? static_cast<size_t>(info.st.st_size) + 1 : 256;
    for (;;) {
      e.Link.resize(cap);
      ssize_t k = readlinkat(dirfd, name, e.Link.data(), cap);
      if (k < 0) {
        e.Link.clear();
        cfg_.recordErr(path_, Error::sys("readlink", path_, errno));
        break;
      }
      if (static_cast<size_t>(k) < cap) {
        e.Link.resize(static_cast<size_t>(k));
        break;
      }
      cap *= 2;
    }
  }

  auto r = handler_(info, e);
  if (!r) {
    stop_ = std::move(r.error());
    return Visit::kStop;
  }
  return Visit::kContinue;
}

Status Walker::run() {
  const std::string& root = cfg_.root;
  path_ = root;
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    // The root vanished after walk's own lstat: the visitor records it.
    cfg_.recordErr(root, Error::sys("lstat", root, errno));
    return {};
  }
  bool isDir = S_ISDIR(st.st_mode);
  Visit v = visitEntry(isDir, AT_FDCWD, root.c_str(), &st, root);
  if (v == Visit::kStop) return std::unexpected(std::move(*stop_));
  if (v == Visit::kSkip || !isDir) return {};

  Level* L = &push();
  L->fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (L->fd < 0) {
    cfg_.recordErr(root, Error::sys("open", root, errno));
    pop();
    return {};
  }
  L->dirLen = root.size();
  if (root == "/") {
    L->prefixLen = 1;
  } else if (root == ".") {
    L->prefixLen = 0;
    path_.clear();
  } else {
    path_.push_back('/');
    L->prefixLen = path_.size();
  }
  if (!list(*L, root)) {
    pop();
    return {};
  }

  while (depth_ > 0) {
    L = levels_[depth_ - 1].get();
    if (L->next == L->items.size()) {
      pop();
      continue;
    }
    const Item& it = L->items[L->next++];
    path_.resize(L->prefixLen);
    path_.append(L->names.data() + it.off, it.len);
    const char* name = L->names.data() + it.off;
    // The unclean join used in lstat errors: "//x" beneath "/", "./x" beneath ".".
    std::string_view errDir = depth_ == 1 ? std::string_view(root)
                                          : std::string_view(path_.data(), L->dirLen);
    const struct stat* known = it.statIdx >= 0 ? &L->stats[it.statIdx] : nullptr;
    v = visitEntry(it.isDir, L->fd, name, known, errDir);
    if (v == Visit::kStop) return std::unexpected(std::move(*stop_));
    if (v == Visit::kSkip || !it.isDir) continue;

    int fd = openat(L->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      cfg_.recordErr(path_, Error::sys("open", path_, errno));
      continue;
    }
    size_t dirLen = path_.size();
    Level& C = push();
    C.fd = fd;
    C.dirLen = dirLen;
    path_.push_back('/');
    C.prefixLen = path_.size();
    if (!list(C, std::string_view(path_.data(), dirLen))) pop();
    // `L` may dangle after push() grew levels_; it is reloaded at the top.
  }
  return {};
}

}  // namespace

Status scanConfig::walk(const entryHandler& handler) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    return std::unexpected(Error::sys("lstat", root, errno).wrap("stat root"));
  }
  rootDev = static_cast<uint64_t>(st.st_dev);
  rootDevKnown = true;
  Walker w(*this, handler);
  return w.run();
}

bool scanConfig::excluded(std::string_view path) const {
  if (path == root) return false;
  for (const std::string& p : excludes) {
    if (path.size() < p.size() || path.compare(0, p.size(), p) != 0) continue;
    if (path.size() == p.size() || path[p.size()] == '/') return true;
  }
  return false;
}

void scanConfig::recordErr(std::string_view label, const Error& err) {
  recordErr(label, std::string_view(err.message()));
}

void scanConfig::recordErr(std::string_view label, std::string_view message) {
  if (errs.size() >= kListCap) return;
  std::string s;
  s.reserve(label.size() + 2 + message.size());
  s.append(label).append(": ").append(message);
  errs.push_back(std::move(s));
}

}  // namespace vk
