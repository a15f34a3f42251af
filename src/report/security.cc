#include "report/security.h"

#include <optional>
#include <string_view>

#include "scan/xattr.h"

namespace vk {

namespace {

// The permission bits of a "mode" text (its last three octal digits). An
// absent mode records nothing and gives none; a text that is not octal
// gives all of them, so that a record that cannot be read is never taken
// for a safe one.
unsigned permissionBits(std::string_view mode) {
  if (mode.empty()) return 0;
  if (mode.size() < 3) return 0777;
  unsigned v = 0;
  for (char ch : mode.substr(mode.size() - 3)) {
    if (ch < '0' || ch > '7') return 0777;
    v = v * 8 + static_cast<unsigned>(ch - '0');
  }
  return v;
}

// The set-uid, set-gid and sticky bits of an "ms" text ("4000", "3000");
// all three for a text that is not one.
unsigned setIdBits(std::string_view ms) {
  if (ms.empty()) return 0;
  if (ms.size() != 4 || ms[0] < '0' || ms[0] > '7' || ms.substr(1) != "000") return 07000;
  return static_cast<unsigned>(ms[0] - '0') << 9;
}

// The group and other write bits that let others change the path's
// content or names: none for a link, whose mode means nothing, nor for a
// directory with the sticky bit, in which only an entry's owner removes
// or renames it.
unsigned writeReach(const manifestEntry& e) {
  if (e.Type == kTypeLink) return 0;
  if (e.Type == kTypeDir && (setIdBits(e.SetId) & 01000) != 0) return 0;
  return permissionBits(e.Mode) & 022;
}

// The value of the item `name` in an "xa" text; none when it has no such
// item.
std::optional<std::string_view> xattrItem(std::string_view xa, std::string_view name) {
  while (!xa.empty()) {
    const size_t nl = xa.find('\n');
    const std::string_view item = xa.substr(0, nl);
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') {
      return item.substr(name.size() + 1);
    }
    if (nl == std::string_view::npos) break;
    xa.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// Whether an ACL text holds an entry the other does not (an entry added or
// changed). The owner, group and other entries of an access ACL are the
// mode's bits, judged by the mode; a default ACL's are what new entries
// get, and count. A value kept as its digest is one entry.
bool aclGains(std::string_view before, std::string_view after, bool access) {
  auto holds = [](std::string_view acl, std::string_view entry) {
    while (!acl.empty()) {
      const size_t k = acl.find(',');
      if (acl.substr(0, k) == entry) return true;
      if (k == std::string_view::npos) break;
      acl.remove_prefix(k + 1);
    }
    return false;
  };
  while (!after.empty()) {
    const size_t k = after.find(',');
    const std::string_view entry = after.substr(0, k);
    const bool base = access && (entry.starts_with("u::") || entry.starts_with("g::") ||
                                 entry.starts_with("o::"));
    if (!entry.empty() && !base && !holds(before, entry)) return true;
    if (k == std::string_view::npos) break;
    after.remove_prefix(k + 1);
  }
  return false;
}

// Whether the end record's extended attributes grant what the begin text
// did not: capabilities that are new or other, ACL entries added or
// changed, or a changed remainder of a list cut short.
bool xattrsGain(std::string_view before, std::string_view after) {
  const auto capsAfter = xattrItem(after, kCapabilityName);
  if (capsAfter && capsAfter != xattrItem(before, kCapabilityName)) return true;
  for (const std::string_view name : {kAclAccessName, kAclDefaultName}) {
    const auto aclAfter = xattrItem(after, name);
    if (aclAfter &&
        aclGains(xattrItem(before, name).value_or(""), *aclAfter, name == kAclAccessName)) {
      return true;
    }
  }
  const auto moreAfter = xattrItem(after, kXattrMoreName);
  return moreAfter && moreAfter != xattrItem(before, kXattrMoreName);
}

// Whether a record holds the path's extended attributes.
bool xattrsRecorded(const manifestEntry& e) { return e.Strict && e.Xattrs != kXattrUnreadable; }

// Whether `end` grants what `begin` did not; a null begin is an addition.
bool gains(const manifestEntry* begin, const manifestEntry& end) {
  const unsigned idBefore = begin != nullptr ? setIdBits(begin->SetId) : 0;
  if ((setIdBits(end.SetId) & ~idBefore & 06000) != 0) return true;
  if (!end.Rdev.empty() && (begin == nullptr || begin->Rdev != end.Rdev)) return true;
  const unsigned reachBefore = begin != nullptr ? writeReach(*begin) : 0;
  if ((writeReach(end) & ~reachBefore) != 0) return true;
  if (!xattrsRecorded(end)) return false;
  // A begin record that holds none cannot show that they were there.
  const std::string_view before =
      begin != nullptr && xattrsRecorded(*begin) ? std::string_view(begin->Xattrs) : "";
  return xattrsGain(before, end.Xattrs);
}

}  // namespace

bool securityRelevant(const reportChange& c) {
  if (c.end == nullptr) return false;
  switch (c.kind) {
    case reportKind::deleted: return false;
    case reportKind::added:
    case reportKind::renamed:
    case reportKind::notReached: return gains(nullptr, *c.end);
    case reportKind::modified:
    case reportKind::properties:
      if (c.begin == nullptr || c.begin->Type != c.end->Type) return gains(nullptr, *c.end);
      return gains(c.begin, *c.end);
  }
  return false;
}

}  // namespace vk
