// The security-relevant extended attributes of a path, as one text.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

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

// Reads attributes with reused buffers: one llistxattr per path, and the
// values only of the names it lists. One per walk.
class xattrReader {
 public:
  explicit xattrReader(Env* env = defaultEnv()) : env_(env) {}
  // Fills out with the text of the path `name` under dirfd (AT_FDCWD: name
  // is the path itself; `path` names it in errors), which must still be the
  // file `st` describes. Every call goes through the Env: the list with one
  // listXattrAt, without following a final link; the values of a link
  // through its directory, of any other file through an O_PATH descriptor
  // checked against st (openPathAt), so no value is read through a link.
  // Capabilities and ACLs are decoded from the raw values by libcap's and
  // libacl's own text forms. A file system
  // without extended attributes gives the empty text. On error out is
  // kXattrUnreadable and the error is returned ("listxattr PATH: reason",
  // "getxattr PATH: reason", the replaced-file error).
  Status read(int dirfd, const char* name, std::string_view path, const struct stat& st,
              std::string& out);

 private:
  // The raw value of attr of atName under at (see Env::getXattrAt) in raw_.
  Status rawValue(int at, const char* atName, const char* attr, std::string_view path);
  void appendValue(std::string& out, std::string_view text);

  Env* env_;
  std::string list_, raw_;
  std::vector<std::string_view> names_;
};

}  // namespace vk
