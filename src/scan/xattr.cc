/*
 * Turns a file's extended attributes into one text record of sorted name=value lines, and filters
 * such records by namespace. xattrReader::read lists the names, fetches each value into raw_
 * through rawValue, and renders it as capability text, ACL text, plain text, hex or a digest. The
 * buffers list_, names_ and raw_ are reused between calls: names_ holds views into list_, and raw_
 * always holds the value being rendered until capText borrows it. The free functions at the end
 * work on finished records alone and rely on the line format that read produces.
 */
#include "scan/xattr.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/capability.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/io.h"
#include "base/sha256.h"
#include "base/text.h"

namespace vk {

namespace {

// The text of attributes that could not be read (written byte by byte:
// g++ 12 warns about an assign inlined here).
static_assert(kXattrUnreadable == "?");
// Replaces whatever out holds, a half-built record included, with the mark that coveredXattrs
// passes through unfiltered.
void unreadable(std::string& out) {
  out.clear();
  out.push_back('?');
}

// Refuses what would break the record's format: '=' ends a name and a newline ends an item. Bytes
// of 0x80 and up fail whether char is signed (negative, so below ' ') or unsigned (above 0x7f).
bool plainName(std::string_view n) {
  for (char c : n) {
    if (c <= ' ' || c >= 0x7f || c == '=') return false;
  }
  return true;
}

// Unlike plainName this admits spaces and '=', because a value runs to the end of its line.
// Newlines are refused, so a value shown as text cannot split its item in two.
bool printable(std::string_view v) {
  for (char c : v) {
    if (c < ' ' || c >= 0x7f) return false;
  }
  return true;
}

// A name that is not plain is written as its namespace, ".#" and the hex of the whole name:
// "user.a b" gives "user.#" and the hex of all eight bytes, "user." included. Without a plain
// namespace it goes under "security", so xattrItemCover later counts it there.
void appendName(std::string& out, std::string_view n) {
  if (plainName(n)) {
    out.append(n);
    return;
  }
  // The namespace stays readable when it is plain: "user.#..." .
  const size_t dot = n.find('.');
  std::string_view ns = dot == std::string_view::npos ? std::string_view() : n.substr(0, dot);
  out.append(!ns.empty() && plainName(ns) ? ns : "security");
  out.append(".#");
  appendHex(out, reinterpret_cast<const unsigned char*>(n.data()), n.size());
}

// A digest that cannot be computed leaves "sha256:?", so the item still shows that a value was
// present.
void appendDigest(std::string& out, std::string_view raw) {
  out.append("sha256:");
  if (!appendSha256Hex(out, raw)) out.append("?");
}

// Frees what libcap and libacl hand out.
struct capFree {
  // Takes void* because cap_free releases both the capability state and the text from cap_to_text.
  void operator()(void* p) const { cap_free(p); }
};
struct aclFree {
  void operator()(void* p) const { acl_free(p); }
};

// Builds the number byte by byte, so neither the host's byte order nor the alignment of p matters.
// Each byte is widened before its shift, which keeps a top byte of 0x80 or more out of the sign
// bit of an int.
uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The capability sets of a raw "security.capability" value (revision 1, 2 or
// 3, each of exactly its size), as libcap reads it from the file: the
// effective set is permitted|inheritable when the value's effective flag is
// set. Null for any other value.
std::unique_ptr<_cap_struct, capFree> capsOf(std::string_view raw) {
  constexpr uint32_t kRevisionMask = 0xFF000000, kEffective = 0x000001;
  if (raw.size() < 4) return nullptr;
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  const uint32_t magic = le32(b);
  size_t blocks = 0, size = 0;
  switch (magic & kRevisionMask) {
    case 0x01000000: blocks = 1, size = 12; break;
    case 0x02000000: blocks = 2, size = 20; break;
    case 0x03000000: blocks = 2, size = 24; break;
    default: return nullptr;
  }
  // The exact size keeps the reads below in bounds: with 20 bytes and two blocks, the last word
  // read is at offset 16.
  if (raw.size() != size) return nullptr;
  std::unique_ptr<_cap_struct, capFree> caps(cap_init());
  if (!caps) return nullptr;
  for (size_t i = 0; i < blocks; i++) {
    // Each block is a permitted word followed by an inheritable word, after the 4-byte header.
    // Block 1 starts at offset 12 and holds capabilities 32 to 63, so its bit 3 is capability 35.
    const uint32_t permitted = le32(b + 4 + 8 * i), inheritable = le32(b + 8 + 8 * i);
    for (int bit = 0; bit < 32; bit++) {
      const cap_value_t v = static_cast<cap_value_t>(32 * i) + bit;
      const uint32_t m = uint32_t{1} << bit;
      if ((permitted & m) != 0) cap_set_flag(caps.get(), CAP_PERMITTED, 1, &v, CAP_SET);
      if ((inheritable & m) != 0) cap_set_flag(caps.get(), CAP_INHERITABLE, 1, &v, CAP_SET);
      if ((magic & kEffective) != 0 && ((permitted | inheritable) & m) != 0) {
        cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &v, CAP_SET);
      }
    }
  }
  // Only revision 3 has 24 bytes; its last four are the user id that owns the namespace the
  // capabilities belong to.
  if (size == 24 && cap_set_nsowner(caps.get(), static_cast<uid_t>(le32(b + 20))) != 0) {
    return nullptr;
  }
  return caps;
}

// The ACL of a raw "system.posix_acl_*" value (version 2, then entries of
// tag, permissions and id, little-endian), as libacl reads it from the
// file. Null for a value of another form or an unknown tag.
std::unique_ptr<struct __acl_ext, aclFree> aclOf(std::string_view raw) {
  // A header with no entries passes and gives an empty ACL; 28 bytes are a header and three
  // entries.
  if (raw.size() < 4 || (raw.size() - 4) % 8 != 0) return nullptr;
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  if (le32(b) != 2) return nullptr;
  const size_t count = (raw.size() - 4) / 8;
  // The count is only a starting size, capped so that a long value does not set the first
  // allocation; acl_create_entry grows the ACL as needed.
  acl_t a = acl_init(static_cast<int>(std::min<size_t>(count, 1024)));
  if (a == nullptr) return nullptr;
  std::unique_ptr<struct __acl_ext, aclFree> acl(a);
  for (size_t i = 0; i < count; i++) {
    const unsigned char* x = b + 4 + 8 * i;
    const uint16_t tag = le16(x), perm = le16(x + 2);
    const uint32_t id = le32(x + 4);
    acl_entry_t entry;
    if (acl_create_entry(&a, &entry) != 0) return nullptr;
    // acl_create_entry may move the ACL and update a. The old pointer is therefore released
    // without being freed before the new one is taken over; a plain reset would free an ACL still
    // in use.
    acl.release();
    acl.reset(a);
    switch (tag) {
      case ACL_USER_OBJ:
      case ACL_GROUP_OBJ:
      case ACL_MASK:
      case ACL_OTHER:
        if (acl_set_tag_type(entry, tag) != 0) return nullptr;
        break;
      case ACL_USER:
      case ACL_GROUP: {
        if (acl_set_tag_type(entry, tag) != 0) return nullptr;
        // Only named users and groups carry an id; for the other tags the id field is ignored.
        const id_t q = id;
        if (acl_set_qualifier(entry, &q) != 0) return nullptr;
        break;
      }
      default:
        return nullptr;
    }
    acl_permset_t ps;
    if (acl_get_permset(entry, &ps) != 0 || acl_clear_perms(ps) != 0) return nullptr;
    for (acl_perm_t p : {acl_perm_t{ACL_READ}, acl_perm_t{ACL_WRITE}, acl_perm_t{ACL_EXECUTE}}) {
      // Permission bits other than these three are dropped; a perm of 5 becomes read and execute.
      if ((perm & p) != 0 && acl_add_perm(ps, p) != 0) return nullptr;
    }
    if (acl_set_permset(entry, ps) != 0) return nullptr;
  }
  return acl;
}

}  // namespace

// Leaves the value in raw_, cut to its length. The value can grow between asking for its size and
// reading it, so ERANGE leads to a larger buffer and another try, five times at most before the
// error is returned.
Status xattrReader::rawValue(int at, const char* name, const char* attr, std::string_view path) {
  // A size of 0 would ask for the length alone.
  raw_.resize(std::max<size_t>(raw_.capacity(), 256));
  for (int tries = 0;; tries++) {
    size_t n = 0;
    int e = env_->getXattrAt(at, name, attr, raw_.data(), raw_.size(), &n);
    if (e == 0) {
      raw_.resize(std::min(n, raw_.size()));
      return {};
    }
    if (e != ERANGE || tries > 4) return std::unexpected(Error::sys("getxattr", path, e));
    size_t want = 0;
    if (e = env_->getXattrAt(at, name, attr, nullptr, 0, &want); e != 0) {
      return std::unexpected(Error::sys("getxattr", path, e));
    }
    raw_.resize(want + 64);
  }
}

// Expects raw_ to hold the value that text was made from: the digest covers the raw bytes, not
// their rendering.
void xattrReader::appendValue(std::string& out, std::string_view text) {
  if (text.size() <= kXattrReadableMax) {
    out.append(text);
  } else {
    appendDigest(out, raw_);
  }
}

// On success out is the record, empty when there are no attributes or the file system does not
// support them. On failure it is the unreadable mark, and the error is returned for the caller to
// report.
Status xattrReader::read(int dirfd, const char* name, std::string_view path, const struct stat& st,
                         std::string& out) {
  out.clear();
  if (list_.size() < 1024) list_.resize(1024);
  size_t n = 0;
  for (int tries = 0;; tries++) {
    const int e = env_->listXattrAt(dirfd, name, list_.data(), list_.size(), &n);
    if (e == 0) break;
    if (e == ENOTSUP) return {};
    if (e != ERANGE || tries > 4) {
      unreadable(out);
      return std::unexpected(Error::sys("listxattr", path, e));
    }
    size_t want = 0;
    if (const int e2 = env_->listXattrAt(dirfd, name, nullptr, 0, &want); e2 != 0) {
      unreadable(out);
      return std::unexpected(Error::sys("listxattr", path, e2));
    }
    list_.resize(want + 256);
  }
  n = std::min(n, list_.size());
  // The views point into list_, which must not be resized until the loop over them is done;
  // rawValue touches only raw_.
  names_.clear();
  for (size_t i = 0; i < n;) {
    const size_t len = strnlen(list_.data() + i, n - i);
    std::string_view nm(list_.data() + i, len);
    if (!nm.empty()) names_.push_back(nm);
    i += len + 1;
  }
  if (names_.empty()) return {};
  // The listing order carries no meaning, so sorting gives equal attributes an equal record.
  std::sort(names_.begin(), names_.end());
  // Each name is NUL-terminated in list_ (the last one by the kernel).
  const bool link = S_ISLNK(st.st_mode);
  // A link's attributes are read through its directory (the link itself);
  // any other file's through an O_PATH descriptor checked against st.
  int fd = -1;
  // For a link the pair stays directory and name; otherwise it becomes the new descriptor and an
  // empty name, meaning the descriptor's own file.
  int at = dirfd;
  const char* atName = name;
  if (!link) {
    auto r = env_->openPathAt(dirfd, name, path, st);
    if (!r) {
      unreadable(out);
      return std::unexpected(std::move(r.error()));
    }
    fd = at = *r;
    atName = "";
  }
  Status result;
  for (std::string_view nm : names_) {
    const char* attr = nm.data();
    if (auto r = rawValue(at, atName, attr, path); !r) {
      // Nothing has been written for this name yet, so skipping it leaves no trace in the record.
      if (r.error().errnum() == ENODATA) continue;  // gone since the list was read
      result = std::unexpected(r.error());
      // Leaves the loop instead of returning, so that the descriptor is still closed below.
      break;
    }
    if (!out.empty()) out.push_back('\n');
    appendName(out, nm);
    out.push_back('=');
    if (!link && nm == kCapabilityName) {
      std::unique_ptr<_cap_struct, capFree> caps = capsOf(raw_);
      if (caps) {
        std::unique_ptr<char, capFree> text(cap_to_text(caps.get(), nullptr));
        if (text) {
          std::string t(text.get());
          // The text from cap_to_text is extended with the owner, so two values that differ only
          // in a nonzero owner get different records.
          if (uid_t owner = cap_get_nsowner(caps.get()); owner != 0) {
            t.append(" rootid=").append(std::to_string(owner));
          }
          appendValue(out, t);
          continue;
        }
      }
    } else if (!link && (nm == kAclAccessName || nm == kAclDefaultName)) {
      std::unique_ptr<struct __acl_ext, aclFree> acl = aclOf(raw_);
      if (acl) {
        // Commas keep the ACL on one line, since a newline separates items, and numeric ids keep
        // the text independent of the host's user database.
        std::unique_ptr<char, aclFree> text(
            acl_to_any_text(acl.get(), nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS));
        if (text) {
          appendValue(out, text.get());
          continue;
        }
      }
    }
    // Labels and anything libcap or libacl cannot read: the raw value, as
    // text when it is printable (a label's closing NUL dropped), else hex.
    std::string_view v(raw_);
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    if (printable(v)) {
      appendValue(out, v);
    } else if (raw_.size() * 2 + 2 <= kXattrReadableMax) {
      // The hex covers all of raw_, closing NULs included. The limit counts the prefix and two
      // digits a byte, so 3 bytes take 8 characters.
      out.append("0x");
      appendHex(out, reinterpret_cast<const unsigned char*>(raw_.data()), raw_.size());
    } else {
      appendDigest(out, raw_);
    }
  }
  if (fd >= 0) env_->closeFd(fd);
  if (!result) {
    // Items already written are discarded too, so a partial record cannot pass for a complete one.
    unreadable(out);
  } else if (out.size() > kXattrRecordMax) {
    capText(out);
  }
  return result;
}

// Called only for a record over kXattrRecordMax. It cuts at the last newline that leaves
// kXattrMoreMax bytes free; if there is none, every item is folded into the last one. With "a=1",
// "b=2" and "c=3" cut after the first, the closing item has count 2 and the digest of "b=2\nc=3".
void xattrReader::capText(std::string& out) {
  // The items that fit whole, then one that stands for the rest.
  size_t cut = out.rfind('\n', kXattrRecordMax - kXattrMoreMax);
  if (cut == std::string::npos) cut = 0;
  const std::string_view rest = std::string_view(out).substr(cut == 0 ? 0 : cut + 1);
  const size_t n = static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1;
  // rest is a view into out, so it is copied before out is cut and written over. The last
  // attribute value in raw_ is no longer needed here.
  raw_.assign(rest);
  out.resize(cut);
  if (!out.empty()) out.push_back('\n');
  out.append(kXattrMoreName).append("=").append(std::to_string(n)).append(",");
  appendDigest(out, raw_);
}

xattrCover xattrItemCover(std::string_view item) {
  const std::string_view name = item.substr(0, item.find('='));
  const std::string_view ns = name.substr(0, name.find('.'));
  // Without a dot the two views are equal in length, so the name has no namespace to go by.
  if (ns.size() == name.size()) return kXattrCoverOther;
  if (ns == "security") return kXattrCoverSecurity;
  if (ns == "system") {
    return name == kAclAccessName || name == kAclDefaultName ? kXattrCoverAcl : kXattrCoverSystem;
  }
  if (ns == kTrustedNamespace) return kXattrCoverTrusted;
  if (ns == "user") return kXattrCoverUser;
  return kXattrCoverOther;
}

// Words it does not know add nothing to the result, and neither do empty ones.
xattrCover xattrGapCover(std::string_view xn) {
  xattrCover gaps = 0;
  while (!xn.empty()) {
    const size_t k = xn.find(',');
    const std::string_view w = xn.substr(0, k);
    if (w == "security") gaps |= kXattrCoverSecurity;
    // xattrItemCover splits this namespace into ACLs and the rest, so a gap in it has to set both
    // bits.
    if (w == "system") gaps |= kXattrCoverAcl | kXattrCoverSystem;
    if (w == kTrustedNamespace) gaps |= kXattrCoverTrusted;
    if (w == "user") gaps |= kXattrCoverUser;
    if (k == std::string_view::npos) break;
    xn.remove_prefix(k + 1);
  }
  return gaps;
}

// Returns either xa itself or a view of *scratch, so the result lasts only as long as the one it
// points into. xa must not view *scratch, which is cleared while xa is still being read.
std::string_view coveredXattrs(std::string_view xa, xattrCover cover, std::string* scratch) {
  if (xa == kXattrUnreadable || (cover & kXattrCoverAll) == kXattrCoverAll) return xa;
  // A first pass looks for an item outside cover, so a record that keeps all its items is returned
  // without copying.
  bool all = true;
  for (size_t i = 0; i <= xa.size() && all;) {
    size_t j = xa.find('\n', i);
    if (j == std::string_view::npos) j = xa.size();
    if (j > i && !(xattrItemCover(xa.substr(i, j - i)) & cover)) all = false;
    i = j + 1;
  }
  if (all) return xa;
  scratch->clear();
  for (size_t i = 0; i <= xa.size();) {
    size_t j = xa.find('\n', i);
    if (j == std::string_view::npos) j = xa.size();
    const std::string_view item = xa.substr(i, j - i);
    // With cover set to the user bit alone, "security.a=1\nuser.b=2" becomes "user.b=2".
    if (!item.empty() && (xattrItemCover(item) & cover)) {
      if (!scratch->empty()) scratch->push_back('\n');
      scratch->append(item);
    }
    i = j + 1;
  }
  return *scratch;
}

}  // namespace vk
