// The mount points beneath the walk's root, known from the kernel's mount
// table (/proc/self/mountinfo) before the walk touches them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/io.h"

namespace vk {

class mountTable {
 public:
  // The table is opened, polled and read through env.
  explicit mountTable(Env* env = defaultEnv()) : env_(env) {}
  ~mountTable();
  mountTable(const mountTable&) = delete;
  mountTable& operator=(const mountTable&) = delete;

  // The most of a table read; a larger one counts as unreadable.
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  // Opens and reads the table at path for the directory realRoot (a
  // resolved absolute path). False when the table cannot be read (no /proc,
  // or over kMaxBytes): then nothing is known and every query answers no.
  bool open(const std::string& realRoot, const char* path = "/proc/self/mountinfo");

  // Reads the table again when poll on it reports a change since the last
  // reading (the kernel flags every mount and unmount). True when it was
  // read again.
  bool refresh();

  // Whether rel, a path relative to the root ("" is the root itself,
  // components joined by "/"), is a mount point other than the root.
  bool isMountPoint(std::string_view rel) const;
  // Whether the directory rel holds a mount point.
  bool holdsMountPoint(std::string_view rel) const;
  // Number of mount points beneath the root.
  size_t size() const { return points_.size(); }

  // The mount points of a table's text beneath realRoot, relative to it,
  // each once; for tests and the reader above. Mount points are the fifth
  // field of each line, with "\ooo" octal escapes for blanks, tabs, line
  // feeds and backslashes.
  static void parse(std::string_view text, std::string_view realRoot,
                    const std::function<void(std::string_view rel)>& each);

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using stringSet = std::unordered_set<std::string, hash, std::equal_to<>>;

  bool read();

  Env* env_;
  int fd_ = -1;
  std::string path_;
  std::string root_;
  std::string text_;   // reused read buffer
  stringSet points_;   // mount points, relative to the root
  stringSet parents_;  // directories holding them, relative to the root
};

}  // namespace vk
