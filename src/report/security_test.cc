#include "report/security.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/entries.h"

namespace vk {
namespace {

// One side of a change: no record when `type` is null; a strict record
// when `xa` is set.
struct side {
  const char* type = nullptr;
  const char* mode = "100644";
  const char* ms = "";
  const char* rd = "";
  const char* xa = nullptr;
};

std::optional<manifestEntry> record(const side& s) {
  if (s.type == nullptr) return std::nullopt;
  manifestEntry e = testutil::entry("/r/x", s.type);
  e.Mode = s.mode;
  e.SetId = s.ms;
  e.Rdev = s.rd;
  if (s.xa != nullptr) {
    e.Xattrs = s.xa;
    e.Strict = true;
  }
  return e;
}

constexpr const char* kAcl = "system.posix_acl_access=u::rw-,u:1000:r--,g::r--,m::r--,o::r--";

TEST(SecurityRelevant, Table) {
  using enum reportKind;
  struct testCase {
    const char* what;
    reportKind kind;
    side begin, end;
    bool want;
  };
  const testCase cases[] = {
      // An addition, by what it carries.
      {"plain file", added, {}, {.type = "f"}, false},
      {"set-uid file", added, {}, {.type = "f", .mode = "100755", .ms = "4000"}, true},
      {"set-gid file", added, {}, {.type = "f", .mode = "100755", .ms = "2000"}, true},
      {"group-writable file", added, {}, {.type = "f", .mode = "100664"}, true},
      {"world-writable dir", added, {}, {.type = "d", .mode = "040777"}, true},
      {"world-writable dir, sticky", added, {}, {.type = "d", .mode = "040777", .ms = "1000"},
       false},
      {"link", added, {}, {.type = "l", .mode = "120777"}, false},
      {"device node", added, {}, {.type = "b", .mode = "000600", .rd = "c1:3"}, true},
      {"world-writable socket", added, {}, {.type = "s", .mode = "000777"}, true},
      {"capabilities", added, {}, {.type = "f", .xa = "security.capability=cap_net_raw=ep"},
       true},
      {"access ACL", added, {}, {.type = "f", .xa = kAcl}, true},
      {"default ACL", added, {}, {.type = "d", .xa = "system.posix_acl_default=u::rwx,g::r-x"},
       true},
      {"other attribute", added, {}, {.type = "f", .xa = "user.note=x"}, false},
      {"attributes unreadable", added, {}, {.type = "f", .xa = "?"}, false},
      {"mode not octal", added, {}, {.type = "f", .mode = "10064x"}, true},
      {"set-id text not octal", added, {}, {.type = "f", .ms = "40"}, true},
      // What is gone grants nothing.
      {"deleted set-uid file", deleted, {.type = "f", .ms = "4000"}, {}, false},
      // A change, attribute by attribute.
      {"set-uid gained", properties, {.type = "f"}, {.type = "f", .ms = "4000"}, true},
      {"set-uid lost", properties, {.type = "f", .ms = "4000"}, {.type = "f"}, false},
      {"set-gid added to set-uid", properties, {.type = "f", .ms = "4000"},
       {.type = "f", .ms = "6000"}, true},
      {"set-uid kept, content changed", modified, {.type = "f", .ms = "4000"},
       {.type = "f", .ms = "4000"}, false},
      {"set-gid on a dir", properties, {.type = "d", .mode = "040755"},
       {.type = "d", .mode = "040755", .ms = "2000"}, true},
      {"sticky gained", properties, {.type = "d", .mode = "040777"},
       {.type = "d", .mode = "040777", .ms = "1000"}, false},
      {"sticky lost while writable", properties, {.type = "d", .mode = "040777", .ms = "1000"},
       {.type = "d", .mode = "040777"}, true},
      {"o+w on a dir", properties, {.type = "d", .mode = "040755"},
       {.type = "d", .mode = "040757"}, true},
      {"group- to world-writable", properties, {.type = "f", .mode = "100664"},
       {.type = "f", .mode = "100666"}, true},
      {"write taken away", properties, {.type = "f", .mode = "100666"},
       {.type = "f", .mode = "100644"}, false},
      {"device number changed", properties, {.type = "b", .mode = "000600", .rd = "c1:3"},
       {.type = "b", .mode = "000600", .rd = "c1:5"}, true},
      {"type change to a writable dir", modified, {.type = "f", .mode = "100777"},
       {.type = "d", .mode = "040777"}, true},
      {"type change to a plain file", modified, {.type = "l", .mode = "120777"},
       {.type = "f"}, false},
      {"capability added", modified, {.type = "f", .xa = "security.capability=cap_chown=ep"},
       {.type = "f", .xa = "security.capability=cap_chown,cap_sys_admin=ep"}, true},
      {"capabilities removed", modified, {.type = "f", .xa = "security.capability=cap_chown=ep"},
       {.type = "f", .xa = ""}, false},
      {"capabilities against an unstrict begin", modified, {.type = "f"},
       {.type = "f", .xa = "security.capability=cap_chown=ep"}, true},
      {"capabilities, unstrict end", modified,
       {.type = "f", .xa = "security.capability=cap_chown=ep"}, {.type = "f"}, false},
      {"ACL entry changed", modified, {.type = "f", .xa = kAcl},
       {.type = "f", .xa = "system.posix_acl_access=u::rw-,u:1000:rw-,g::r--,m::rw-,o::r--"},
       true},
      {"ACL entry removed", modified, {.type = "f", .xa = kAcl},
       {.type = "f", .xa = "system.posix_acl_access=u::rw-,g::r--,m::r--,o::r--"}, false},
      {"ACL's mode entries only", modified, {.type = "f", .xa = kAcl},
       {.type = "f", .xa = "system.posix_acl_access=u::rw-,u:1000:r--,g::---,m::r--,o::---"},
       false},
      {"list cut short, remainder changed", modified,
       {.type = "f", .xa = "user.a=1\n#more=3,sha256:aa"},
       {.type = "f", .xa = "user.a=1\n#more=3,sha256:bb"}, true},
      // A rename and a path not reached, as additions.
      {"renamed set-uid file", renamed, {.type = "f", .ms = "4000"}, {.type = "f", .ms = "4000"},
       true},
      {"renamed plain file", renamed, {.type = "f"}, {.type = "f"}, false},
      {"not reached past the begin stop", notReached, {}, {.type = "f", .ms = "2000"}, true},
      {"not reached past the end stop", notReached, {.type = "f", .ms = "2000"}, {}, false},
  };
  for (const testCase& t : cases) {
    const auto b = record(t.begin);
    const auto e = record(t.end);
    reportChange c{t.kind, b ? &*b : nullptr, e ? &*e : nullptr, "/r/x"};
    EXPECT_EQ(securityRelevant(c), t.want) << t.what;
  }
}

}  // namespace
}  // namespace vk
