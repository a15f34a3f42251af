#include "scan/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/text.h"
#include "scan/tree_walker.h"

namespace vk {

namespace {

constexpr size_t kListCap = 100;
// The clock is read every 64 entries (tens of nanoseconds each time).
constexpr int64_t kDeadlineMask = 0x3f;
// Entries between two polls of the mount table.
constexpr int64_t kPollEvery = 64;
// The walk does not descend into a directory whose path is longer than this
// (eight times PATH_MAX): deeper paths would only make manifest lines whose
// length grows with the square of the depth.
constexpr size_t kMaxDirPath = 32 * 1024;

std::string appendNumber(std::string s, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
  return s;
}

}  // namespace

dirLevel& treeWalker::push(int fd, const fileInfo& info, size_t dirLen, size_t prefixLen) {
  cache_.push(fd, info.st.st_dev, info.st.st_ino, dirLen, prefixLen);
  if (depth_ == levels_.size()) levels_.push_back(std::make_unique<dirLevel>());
  dirLevel& L = *levels_[depth_++];
  // Its listing is emptied and filled by list(), which follows every push.
  L.mountId = info.mountId;
  L.mountIdKnown = info.mountIdKnown;
  L.relists = 0;
  return L;
}

void treeWalker::pop() {
  --depth_;
  bool parentNeeded = false;
  if (depth_ > 0) {
    const dirLevel& P = *levels_[depth_ - 1];
    parentNeeded = P.next < P.items.size() || P.partial;
  }
  cache_.pop(parentNeeded);
}

void treeWalker::refreshMounts() {
  // poll on the table costs a system call: it is asked at most once every
  // 64 entries (a mount made in between is still caught by its mount ID,
  // though only once it has been looked at).
  if (!mountsKnown_ || results_.entryCount - lastPoll_ < kPollEvery) return;
  lastPoll_ = results_.entryCount;
  if (!mounts_.refresh()) return;
  for (size_t k = 0; k < depth_; k++) levels_[k]->holdsMounts = mounts_.holdsMountPoint(relDir(k));
}

Status treeWalker::descend(const char* name, const fileInfo& info) {
  const struct stat& st = info.st;
  if (path_.size() > kMaxDirPath) {
    results_.errors.record(path_, Error::sys("open", path_, ENAMETOOLONG));
    return {};
  }
  Error err("");
  int fd = cache_.open(cache_.fd(depth_ - 1), name, path_, st.st_dev, st.st_ino, &err);
  if (fd < 0) {
    int e = err.errnum();
    // Running out of descriptors with nothing left to close would silently
    // drop a subtree: that ends the run instead.
    if (outOfDescriptors(e)) return std::unexpected(std::move(err));
    // No longer a directory where the attribute record saw one.
    if (e == ELOOP || e == ENOTDIR) err = replacedError(path_);
    results_.errors.record(path_, err);
    return {};
  }
  size_t dirLen = path_.size();
  dirLevel& C = push(fd, info, dirLen, dirLen + 1);
  refreshMounts();
  C.holdsMounts = mountsKnown_ && mounts_.holdsMountPoint(relDir(depth_ - 1));
  path_.push_back('/');
  switch (list(C, std::string_view(path_.data(), dirLen))) {
    case listOutcome::ok: break;
    case listOutcome::failed: pop(); break;
    case listOutcome::stop: return std::unexpected(std::move(*stop_));
  }
  return {};
}

// The visitor for one path (in path_) that the walker reached without error:
// admission, then the record, then the handler.
visitOutcome treeWalker::visitEntry(bool isDir, int dirfd, const char* name, const fileInfo* known,
                                    std::string_view errDir) {
  if (std::optional<visitOutcome> v = admit(isDir, dirfd, name, known, errDir)) return *v;
  if (!buildRecord(dirfd, name)) return visitOutcome::stop;
  if (auto r = handler_(info_, entry_); !r) {
    stop_ = std::move(r.error());
    return visitOutcome::stop;
  }
  return visitOutcome::next;
}

std::optional<visitOutcome> treeWalker::admit(bool isDir, int dirfd, const char* name,
                                              const fileInfo* known, std::string_view errDir) {
  if (settings_.excluded(path_)) return isDir ? visitOutcome::skip : visitOutcome::next;
  if (!readAttributes(dirfd, name, known, errDir)) return visitOutcome::next;
  if (outsideBoundary(isDir)) return visitOutcome::skip;
  if (!countWithinGuards()) return visitOutcome::stop;
  return std::nullopt;
}

bool treeWalker::readAttributes(int dirfd, const char* name, const fileInfo* known,
                                std::string_view errDir) {
  fileInfo& info = info_;
  if (known) {
    info = *known;
  } else if (int e = statEntryAt(env_, dirfd, name, info); e != 0) {
    std::string p(errDir);
    p.append("/").append(name);
    results_.errors.record(path_, Error::sys("lstat", p, e));
    return false;
  }
  info.dirfd = dirfd;
  info.name = name;
  return true;
}

bool treeWalker::outsideBoundary(bool isDir) {
  const struct stat& st = info_.st;
  // The output directory is left out by identity too, however it is spelt.
  if (depth_ > 0 && settings_.outputDirKnown && S_ISDIR(st.st_mode) &&
      st.st_dev == settings_.outputDirDev && st.st_ino == settings_.outputDirIno) {
    return true;
  }
  // A path on another mount than its directory is a mount point (a bind
  // mount of the same device too, or of a single file), also one made after
  // the mount table was read.
  if (depth_ > 0 && settings_.sameDevice && info_.mountIdKnown) {
    const dirLevel& P = *levels_[depth_ - 1];
    if (P.mountIdKnown && P.mountId != info_.mountId) {
      if (results_.skippedMounts.size() < kListCap) results_.skippedMounts.push_back(path_);
      return true;
    }
  }
  if (isDir && depth_ > 0 && settings_.sameDevice) {
    auto [dev, ok] = statDevice(info_);
    if (ok && dev != rootDev_) {
      if (results_.skippedMounts.size() < kListCap) results_.skippedMounts.push_back(path_);
      return true;
    }
  }
  return false;
}

bool treeWalker::countWithinGuards() {
  // The count cannot overflow before the walk has seen 2^63 entries.
  results_.entryCount++;
  if (results_.entryCount > settings_.maxFiles) {
    results_.stopped = true;
    stop_ = Error(appendNumber("max_files guard reached (", settings_.maxFiles) + ")");
    return false;
  }
  if (settings_.deadline.set() && (results_.entryCount & kDeadlineMask) == 0) {
    if (settings_.deadline.passed()) {
      stop_ = results_.stopAtDeadline();
      return false;
    }
  }
  return true;
}

bool treeWalker::buildRecord(int dirfd, const char* name) {
  const struct stat& st = info_.st;
  manifestEntry& e = entry_;
  e.clear();
  e.Path = path_;
  if (!validUtf8(e.Path)) appendBase64(e.PathB64, e.Path);
  e.Type = entryType(st.st_mode);
  fillStatFields(st, e);
  if (S_ISREG(st.st_mode)) {
    e.Size = static_cast<int64_t>(st.st_size);
    if (settings_.hash) {
      bool timedOut = false;
      auto h =
          hashFile(settings_.env, dirfd, name, path_, st, &e.Hash, settings_.deadline, &timedOut);
      if (timedOut) {
        // A long read ran into the deadline: the entry, which would have no
        // digest, is not handed on, as at the entry-count check.
        stop_ = results_.stopAtDeadline();
        return false;
      }
      if (!h) {
        // The record says so: a digest that could not be taken is no pass,
        // even when the error list is full.
        e.HashFailed = 1;
        results_.errors.record(path_, h.error());
      }
    }
    results_.filesScanned++;  // handed on
  } else if (S_ISLNK(st.st_mode)) {
    readLinkTarget(dirfd, name, e.Link);
  }
  if (settings_.strict) fillStrict(dirfd, name);
  return true;
}

void treeWalker::fillStrict(int dirfd, const char* name) {
  const fileInfo& info = info_;
  const struct stat& st = info.st;
  manifestEntry& e = entry_;
  e.Strict = true;
  // Both are unsigned in the kernel; the manifest holds their bits.
  e.Ino = static_cast<int64_t>(static_cast<uint64_t>(st.st_ino));
  e.Dev = static_cast<int64_t>(static_cast<uint64_t>(st.st_dev));
  // Never 0 for a path that was listed; at least 1 marks the full strict set.
  e.Links = std::max<int64_t>(1, static_cast<int64_t>(std::min<uint64_t>(st.st_nlink, INT64_MAX)));
  flagsText(info.flags, e.Flags);
  e.Ctim = mtimeSeconds(static_cast<int64_t>(st.st_ctim.tv_sec),
                        static_cast<int64_t>(st.st_ctim.tv_nsec));
  if (info.birthKnown) {
    e.Btim = mtimeSeconds(info.birthSec, static_cast<int64_t>(info.birthNsec));
  }
  if (auto r = xattrs_.read(dirfd, name, path_, st, e.Xattrs); !r) {
    results_.errors.record(path_, r.error());
  }
  if (!settings_.xattrGaps.empty()) e.XattrGaps = settings_.xattrGaps;
  if (S_ISREG(st.st_mode) && e.Hash.empty() && e.HashFailed == 0) racyDigest(dirfd, name);
}

void treeWalker::racyDigest(int dirfd, const char* name) {
  const struct stat& st = info_.st;
  manifestEntry& e = entry_;
  if (settings_.racySince != 0) {
    const bool coarse = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    const int64_t margin = coarse ? kRacyMarginCoarse : kRacyMargin;
    const int64_t sec = static_cast<int64_t>(st.st_ctim.tv_sec);
    // Decided by whole seconds where they tell, so that nothing below can
    // overflow: long before the start, or after it (a change time in the
    // future is racy too).
    const int64_t startSec = settings_.racySince / 1'000'000'000;
    if (sec < startSec - 2) return;
    if (sec <= startSec + 2 &&
        sec * 1'000'000'000 + static_cast<int64_t>(st.st_ctim.tv_nsec) <=
            settings_.racySince - margin) {
      return;
    }
    const int64_t size = std::max<int64_t>(0, static_cast<int64_t>(st.st_size));
    if (racyFiles_ >= kRacyMaxFiles || size > kRacyMaxBytes - racyBytes_) {
      e.RacyOver = 1;
      return;
    }
    racyFiles_++;
    racyBytes_ += size;
  } else if (!settings_.wantsContent || !settings_.wantsContent(e)) {
    return;
  }
  bool timedOut = false;
  auto h = hashFile(env_, dirfd, name, path_, st, &e.RacyHash, settings_.deadline, &timedOut);
  if (!h) {
    // No digest to compare: the end run counts the file modified.
    e.RacyOver = 1;
    if (!timedOut) results_.errors.record(path_, h.error());
  }
}

void treeWalker::readLinkTarget(int dirfd, const char* name, std::string& link) {
  // The target can be longer than the size lstat reports if the link
  // changed in between; grow until it fits.
  size_t cap = info_.st.st_size > 0 ? static_cast<size_t>(info_.st.st_size) + 1 : 256;
  for (;;) {
    link.resize(cap);
    size_t k = 0;
    if (int err = env_->readLinkAt(dirfd, name, link.data(), cap, &k); err != 0) {
      link.clear();
      results_.errors.record(path_, Error::sys("readlink", path_, err));
      return;
    }
    if (k < cap) {
      link.resize(k);
      return;
    }
    cap *= 2;
  }
}

Result<bool> treeWalker::openRoot() {
  const std::string& root = settings_.root;
  path_ = root;
  fileInfo rootInfo;
  if (int e = statEntryAt(env_, AT_FDCWD, root.c_str(), rootInfo); e != 0) {
    // The root vanished after walk's own lstat: the visitor records it.
    results_.errors.record(root, Error::sys("lstat", root, e));
    return false;
  }
  const struct stat& st = rootInfo.st;
  bool isDir = S_ISDIR(st.st_mode);
  visitOutcome v = visitEntry(isDir, AT_FDCWD, root.c_str(), &rootInfo, root);
  if (v == visitOutcome::stop) return std::unexpected(std::move(*stop_));
  if (v == visitOutcome::skip || !isDir) return false;

  Error err("");
  int fd = cache_.open(AT_FDCWD, root.c_str(), root, st.st_dev, st.st_ino, &err);
  if (fd < 0) {
    results_.errors.record(root, err);
    return false;
  }
  if (root == "/") {
    relStart_ = 1;
  } else if (root == ".") {
    relStart_ = 0;
    path_.clear();
  } else {
    path_.push_back('/');
    relStart_ = path_.size();
  }
  dirLevel* L = &push(fd, rootInfo, root.size(), relStart_);
  // The mount points beneath the root, matched against the root resolved
  // as the walk resolved it. Without the table (no /proc) the mount IDs and
  // the device rule remain.
  if (settings_.sameDevice && !settings_.mountTable.empty()) {
    if (char* real = ::realpath(root.c_str(), nullptr)) {
      mountsKnown_ = mounts_.open(real, settings_.mountTable.c_str());
      ::free(real);
    }
  }
  L->holdsMounts = mountsKnown_ && mounts_.holdsMountPoint({});
  switch (list(*L, root)) {
    case listOutcome::ok: return true;
    case listOutcome::failed: pop(); return false;
    case listOutcome::stop: return std::unexpected(std::move(*stop_));
  }
  return false;
}

// A directory is entered only when its own attribute record says so, and
// only if the directory opened is the one that record describes: a
// directory swapped for a link (or anything else) after it was listed is
// never listed as if it were still there.
Status treeWalker::enterVisited(int dirfd, const char* name) {
  if (info_.st.st_mode == 0) {
    // Its attribute record could not be read: the listing is still tried,
    // so a vanished directory yields a line for that as well.
    int probe = -1;
    if (int e = env_->openDirAt(dirfd, name, &probe); e != 0) {
      results_.errors.record(path_, Error::sys("open", path_, e));
    } else {
      env_->closeFd(probe);
      results_.errors.record(path_, replacedError(path_));
    }
    return {};
  }
  if (!S_ISDIR(info_.st.st_mode)) {
    results_.errors.record(path_, replacedError(path_));
    return {};
  }
  fileInfo dinfo = info_;
  return descend(name, dinfo);
}

Status treeWalker::run() {
  auto started = openRoot();
  if (!started) return std::unexpected(std::move(started.error()));
  if (!*started) return {};

  while (depth_ > 0) {
    dirLevel* L = levels_[depth_ - 1].get();
    if (L->next == L->items.size() && !L->partial) {
      pop();
      continue;
    }
    if (cache_.fd(depth_ - 1) < 0) {
      if (auto r = cache_.reopen(depth_ - 1); !r) {
        if (outOfDescriptors(r.error().errnum())) return r;
        results_.errors.record(cache_.dirPath(depth_ - 1), r.error());
        pop();
        continue;
      }
    }
    if (L->next == L->items.size()) {
      // The kept names are used up but the guard was not reached: the
      // names after the last one visited, read again.
      const listedName& last = L->items.back();
      std::string after(L->names.data() + last.off, last.len);
      std::string_view dir = cache_.dirPath(depth_ - 1);
      listOutcome o = list(*L, dir, after);
      if (o == listOutcome::stop) return std::unexpected(std::move(*stop_));
      if (o == listOutcome::failed || L->items.empty()) pop();
      continue;
    }
    const listedName& it = L->items[L->next++];
    path_.resize(cache_.prefixLen(depth_ - 1));
    path_.append(L->names.data() + it.off, it.len);
    const char* name = L->names.data() + it.off;
    // The unclean join used in lstat errors: "//x" beneath "/", "./x" beneath ".".
    std::string_view errDir = cache_.dirPath(depth_ - 1);
    const fileInfo* known = it.statIdx >= 0 ? &L->stats[static_cast<size_t>(it.statIdx)] : nullptr;
    // A mount point the table names is skipped before it is looked at.
    if (L->holdsMounts && mounts_.isMountPoint(relPath()) && !settings_.excluded(path_)) {
      if (results_.skippedMounts.size() < kListCap) results_.skippedMounts.push_back(path_);
      continue;
    }
    info_.st.st_mode = 0;
    const int dirfd = cache_.fd(depth_ - 1);
    visitOutcome v = visitEntry(it.isDir, dirfd, name, known, errDir);
    if (v == visitOutcome::stop) return std::unexpected(std::move(*stop_));
    if (v == visitOutcome::skip || !it.isDir) continue;
    // `L` may dangle after push() grew levels_; it is reloaded at the top.
    if (auto r = enterVisited(dirfd, name); !r) return r;
  }
  return {};
}

Status walkTree(const scanSettings& settings, scanResults& results, const entryHandler& handler) {
  struct stat st;
  if (int e = settings.env->lstatPath(settings.root.c_str(), &st); e != 0) {
    return std::unexpected(Error::sys("lstat", settings.root, e).wrap("stat root"));
  }
  treeWalker w(settings, results, static_cast<uint64_t>(st.st_dev), handler);
  return w.run();
}

bool scanSettings::excluded(std::string_view path) const {
  if (path == root) return false;
  for (const std::string& p : excludes) {
    if (path.size() < p.size() || path.compare(0, p.size(), p) != 0) continue;
    if (path.size() == p.size() || path[p.size()] == '/') return true;
  }
  return false;
}

Error scanResults::stopAtDeadline() {
  stopped = true;
  deadlineHit = true;
  return Error(appendNumber("scan deadline reached after ", entryCount) + " entries");
}

}  // namespace vk
