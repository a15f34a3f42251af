// User and group names for archive headers, read from /etc/passwd and
// /etc/group directly (through an Env).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include "base/io.h"

namespace vk {

class ownerNames {
 public:
  // Files are parameters so tests can point them elsewhere. The running
  // user's uid (getuid) may take its name from $USER (when $USER and $HOME
  // are set and not empty) if the passwd file has no entry for it. A file
  // that is not a regular file, or is longer than maxBytes, gives no names.
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  ownerNames(std::string passwdPath = "/etc/passwd", std::string groupPath = "/etc/group",
             size_t maxBytes = kMaxBytes, Env* env = defaultEnv());
  explicit ownerNames(Env* env) : ownerNames("/etc/passwd", "/etc/group", kMaxBytes, env) {}

  // Name of the first well-formed entry with that id, "" when none. A name
  // found is cached; a miss is looked up again next time (the file is read
  // again only when it changed since it was last read).
  const std::string& user(int64_t uid);
  const std::string& group(int64_t gid);

 private:
  // One colon-separated database file and the id -> name table of its last
  // reading, kept with the file's identity at that time.
  struct idFile {
    std::string path;
    size_t minFields = 0;  // well-formed lines have at least this many fields
    bool read = false;     // stat signature below is valid
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtim {};
    std::unordered_map<int64_t, std::string> table;
    std::string text;  // reused read buffer
  };

  // Looks id up in f, reading f again first when it changed.
  const std::string* find(idFile& f, int64_t id);
  void refresh(idFile& f);
  bool fits(const struct stat& st) const;
  static void parse(idFile& f);

  Env* env_;
  size_t maxBytes_;
  idFile passwd_, group_;
  std::unordered_map<int64_t, std::string> users_, groups_;
  std::string empty_;
};

}  // namespace vk
