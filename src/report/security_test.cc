/*
 * Runs securityRelevant over a table of changes, with each side of a change written as a short
 * text. record() turns a text into a manifestEntry, and the test's loop points a reportChange at
 * the results, with null for a side whose text is empty. The verdict is then compared with the
 * row's `want`, and a mismatch prints the row's `what`.
 */
#include "report/security.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "testing/entries.h"

namespace vk {
namespace {

// A record from "TYPE MODE [ms=BITS] [rd=DEV] [xa=TEXT]" (xa: a strict
// record); none from "".
std::optional<manifestEntry> record(std::string_view spec) {
  if (spec.empty()) return std::nullopt;
  manifestEntry e = testutil::entry("/r/x", "");
  // The first two words go by position, the rest by prefix in any order. Words end at a space, so
  // no value can hold one; a line feed can stand in a value, as the "#more" row needs.
  for (int field = 0; !spec.empty(); field++) {
    const size_t sp = spec.find(' ');
    const std::string_view word = spec.substr(0, sp);
    // The last word needs its own case: npos + 1 wraps to 0, so substr would give the same text
    // again and the loop would not end.
    spec = sp == std::string_view::npos ? std::string_view() : spec.substr(sp + 1);
    if (field == 0) {
      e.Type = word;
    } else if (field == 1) {
      // Kept as text, so that "10064x" reaches the code under test, which reads it as 0777 and
      // finds the write bits 022.
      e.Mode = word;
    } else if (word.starts_with("ms=")) {
      e.SetId = word.substr(3);
    } else if (word.starts_with("rd=")) {
      e.Rdev = word.substr(3);
    } else if (word.starts_with("xa=")) {
      e.Xattrs = word.substr(3);
      // Even an empty "xa=" makes the record strict: "capabilities removed" ends with a strict
      // record that has no attributes, while "capabilities, unstrict end" has a record whose
      // attributes are not judged at all.
      e.Strict = true;
    } else {
      ADD_FAILURE() << "bad spec word " << word;
    }
  }
  return e;
}

TEST(SecurityRelevant, Table) {
  using enum reportKind;
  // Only the u:1000 and m:: entries can count here, since an access ACL's u::, g:: and o:: entries
  // are left to the mode.
  const std::string acl = "xa=system.posix_acl_access=u::rw-,u:1000:r--,g::r--,m::r--,o::r--";
  const std::string cap = "xa=security.capability=cap_chown=ep";
  struct testCase {
    const char* what;
    reportKind kind;
    std::string begin, end;
    bool want;
  };
  // Bits count only when new. Set-id 4000 to 6000 leaves 02000 and counts; mode 664 to 666 goes
  // from write bits 020 to 022, leaves 002 and counts; 666 to 644 leaves nothing.
  const testCase cases[] = {
      // An addition, by what it carries.
      {"plain file", added, "", "f 100644", false},
      {"set-uid file", added, "", "f 100755 ms=4000", true},
      {"set-gid file", added, "", "f 100755 ms=2000", true},
      {"group-writable file", added, "", "f 100664", true},
      {"world-writable dir", added, "", "d 040777", true},
      {"world-writable dir, sticky", added, "", "d 040777 ms=1000", false},
      {"link", added, "", "l 120777", false},
      {"device node", added, "", "b 000600 rd=c1:3", true},
      {"world-writable socket", added, "", "s 000777", true},
      {"capabilities", added, "", "f 100755 " + cap, true},
      {"access ACL", added, "", "f 100644 " + acl, true},
      {"default ACL", added, "", "d 040755 xa=system.posix_acl_default=u::rwx,g::r-x", true},
      {"other attribute", added, "", "f 100644 xa=user.note=x", false},
      {"attributes unreadable", added, "", "f 100644 xa=?", false},
      {"mode not octal", added, "", "f 10064x", true},
      {"set-id text not octal", added, "", "f 100644 ms=40", true},
      // What is gone grants nothing.
      {"deleted set-uid file", deleted, "f 100755 ms=4000", "", false},
      // A change, attribute by attribute.
      {"set-uid gained", properties, "f 100755", "f 100755 ms=4000", true},
      {"set-uid lost", properties, "f 100755 ms=4000", "f 100755", false},
      {"set-gid added to set-uid", properties, "f 100755 ms=4000", "f 100755 ms=6000", true},
      {"set-uid kept, content changed", modified, "f 100755 ms=4000", "f 100755 ms=4000", false},
      {"set-gid on a dir", properties, "d 040755", "d 040755 ms=2000", true},
      {"sticky gained", properties, "d 040777", "d 040777 ms=1000", false},
      {"sticky lost while writable", properties, "d 040777 ms=1000", "d 040777", true},
      {"o+w on a dir", properties, "d 040755", "d 040757", true},
      {"group- to world-writable", properties, "f 100664", "f 100666", true},
      {"write taken away", properties, "f 100666", "f 100644", false},
      {"device number changed", properties, "b 000600 rd=c1:3", "b 000600 rd=c1:5", true},
      {"type change to a writable dir", modified, "f 100777", "d 040777", true},
      {"type change to a plain file", modified, "l 120777", "f 100644", false},
      {"capability added", modified, "f 100755 " + cap,
       "f 100755 xa=security.capability=cap_chown,cap_sys_admin=ep", true},
      {"capabilities removed", modified, "f 100755 " + cap, "f 100755 xa=", false},
      {"capabilities against an unstrict begin", modified, "f 100755", "f 100755 " + cap, true},
      {"capabilities, unstrict end", modified, "f 100755 " + cap, "f 100755", false},
      {"ACL entry changed", modified, "f 100644 " + acl,
       "f 100644 xa=system.posix_acl_access=u::rw-,u:1000:rw-,g::r--,m::rw-,o::r--", true},
      {"ACL entry removed", modified, "f 100644 " + acl,
       "f 100644 xa=system.posix_acl_access=u::rw-,g::r--,m::r--,o::r--", false},
      {"ACL's mode entries only", modified, "f 100644 " + acl,
       "f 100600 xa=system.posix_acl_access=u::rw-,u:1000:r--,g::---,m::r--,o::---", false},
      {"list cut short, remainder changed", modified, "f 100644 xa=user.a=1\n#more=3,sha256:aa",
       "f 100644 xa=user.a=1\n#more=3,sha256:bb", true},
      // A rename and a path not reached, as additions.
      {"renamed set-uid file", renamed, "f 100755 ms=4000", "f 100755 ms=4000", true},
      {"renamed plain file", renamed, "f 100644", "f 100644", false},
      {"not reached past the begin stop", notReached, "", "f 100755 ms=2000", true},
      {"not reached past the end stop", notReached, "f 100755 ms=2000", "", false},
  };
  for (const testCase& t : cases) {
    // These optionals own the records that the change only points to, so they must outlive the
    // call below.
    const auto b = record(t.begin);
    const auto e = record(t.end);
    reportChange c{t.kind, b ? &*b : nullptr, e ? &*e : nullptr, "/r/x"};
    // EXPECT rather than ASSERT, so that one wrong row does not hide those after it.
    EXPECT_EQ(securityRelevant(c), t.want) << t.what;
  }
}

}  // namespace
}  // namespace vk
