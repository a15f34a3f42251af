// The mount points beneath the walk's root, known from the kernel's mount
// table (/proc/self/mountinfo) before the walk touches them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/keyed_map.h"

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
  // or over kMaxBytes) or no key can be drawn for its names: then nothing
  // is known and every query answers no.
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
  bool read();

  Env* env_;
  int fd_ = -1;
  std::string path_;
  std::string root_;
  std::string text_;   // reused read buffer
  // Mount points, and the directories holding them, relative to the root;
  // names hashed under a random key that open draws (empty until then).
  keyedSet<std::string> points_{sipKey{}};
  keyedSet<std::string> parents_{sipKey{}};
};

}  // namespace vk
