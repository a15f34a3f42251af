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

// listxattrat(2) (Linux 6.13): the list of a name relative to a directory
// descriptor, without following a final link, in one call. New system calls
// have one number on every architecture but alpha.
#if defined(SYS_listxattrat)
constexpr long kListxattrat = SYS_listxattrat;
#elif !defined(__alpha__)
constexpr long kListxattrat = 465;
#else
constexpr long kListxattrat = -1;
#endif
// Cleared when the kernel (or a filter in front of it) lacks the call; the
// list is then read through /proc/self/fd/DIRFD/NAME.
bool haveListxattrat = kListxattrat >= 0;

}  // namespace

void listXattrsThroughProc(bool on) { haveListxattrat = !on && kListxattrat >= 0; }

namespace {

// The text of attributes that could not be read (written byte by byte:
// g++ 12 warns about an assign inlined here).
static_assert(kXattrUnreadable == "?");
void unreadable(std::string& out) {
  out.clear();
  out.push_back('?');
}

bool relevant(std::string_view n) {
  return n.starts_with("security.") || n == kAclAccessName || n == kAclDefaultName;
}

bool plainName(std::string_view n) {
  for (char c : n) {
    if (c <= ' ' || c >= 0x7f || c == '=') return false;
  }
  return true;
}

bool printable(std::string_view v) {
  for (char c : v) {
    if (c < ' ' || c >= 0x7f) return false;
  }
  return true;
}

void appendName(std::string& out, std::string_view n) {
  if (plainName(n)) {
    out.append(n);
    return;
  }
  out.append("security.#");
  appendHex(out, reinterpret_cast<const unsigned char*>(n.data()), n.size());
}

void appendDigest(std::string& out, std::string_view raw) {
  out.append("sha256:");
  if (!appendSha256Hex(out, raw)) out.append("?");
}

// Frees what libcap and libacl hand out.
struct capFree {
  void operator()(void* p) const { cap_free(p); }
};
struct aclFree {
  void operator()(void* p) const { acl_free(p); }
};

}  // namespace

Status xattrReader::rawValue(const char* at, bool link, const char* attr, std::string_view path) {
  // A size of 0 would ask for the length alone.
  raw_.resize(std::max<size_t>(raw_.capacity(), 256));
  for (int tries = 0;; tries++) {
    ssize_t n = link ? lgetxattr(at, attr, raw_.data(), raw_.size())
                     : getxattr(at, attr, raw_.data(), raw_.size());
    if (n >= 0) {
      raw_.resize(static_cast<size_t>(n));
      return {};
    }
    if (errno != ERANGE || tries > 4) return std::unexpected(Error::sys("getxattr", path, errno));
    ssize_t want = link ? lgetxattr(at, attr, nullptr, 0) : getxattr(at, attr, nullptr, 0);
    if (want < 0) return std::unexpected(Error::sys("getxattr", path, errno));
    raw_.resize(static_cast<size_t>(want) + 64);
  }
}

void xattrReader::appendValue(std::string& out, std::string_view text) {
  if (text.size() <= kXattrReadableMax) {
    out.append(text);
  } else {
    appendDigest(out, raw_);
  }
}

ssize_t xattrReader::list(int dirfd, const char* name, char* buf, size_t size) {
  if (haveListxattrat) {
    ssize_t n = syscall(kListxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, buf, size);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    haveListxattrat = false;
  }
  return llistxattr(setListPath(dirfd, name), buf, size);
}

const char* xattrReader::setListPath(int dirfd, const char* name) {
  if (dirfd == AT_FDCWD) {
    listPath_.assign(name);
  } else {
    listPath_.assign("/proc/self/fd/");
    char num[16];
    listPath_.append(num, std::to_chars(num, num + sizeof num, dirfd).ptr);
    listPath_.push_back('/');
    listPath_.append(name);
  }
  return listPath_.c_str();
}

Status xattrReader::listNames(int dirfd, const char* name, std::string_view path) {
  names_.clear();
  if (list_.size() < 1024) list_.resize(1024);
  ssize_t n;
  for (int tries = 0;; tries++) {
    n = list(dirfd, name, list_.data(), list_.size());
    if (n >= 0) break;
    const int e = errno;
    if (e == ENOTSUP) return {};
    if (e != ERANGE || tries > 4) return std::unexpected(Error::sys("listxattr", path, e));
    ssize_t want = list(dirfd, name, nullptr, 0);
    if (want < 0) return std::unexpected(Error::sys("listxattr", path, errno));
    list_.resize(static_cast<size_t>(want) + 256);
  }
  for (size_t i = 0; i < static_cast<size_t>(n);) {
    const size_t len = strnlen(list_.data() + i, static_cast<size_t>(n) - i);
    std::string_view nm(list_.data() + i, len);
    if (relevant(nm)) names_.push_back(nm);
    i += len + 1;
  }
  std::sort(names_.begin(), names_.end());
  return {};
}

void xattrReader::appendDecoded(std::string& out, const char* at, bool link, std::string_view nm) {
  if (!link && nm == kCapabilityName) {
    std::unique_ptr<_cap_struct, capFree> caps(cap_get_file(at));
    if (caps) {
      std::unique_ptr<char, capFree> text(cap_to_text(caps.get(), nullptr));
      if (text) {
        std::string t(text.get());
        if (uid_t owner = cap_get_nsowner(caps.get()); owner != 0) {
          t.append(" rootid=").append(std::to_string(owner));
        }
        appendValue(out, t);
        return;
      }
    }
  } else if (!link && (nm == kAclAccessName || nm == kAclDefaultName)) {
    std::unique_ptr<struct __acl_ext, aclFree> acl(
        acl_get_file(at, nm == kAclAccessName ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT));
    if (acl) {
      std::unique_ptr<char, aclFree> text(
          acl_to_any_text(acl.get(), nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS));
      if (text) {
        appendValue(out, text.get());
        return;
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
    out.append("0x");
    appendHex(out, reinterpret_cast<const unsigned char*>(raw_.data()), raw_.size());
  } else {
    appendDigest(out, raw_);
  }
}

Status xattrReader::read(int dirfd, const char* name, std::string_view path, const struct stat& st,
                         std::string& out) {
  out.clear();
  if (auto listed = listNames(dirfd, name, path); !listed) {
    unreadable(out);
    return listed;
  }
  if (names_.empty()) return {};
  // Each name is NUL-terminated in list_ (the last one by the kernel).
  const bool link = S_ISLNK(st.st_mode);
  int fd = -1;
  const char* at = nullptr;
  if (link) {
    at = setListPath(dirfd, name);  // read with lgetxattr: the link itself
  } else {
    fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      unreadable(out);
      return std::unexpected(Error::sys("open", path, errno));
    }
    struct stat now;
    if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
        S_ISLNK(now.st_mode)) {
      ::close(fd);
      unreadable(out);
      return std::unexpected(replacedError(path));
    }
    fdPath_.assign("/proc/self/fd/");
    char num[16];
    fdPath_.append(num, std::to_chars(num, num + sizeof num, fd).ptr);
    at = fdPath_.c_str();
  }
  Status result;
  for (std::string_view nm : names_) {
    const char* attr = nm.data();
    if (auto r = rawValue(at, link, attr, path); !r) {
      if (r.error().errnum() == ENODATA) continue;  // gone since the list was read
      result = std::unexpected(r.error());
      break;
    }
    if (!out.empty()) out.push_back('\n');
    appendName(out, nm);
    out.push_back('=');
    appendDecoded(out, at, link, nm);
  }
  if (fd >= 0) ::close(fd);
  if (!result) unreadable(out);
  return result;
}

}  // namespace vk
