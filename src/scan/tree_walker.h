// The walker behind walkTree: its state along the current path and its
// steps. Internal to the walk (walk.cc: the walk, admission and the
// record; walk_list.cc: the listing of one directory). The steps each file
// calls alone are declared inline, so that the compiler may fold them into
// their one caller as it did when the walker was local to one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/dir_cache.h"
#include "scan/mounts.h"
#include "scan/walk.h"
#include "scan/xattr.h"

namespace vk {

// One name of a directory listing.
struct listedName {
  uint32_t off;  // offset of the NUL-terminated name in dirLevel::names
  uint32_t len;
  bool isDir;       // the directory flag as the listing reported it
  int32_t statIdx;  // index into dirLevel::stats when lstat'ed while listing, else -1
};

// The listing of one directory on the current path; its descriptor and
// identity are the directory cache's level of the same depth. Levels are
// reused from one directory to the next, so their buffers keep their
// capacity.
struct dirLevel {
  std::string names;
  std::vector<listedName> items;
  std::vector<fileInfo> stats;  // attribute records read while listing
  size_t next = 0;
  // The mount the directory lies on, and whether the mount table names a
  // mount point in it.
  uint64_t mountId = 0;
  bool mountIdKnown = false;
  bool holdsMounts = false;
  // The listing kept only the smallest names the entry guard could still
  // admit: when they run out, the directory is read again for the names
  // after the last one.
  bool partial = false;
  unsigned relists = 0;  // times the listing was read again
};

// What reading a listing came to.
enum class listOutcome { ok, failed, stop };

// What the walk does after visiting a path: go on with the next one, go on
// without entering the directory just visited, or end.
enum class visitOutcome { next, skip, stop };

class treeWalker {
 public:
  treeWalker(const scanSettings& settings, scanResults& results, uint64_t rootDev,
             const entryHandler& handler)
      : settings_(settings),
        results_(results),
        handler_(handler),
        rootDev_(rootDev),
        env_(settings.env),
        cache_(settings.env, settings.root, path_),
        xattrs_(settings.env),
        mounts_(settings.env) {}

  Status run();

 private:
  // Visits the root and, when it is a directory to enter, opens it and
  // reads its listing: true when the walk goes on into it.
  inline Result<bool> openRoot();
  // After a directory was visited: enters it if it is still the directory
  // its attribute record describes, else records why not.
  inline Status enterVisited(int dirfd, const char* name);
  visitOutcome visitEntry(bool isDir, int dirfd, const char* name, const fileInfo* known,
                          std::string_view errDir);
  // Admission of the path: exclusion, its attribute record (from the
  // listing when `known`, else lstat), the output directory and the
  // file-system boundary, then the entry guard and the deadline. Returns
  // the visit's outcome when the path is not handed on, nothing when it is.
  inline std::optional<visitOutcome> admit(bool isDir, int dirfd, const char* name,
                                           const fileInfo* known, std::string_view errDir);
  // Fills info_; false (error recorded) when lstat failed.
  inline bool readAttributes(int dirfd, const char* name, const fileInfo* known,
                             std::string_view errDir);
  // Whether info_ is the output directory or a directory on another file
  // system (recorded among the skipped mounts).
  inline bool outsideBoundary(bool isDir);
  // Counts the entry; false (stop_ set) when a guard ends the scan here.
  inline bool countWithinGuards();
  // Builds entry_ from path_ and info_. False (stop_ set) when the deadline
  // passed while the file was hashed.
  inline bool buildRecord(int dirfd, const char* name);
  inline void readLinkTarget(int dirfd, const char* name, std::string& link);
  // The keys of a strict record: inode, device, birth and change times,
  // extended attributes.
  inline void fillStrict(int dirfd, const char* name);
  // "rh" (or "rx") of a regular file: at begin when it is racy, at end when
  // its begin record holds one.
  void racyDigest(int dirfd, const char* name);
  // Reads the listing of the deepest directory, L: the names after
  // `after` (all when empty), at most as many as the entry guard can still
  // admit, the smallest kept, sorted. failed: the error is recorded for the
  // directory; stop: the deadline passed while reading (stop_ set).
  listOutcome list(dirLevel& L, std::string_view dirPath, std::string_view after = {});
  // How many names of one listing the entry guard can still admit, and the
  // one that trips it.
  inline size_t keepCap() const;
  // Drops the bytes and records of names no longer kept.
  inline void compact(dirLevel& L);
  // Enters the directory open on fd: a level in the cache and a listing.
  dirLevel& push(int fd, const fileInfo& info, size_t dirLen, size_t prefixLen);
  // Leaves the deepest level; its parent is opened again when it was closed
  // and still has names to visit.
  inline void pop();
  // Descends into the directory just visited (path_, `name` under the
  // deepest directory), at most kMaxDirPath.
  Status descend(const char* name, const fileInfo& info);
  // The path of level k's directory, or of the path being visited,
  // relative to the root ("" for the root).
  std::string_view relDir(size_t k) const {
    if (k == 0) return {};
    return std::string_view(path_.data() + relStart_, cache_.dirLen(k) - relStart_);
  }
  std::string_view relPath() const { return std::string_view(path_).substr(relStart_); }
  // Reads the mount table again if it changed, and then which levels hold
  // mount points.
  inline void refreshMounts();
  // Whether the name in level L is a mount point the table names.
  inline bool namedMount(const dirLevel& L, size_t k, std::string_view name);

  const scanSettings& settings_;
  scanResults& results_;
  const entryHandler& handler_;
  const uint64_t rootDev_;  // device of the root's file system
  Env* const env_;
  std::string path_;
  dirCache cache_;  // after path_, which it reads
  std::vector<std::unique_ptr<dirLevel>> levels_;
  size_t depth_ = 0;  // the cache's depth too
  manifestEntry entry_;
  fileInfo info_;
  std::optional<Error> stop_;
  std::unique_ptr<char[]> dents_;
  xattrReader xattrs_;
  int64_t racyFiles_ = 0, racyBytes_ = 0;  // racy digests taken so far
  mountTable mounts_;
  bool mountsKnown_ = false;  // the mount table was read
  size_t relStart_ = 0;       // where the root's part ends in path_
  int64_t lastPoll_ = 0;      // entry count at the last poll of the table
  std::string relBuf_;
  std::string compactNames_;
  std::vector<fileInfo> compactStats_;
};

}  // namespace vk
