// The directory descriptors along the walk's current path: a bounded number
// kept open, the shallowest closed first when the bound or the process's
// descriptor limit is reached, and opened again by identity when the walk
// comes back to them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vk {

// Whether an errno value says that the process or the system is out of
// descriptors.
bool outOfDescriptors(int e);

// One level per directory on the walk's current path, level 0 the root. A
// level knows its directory's identity (device and inode) and where the
// directory's path, and the prefix its names are appended to, end in the
// walk's path; its descriptor is -1 while it is closed.
class dirCache {
 public:
  // root: the walk's root as given; path: the walk's path buffer, read when
  // a level is opened again (it must hold the levels' paths then).
  dirCache(Env* env, const std::string& root, const std::string& path);
  ~dirCache();
  dirCache(const dirCache&) = delete;
  dirCache& operator=(const dirCache&) = delete;

  // Opens the directory `name` under `at`, which must be the directory
  // dev/ino describes; closes cached levels when descriptors run out (never
  // `at`). Returns the descriptor, or -1 with *err set: "open PATH: reason"
  // or the replaced-file error.
  int open(int at, const char* name, std::string_view path, dev_t dev, ino_t ino, Error* err);
  // Adds the level of a directory just opened as fd, then closes cached
  // ancestors while more than the bound are open (never fd itself).
  void push(int fd, dev_t dev, ino_t ino, size_t dirLen, size_t prefixLen);
  // Leaves the deepest level. When parentNeeded and its parent was closed,
  // the parent is opened again through "..".
  void pop(bool parentNeeded);
  // Opens level k again from its deepest open ancestor (or the root).
  // Errors as open's.
  Status reopen(size_t k);

  size_t depth() const { return depth_; }
  int fd(size_t k) const { return levels_[k].fd; }
  size_t dirLen(size_t k) const { return levels_[k].dirLen; }
  size_t prefixLen(size_t k) const { return levels_[k].prefixLen; }
  // The path of level k's directory as the walk spells it.
  std::string_view dirPath(size_t k) const;

 private:
  struct level {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t dirLen = 0;     // length of this directory's path in the walk's path
    size_t prefixLen = 0;  // length of the prefix names are appended to
  };

  // Gives level k the descriptor fd and evicts down to the bound.
  void setOpen(size_t k, int fd);
  void close(level& L);
  // Closes the shallowest open directory other than the one holding `keep`.
  bool evictOne(int keep);

  Env* env_;
  const std::string& root_;
  const std::string& path_;
  const size_t cap_;
  std::vector<level> levels_;
  size_t depth_ = 0;
  size_t openDirs_ = 0;
  size_t lowOpen_ = 0;  // no level below this index holds a descriptor
  std::string nameBuf_;
};

}  // namespace vk
