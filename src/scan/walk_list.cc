// The walk's listing of one directory: the names the entry guard can
// still admit, the smallest kept, sorted byte-wise.
#include <dirent.h>
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "scan/tree_walker.h"

namespace vk {
namespace {

constexpr size_t kDentsBuf = 256 * 1024;

}  // namespace

size_t treeWalker::keepCap() const {
  int64_t left =
      settings_.maxFiles > results_.entryCount ? settings_.maxFiles - results_.entryCount : 0;
  if (static_cast<uint64_t>(left) >= std::numeric_limits<uint32_t>::max()) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<size_t>(left) + 1;
}

void treeWalker::compact(dirLevel& L) {
  compactNames_.clear();
  compactStats_.clear();
  for (listedName& it : L.items) {
    uint32_t off = static_cast<uint32_t>(compactNames_.size());
    compactNames_.append(L.names, it.off, it.len + 1);
    it.off = off;
    if (it.statIdx >= 0) {
      int32_t idx = static_cast<int32_t>(compactStats_.size());
      compactStats_.push_back(L.stats[static_cast<size_t>(it.statIdx)]);
      it.statIdx = idx;
    }
  }
  L.names.swap(compactNames_);
  L.stats.swap(compactStats_);
}

bool treeWalker::namedMount(const dirLevel& L, size_t k, std::string_view name) {
  if (!L.holdsMounts) return false;
  std::string_view dir = relDir(k);
  relBuf_.assign(dir);
  if (!dir.empty()) relBuf_.push_back('/');
  relBuf_.append(name);
  return mounts_.isMountPoint(relBuf_);
}

listOutcome treeWalker::list(dirLevel& L, std::string_view dirPath, std::string_view after) {
  if (!dents_) dents_.reset(new char[kDentsBuf]);
  L.names.clear();
  L.items.clear();
  L.stats.clear();
  L.next = 0;
  L.partial = false;
  const int fd = cache_.fd(depth_ - 1);
  if (!after.empty()) {
    if (int e = env_->rewind(fd); e != 0) {
      results_.errors.record(dirPath, Error::sys("readdirent", dirPath, e));
      return listOutcome::failed;
    }
  }
  // While more names come than the guard can admit, items is a max-heap of
  // the smallest ones; names no longer kept leave garbage in L.names, which
  // compact() clears out once it outweighs the kept names.
  // Each further reading keeps twice as many names as the one before, so
  // names that are not admitted (excluded, vanished) cost a few readings of
  // a long listing, not one per guard's worth of names.
  if (!after.empty() && L.relists < 24) L.relists++;
  const size_t keep = std::min<size_t>(keepCap() << L.relists, size_t{1} << 32);
  bool heaped = false;
  size_t liveBytes = 0;
  auto less = [&L](const listedName& a, const listedName& b) {
    const char* base = L.names.data();
    return std::string_view(base + a.off, a.len) < std::string_view(base + b.off, b.len);
  };
  for (bool first = true;; first = false) {
    size_t n = 0;
    if (int e = env_->listDir(fd, dents_.get(), kDentsBuf, &n); e != 0) {
      if (e == EINTR) continue;
      results_.errors.record(dirPath, Error::sys("readdirent", dirPath, e));
      return listOutcome::failed;
    }
    if (n == 0) break;
    // A listing of millions of names takes seconds to read: the clock is
    // read before every buffer of names but the first (a millisecond's
    // worth), so small listings leave it to the entry count.
    if (!first && settings_.deadline.set() && settings_.deadline.passed()) {
      stop_ = results_.stopAtDeadline();
      return listOutcome::stop;
    }
    for (size_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(dents_.get() + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      size_t len = std::strlen(nm);
      std::string_view name(nm, len);
      if (!after.empty() && name <= after) continue;
      if (L.items.size() >= keep) {
        if (!heaped) {
          std::make_heap(L.items.begin(), L.items.end(), less);
          heaped = true;
        }
        const listedName& top = L.items.front();
        if (name >= std::string_view(L.names.data() + top.off, top.len)) {
          L.partial = true;
          continue;
        }
      }
      listedName it{static_cast<uint32_t>(L.names.size()), static_cast<uint32_t>(len),
                    d->d_type == DT_DIR, -1};
      // A mount point is not looked at: its file system may never answer.
      if (d->d_type == DT_UNKNOWN && !namedMount(L, depth_ - 1, name)) {
        fileInfo fi;
        if (int e = statEntryAt(env_, fd, nm, fi); e != 0) {
          if (e == ENOENT) continue;
          std::string p(dirPath);
          p.append("/").append(nm, len);
          results_.errors.record(dirPath, Error::sys("lstat", p, e));
          return listOutcome::failed;
        }
        it.isDir = S_ISDIR(fi.st.st_mode);
        it.statIdx = static_cast<int32_t>(L.stats.size());
        L.stats.push_back(fi);
      }
      L.names.append(nm, len + 1);
      L.items.push_back(it);
      liveBytes += len + 1;
      if (heaped) {
        std::push_heap(L.items.begin(), L.items.end(), less);
        std::pop_heap(L.items.begin(), L.items.end(), less);
        liveBytes -= L.items.back().len + 1;
        L.items.pop_back();
        L.partial = true;
        if (L.names.size() > 2 * liveBytes + 65536) compact(L);
      }
    }
  }
  std::sort(L.items.begin(), L.items.end(), less);
  return listOutcome::ok;
}

}  // namespace vk
