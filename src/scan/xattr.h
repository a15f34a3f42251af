// The security-relevant extended attributes of a path, as one text.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vk {

// The text of "xa": one item per attribute, sorted by name and joined by
// line feeds, each "NAME=VALUE". The attributes read are file capabilities
// ("security.capability", VALUE as getcap prints it, e.g.
// "cap_dac_override,cap_setuid=ep"), POSIX ACLs ("system.posix_acl_access"
// and "system.posix_acl_default", VALUE in the short text form with numeric
// ids, e.g. "u::rw-,u:1000:r--,g::r--,m::r--,o::---") and every other
// "security." name (labels: VALUE as its text when printable, else "0x" and
// hex digits). A VALUE longer than kXattrReadableMax is "sha256:" and the
// digest of the attribute's raw value. A name that is not plain printable
// ASCII without "=" stands as "security.#" and the hex digits of its bytes.
// kXattrUnreadable is the text when the attributes could not be read.
inline constexpr size_t kXattrReadableMax = 256;
inline constexpr std::string_view kXattrUnreadable = "?";

// The item prefix and text of each attribute that the report reads as a
// list: capabilities, and the two ACLs.
inline constexpr std::string_view kCapabilityName = "security.capability";
inline constexpr std::string_view kAclAccessName = "system.posix_acl_access";
inline constexpr std::string_view kAclDefaultName = "system.posix_acl_default";

// For tests: true makes every reader list through /proc/self/fd, as on a
// kernel without listxattrat; false restores the default.
void listXattrsThroughProc(bool on);

// Reads attributes with reused buffers: one llistxattr per path, and the
// values only of the names it lists. One per walk.
class xattrReader {
 public:
  // Fills out with the text of the path `name` under dirfd (AT_FDCWD: name
  // is the path itself; `path` names it in errors), which must still be the
  // file `st` describes. The list is read with one listxattrat relative to
  // dirfd (before Linux 6.13: llistxattr of /proc/self/fd/DIRFD/NAME),
  // without following a final link; values of a file that is not a link
  // through /proc/self/fd/N of an O_PATH|O_NOFOLLOW descriptor checked
  // against st, so libcap and libacl never follow a link. A file system
  // without extended attributes gives the empty text. On error out is
  // kXattrUnreadable and the error is returned ("listxattr PATH: reason",
  // "getxattr PATH: reason", the replaced-file error).
  Status read(int dirfd, const char* name, std::string_view path, const struct stat& st,
              std::string& out);

 private:
  // One listing of name under dirfd: listxattrat where the kernel has it,
  // else llistxattr of listPath_.
  ssize_t list(int dirfd, const char* name, char* buf, size_t size);
  // /proc/self/fd/DIRFD/NAME (NAME itself for AT_FDCWD) in listPath_.
  const char* setListPath(int dirfd, const char* name);
  // The relevant names of the list in names_, sorted (none on a file
  // system without extended attributes).
  Status listNames(int dirfd, const char* name, std::string_view path);
  Status rawValue(const char* at, bool link, const char* attr, std::string_view path);
  // The value in raw_ of the attribute nm read at `at`: as libcap or libacl
  // print it where they can, else as text, hex or its digest.
  void appendDecoded(std::string& out, const char* at, bool link, std::string_view nm);
  void appendValue(std::string& out, std::string_view text);

  std::string listPath_, fdPath_;
  std::string list_, raw_;
  std::vector<std::string_view> names_;
};

}  // namespace vk
