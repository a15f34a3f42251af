#include "report/format.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "testing/entries.h"

namespace vk {
namespace {

TEST(ShownPath, PlainOrQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a b/c", "/a b/c"},
      {"/a\"b\\c", "/a\"b\\c"},  // plain: it does not begin with '"'
      {"\"/a", "\"\\\"/a\""},
      {"/new\nline", "\"/new\\nline\""},
      {"/bad\xff", "\"/bad\\xff\""},
      {"/rlo\xe2\x80\xae", "\"/rlo\\u202e\""},  // a character that reorders what follows
      {"/h\xc3\xa9", "/h\xc3\xa9"},
      {"", "\"\""},
  };
  for (const auto& [raw, want] : cases) {
    std::string out;
    appendShownPath(out, raw);
    EXPECT_EQ(out, want);
  }
}

TEST(ChangeLine, EveryKindInBothForms) {
  manifestEntry b = testutil::entry("/r/f", "f", 1, 2.5, "", std::string(64, 'a'));
  b.Mode = "100644";
  manifestEntry e = b;
  e.Size = 3;
  e.Hash = std::string(64, 'b');
  manifestEntry p = b;
  p.UID = 7;
  manifestEntry odd = testutil::entry("/r/\xEF\xBF\xBD", "weird");
  odd.PathB64 = "L3Iv/w==";
  const std::tuple<change, std::string, std::string> cases[] = {
      {{reportKind::added, nullptr, &e, "/r/f"},
       "A f - /r/f\n",
       R"({"change":"added","t":"f","p":"/r/f"})"},
      {{reportKind::deleted, &odd, nullptr, "/r/\xff"},
       "D ? - \"/r/\\xff\"\n",
       R"({"change":"deleted","t":"weird","p":"/r/�","pb":"L3Iv/w=="})"},
      {{reportKind::modified, &b, &e, "/r/f", differingFields(b, e)},
       "M f s,h /r/f\n",
       R"({"change":"modified","t":"f","p":"/r/f","begin":{"s":1,"h":")" + std::string(64, 'a') +
           R"("},"end":{"s":3,"h":")" + std::string(64, 'b') + R"("}})"},
      {{reportKind::properties, &b, &p, "/r/f", differingFields(b, p)},
       "P f u /r/f\n",
       R"({"change":"properties","t":"f","p":"/r/f","begin":{"u":0},"end":{"u":7}})"},
  };
  for (const auto& [c, text, json] : cases) {
    std::string t, j;
    appendChangeLine(t, reportFormat::text, c);
    appendChangeLine(j, reportFormat::json, c);
    EXPECT_EQ(t, text);
    EXPECT_EQ(j, json + "\n");
  }
}

