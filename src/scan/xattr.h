// The security-relevant extended attributes of a path, as one text.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vk {

// The text of "xa": one item per attribute, sorted by name and joined by
// line feeds, each "NAME=VALUE", for every name the listing returns (every
// namespace the run may see: user, security, system, and trusted for a
// privileged run). File capabilities ("security.capability", VALUE as
// getcap prints it, e.g. "cap_dac_override,cap_setuid=ep"), POSIX ACLs
// ("system.posix_acl_access" and "system.posix_acl_default", VALUE in the
// short text form with numeric ids, e.g. "u::rw-,u:1000:r--,g::r--,m::r--,o::---");
// every other value as its text when printable, else "0x" and hex digits.
// A VALUE longer than kXattrReadableMax is "sha256:" and the digest of the
// attribute's raw value. A name that is not plain printable ASCII without
// "=" stands as its namespace (when plain, else "security"), ".#" and the
// hex digits of its bytes. kXattrUnreadable is the text when the attributes
// could not be read.
inline constexpr size_t kXattrReadableMax = 256;
// What one record holds: a text longer than kXattrRecordMax keeps the items
// that fit whole within kXattrRecordMax - kXattrMoreMax and then one item
// "#more=N,sha256:DIGEST", N the items left out and DIGEST the SHA-256 of
// their text (joined by line feeds), so a change among them still shows.
// A JSON-escaped item is at most about 1.1 KiB (a name of 255 bytes in hex,
// a value of 256 bytes each escaped), so a line stays far below the
// manifest's 4 MiB.
inline constexpr size_t kXattrRecordMax = 64 * 1024;
inline constexpr size_t kXattrMoreMax = 128;
inline constexpr std::string_view kXattrMoreName = "#more";
inline constexpr std::string_view kXattrUnreadable = "?";

// The item prefix and text of each attribute that the report reads as a
// list: capabilities, and the two ACLs.
inline constexpr std::string_view kCapabilityName = "security.capability";
inline constexpr std::string_view kAclAccessName = "system.posix_acl_access";
inline constexpr std::string_view kAclDefaultName = "system.posix_acl_default";

// Which items of an "xa" text a record covers, one bit per kind of item
// (xattrItemCover): two records compare on the items both cover. A strict
// record from before every namespace was read covers security names and the
// ACLs (kXattrCoverOld); a newer one every kind but the namespaces its "xn"
// names (recordXattrCover in delta/change_rule.h).
using xattrCover = uint8_t;
inline constexpr xattrCover kXattrCoverSecurity = 1;  // security.*
inline constexpr xattrCover kXattrCoverAcl = 2;       // the two ACL names
inline constexpr xattrCover kXattrCoverSystem = 4;    // any other system.*
inline constexpr xattrCover kXattrCoverTrusted = 8;   // trusted.*
inline constexpr xattrCover kXattrCoverUser = 16;     // user.*
inline constexpr xattrCover kXattrCoverOther = 32;    // "#more" and names of no namespace
inline constexpr xattrCover kXattrCoverAll = 63;
inline constexpr xattrCover kXattrCoverOld = kXattrCoverSecurity | kXattrCoverAcl;

// The namespace a run without CAP_SYS_ADMIN cannot list, as "xn" names it.
inline constexpr std::string_view kTrustedNamespace = "trusted";

// The kind of one "NAME=VALUE" item: by the namespace before the name's
// first ".".
xattrCover xattrItemCover(std::string_view item);
// The kinds an "xn" text leaves out: the namespaces it names ("security",
// "system", "trusted", "user"), joined by ","; any other word leaves out
// nothing.
xattrCover xattrGapCover(std::string_view xn);
// The items of an "xa" text of the kinds in cover, in their order (xa itself
// when that is all of them, or when it is kXattrUnreadable; else the text in
// *scratch).
std::string_view coveredXattrs(std::string_view xa, xattrCover cover, std::string* scratch);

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
  void capText(std::string& out);

  Env* env_;
  std::string list_, raw_;
  std::vector<std::string_view> names_;
};

}  // namespace vk
