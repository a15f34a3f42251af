// The entry record: one inventoried path and its attributes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "base/io.h"

namespace vk {

// One inventoried path. The walk reuses one record for every path, so its
// strings keep their capacity; clear() empties it for the next path.
struct manifestEntry {
  std::string Path;     // "p": the path as walked
  std::string PathB64;  // "pb": base64 of Path, only when Path is not well-formed UTF-8
  std::string Type;     // "t": type letter
  int64_t Size = 0;     // "s": regular files only
  double Mtim = 0;      // "m": seconds since the epoch
  std::string Mode;     // "mode": six octal digits
  int64_t UID = 0;      // "u"
  int64_t GID = 0;      // "g"
  std::string Link;     // "lt": link target as stored
  std::string Hash;     // "h": SHA-256 of the content, lower-case hex

  void clear() {
    Path.clear();
    PathB64.clear();
    Type.clear();
    Size = 0;
    Mtim = 0;
    Mode.clear();
    UID = 0;
    GID = 0;
    Link.clear();
    Hash.clear();
  }
};

// The attribute record of a path: its lstat result, and where the path can
// be reached again relative to its directory. dirfd and name are valid only
// while the handler for this path runs; dirfd is AT_FDCWD for the root.
struct fileInfo {
  struct stat st {};
  int dirfd = -1;
  const char* name = nullptr;
};

// Type letter of a file mode: "f", "d", "l", "s", "p", "b" or "?".
const char* entryType(mode_t mode);
// File-type bits of the mode string: 0100000, 040000, 0120000 or 0.
uint32_t fileTypeBits(mode_t mode);
// Device number of the file system holding the file, and whether known.
std::pair<uint64_t, bool> statDevice(const fileInfo& info);

// Fills UID, GID, Mode and Mtim of e from the attribute record.
void fillStatFields(const struct stat& st, manifestEntry& e);
// Modification time in seconds: (sec*1e9 + nsec) wrapped to int64, converted
// to double, divided by 1e9.
double mtimeSeconds(int64_t sec, int64_t nsec);

// SHA-256 of the regular file `name` under dirfd (path names it in errors),
// as 64 lower-case hex digits written into *hex. The file must still be the
// one `want` describes, and only its first want.st_size bytes are read (fewer
// when it has shrunk), so a growing file cannot hold the caller. Before each
// read but the first the deadline is checked; once it has passed, hashing
// stops with the error "read PATH: deadline passed after N of M bytes" and
// *timedOut (when given) is set. On every error *hex is empty.
Status hashFile(Env* env, int dirfd, const char* name, std::string_view path,
                const struct stat& want, std::string* hex, const Deadline& deadline = Deadline(),
                bool* timedOut = nullptr);

}  // namespace vk