// The reasons of the newer keys: what was gained or lost, as tokens without
// blanks or commas, so that a line still splits at its first three blanks.
TEST(ChangeLine, ReasonsOfTheNewerKeys) {
  manifestEntry b = testutil::entry("/r/x", "f", 1, 2.5);
  b.Mode = "100755";
  b.Strict = true;
  b.Ctim = 2.5;
  auto with = [&b](auto f) {
    manifestEntry e = b;
    f(e);
    return e;
  };
  const std::string cap = "security.capability=";
  const std::string acl = "system.posix_acl_access=u::rw-,";
  const struct {
    const char* name;
    manifestEntry b, e;
    std::string text;
  } cases[] = {
      {"set-uid gained", b, with([](auto& e) { e.SetId = "4000"; }), "P f ms+4000 /r/x\n"},
      {"set-gid for sticky", with([](auto& e) { e.SetId = "1000"; }),
       with([](auto& e) { e.SetId = "2000"; }), "P f ms+2000,ms-1000 /r/x\n"},
      {"odd set-id text", b, with([](auto& e) { e.SetId = "4 00"; }), "P f ms /r/x\n"},
      {"device renumbered", with([](auto& e) { e.Rdev = "c1:3"; }),
       with([](auto& e) { e.Rdev = "c1:1"; }), "P f rd /r/x\n"},
      {"capability gained", b, with([&](auto& e) {
         e.Ctim = 3;
         e.Xattrs = cap + "cap_dac_override,cap_setuid=ep";
       }),
       "M f c,cap+cap_dac_override,cap+cap_setuid /r/x\n"},
      {"capability flags only", with([&](auto& e) { e.Xattrs = cap + "cap_setuid=p"; }),
       with([&](auto& e) { e.Xattrs = cap + "cap_setuid=ep"; }), "M f cap~ /r/x\n"},
      {"capability swapped, mixed clauses",
       with([&](auto& e) { e.Xattrs = cap + "cap_chown=ep cap_kill+i"; }),
       with([&](auto& e) { e.Xattrs = cap + "cap_chown=ep cap_sys_admin+i"; }),
       "M f cap+cap_sys_admin,cap-cap_kill /r/x\n"},
      {"ACL entry gained", with([&](auto& e) { e.Xattrs = acl + "g::r--,o::---"; }),
       with([&](auto& e) { e.Xattrs = acl + "u:1000:r--,g::r--,m::r--,o::---"; }),
       "M f acl+m::r--,acl+u:1000:r-- /r/x\n"},
      {"ACL set, base entries left to mode", b,
       with([&](auto& e) { e.Xattrs = acl + "u:0:rwx,g::r--,m::rwx,o::---"; }),
       "M f acl+m::rwx,acl+u:0:rwx /r/x\n"},
      {"a label and a digest", with([](auto& e) {
         e.Xattrs = "security.selinux=a_t\nsystem.posix_acl_default=sha256:" + std::string(64, '1');
       }),
       with([](auto& e) {
         e.Xattrs = "security.ima=0x01\nsystem.posix_acl_default=sha256:" + std::string(64, '2');
       }),
       "M f xa+security.ima,xa-security.selinux,dacl~ /r/x\n"},
      {"blanks and commas in a hostile text",
       with([](auto& e) { e.Xattrs = "security.capability=cap_a b,c=ep"; }),
       with([](auto& e) { e.Xattrs = "security.x y=1"; }), "M f cap-b,cap-c,cap-cap_a,xa /r/x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t;
    appendChangeLine(t, reportFormat::text,
                     {c.e.Ctim != c.b.Ctim || c.e.Xattrs != c.b.Xattrs ? reportKind::modified
                                                                       : reportKind::properties,
                      &c.b, &c.e, "/r/x", differingFields(c.b, c.e)});
    EXPECT_EQ(t, c.text);
  }
}

TEST(DirTally, ChargesEachChangeToItsDirectory) {
  manifestEntry f = testutil::entry("", "f", 10);
  manifestEntry d = testutil::entry("", "d", 4096);
  struct step {
    reportKind kind;
    const manifestEntry* r;
    std::string raw;
  };
  const step steps[] = {
      {reportKind::added, &f, "/"},  // the root's own record
      {reportKind::added, &f, "/top"},
      {reportKind::added, &d, "/etc"},  // a directory counts, without bytes
      {reportKind::modified, &f, "/etc/a/b/c"},
      {reportKind::deleted, &f, "/etc/x"},
      {reportKind::properties, &f, "/etc/y"},  // not in the table
      {reportKind::added, &f, "/etc/a\xff/z"},
      {reportKind::added, &f, "elsewhere/q"},  // outside the root: its directory
  };
  const std::tuple<uint32_t, std::string> cases[] = {
      {0,
       "added  bytes  modified  bytes  deleted  bytes  directory\n"
       "    4     30         1     10        1     10  /\n"
       "    1     10         0      0        0      0  elsewhere\n"},
      {1,
       "added  bytes  modified  bytes  deleted  bytes  directory\n"
       "    1     10         1     10        1     10  /etc\n"
       "    3     20         0      0        0      0  /\n"
       "    1     10         0      0        0      0  elsewhere\n"},
      // Ties in bytes and entries go in walk order.
      {2,
       "added  bytes  modified  bytes  deleted  bytes  directory\n"
       "    3     20         0      0        0      0  /\n"
       "    0      0         0      0        1     10  /etc\n"
       "    0      0         1     10        0      0  /etc/a\n"
       "    1     10         0      0        0      0  \"/etc/a\\xff\"\n"
       "    1     10         0      0        0      0  elsewhere\n"},
  };
  for (const auto& [depth, want] : cases) {
    dirTally t(depth);
    t.root("/");
    for (const step& s : steps) {
      change c{s.kind, s.r, s.r, s.raw};
      if (s.kind == reportKind::added) c.begin = nullptr;
      if (s.kind == reportKind::deleted) c.end = nullptr;
      ASSERT_TRUE(t.take(c));
    }
    EXPECT_EQ(t.table(reportFormat::text), want) << depth;
  }
}

}  // namespace
}  // namespace vk
