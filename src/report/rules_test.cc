/*
 * Tests the rules from text to verdict: parsing and its error messages, the reason keys, reading
 * files from disk, and the judging of single changes and renames. Most tests are tables whose rows
 * run independently against a rule set. Verdicts are compared as "VERDICT@FILE:LINE" text, so a
 * row fixes not only the outcome but also which rule decided it; inserting a line into a rules
 * text therefore shifts the expected numbers after it.
 */
#include "report/rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testing/temp_dir.h"

namespace vk {
namespace {

using testutil::writeFile;

// Seven lines give five rules: the comment and the blank line make none, and the last line counts
// without a line feed.
TEST(Rules, ParsesLinesOptionsAndEscapes) {
  ruleSet rs;
  const std::string text =
      "# dpkg's state\r\n"
      "\r\n"
      "allow /var/lib/dpkg/\r\n"
      "  ignore\t/var/cache/man/**   kinds=A,M\n"
      "deny ** keys=ms,cap kinds=AMP\n"
      "allow /srv/a\\ b\\ \\#c\n"
      "allow \\!bang";  // no line feed at the end
  ASSERT_TRUE(rs.parse("site.rules", text));
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_EQ(rs.origin(0), "site.rules:3");
  EXPECT_EQ(rs.at(0).what, verdict::allow);
  EXPECT_EQ(rs.at(0).kinds, 0u);
  EXPECT_EQ(rs.at(1).what, verdict::ignore);
  EXPECT_EQ(rs.origin(1), "site.rules:4");
  // Leading blanks, a tab and a run of spaces all separate fields, and the options start at the
  // third field.
  EXPECT_EQ(rs.at(1).kinds, changeKindBit(reportKind::added) | changeKindBit(reportKind::modified));
  EXPECT_EQ(rs.at(2).keys, reasonKeyBit("ms") | reasonKeyBit("cap"));
  // "AMP" without commas sets the same three bits as "A,M,P", and the options may come in either
  // order.
  EXPECT_EQ(rs.at(2).kinds, changeKindBit(reportKind::added) | changeKindBit(reportKind::modified) |
                                changeKindBit(reportKind::properties));
  EXPECT_TRUE(rs.at(3).pattern.matches("srv/a b #c", false));
  ASSERT_TRUE(rs.parse("more.rules", "allow x\n"));
  // Indices run on across files while line numbers start again: after five rules, index 5 is the
  // first rule of the second file.
  EXPECT_EQ(rs.origin(5), "more.rules:1");
  EXPECT_EQ(rs.files().size(), 2u);
}

// Pins the key names and their order, so a new, renamed or moved row of the schema shows up here.
TEST(Rules, KeysComeFromTheSchemaAndTheXattrParts) {
  for (const char* k : {"t", "s", "m", "mode", "u", "g", "lt", "h", "ms", "rd", "he", "i", "dv",
                        "bt", "c", "xa", "nl", "fl", "rh", "rx", "cap", "acl", "dacl"}) {
    EXPECT_NE(reasonKeyBit(k), 0u) << k;
  }
  // The path's keys are refused as reasons, and a key must match whole, so "ms+4000" is not taken
  // for "ms".
  EXPECT_EQ(reasonKeyBit("p"), 0u);
  EXPECT_EQ(reasonKeyBit("pb"), 0u);
  EXPECT_EQ(reasonKeyBit("ms+4000"), 0u);
  EXPECT_EQ(reasonKeyNames(), "t,s,m,mode,u,g,lt,h,ms,rd,he,i,dv,bt,c,xa,nl,fl,rh,rx,cap,acl,dacl");

  manifestEntry e;
  e.Path = "/r/x";
  e.Type = "f";
  e.Size = 3;
  e.SetId = "4000";
  e.Xattrs = "security.capability=cap_setuid=ep\nuser.x=1";
  reasonKeys k = carriedKeys(e);
  // "u" and "g" count although the entry sets neither. The attribute "user.x" adds no part bit,
  // only the capability does.
  EXPECT_EQ(k, reasonKeyBit("t") | reasonKeyBit("s") | reasonKeyBit("u") | reasonKeyBit("g") |
                   reasonKeyBit("ms") | reasonKeyBit("xa") | reasonKeyBit("cap"));
  e.Strict = true;
  // A strict record carries these two keys even though the entry leaves both fields unset. The
  // mask keeps the check independent of whatever else becomes present.
  EXPECT_EQ(carriedKeys(e) & (reasonKeyBit("i") | reasonKeyBit("dv")),
            reasonKeyBit("i") | reasonKeyBit("dv"));
}

TEST(Rules, ChangedXattrPartsByValue) {
  const reasonKeys cap = reasonKeyBit("cap"), acl = reasonKeyBit("acl"),
                   dacl = reasonKeyBit("dacl");
  // `want` holds part bits only: a change in "xa" that touches no part gives 0, since the bit of
  // "xa" itself is not this function's to set.
  struct row {
    const char *begin, *end;
    reasonKeys want;
  } rows[] = {
      {"", "", 0},
      {"user.x=1", "user.x=2", 0},  // another attribute: "xa" alone
      {"", "security.capability=cap_setuid=ep", cap},
      {"security.capability=cap_setuid=ep", "", cap},
      {"security.capability=cap_setuid=ep", "security.capability=cap_setuid=ep", 0},
      {"security.capability=cap_setuid=ep", "security.capability=cap_net_raw=ep", cap},
      {"system.posix_acl_access=u::rw-,u:1000:r--\nsystem.posix_acl_default=u::rwx",
       "system.posix_acl_access=u::rw-\nsystem.posix_acl_default=u::rwx", acl},
      {"system.posix_acl_default=u::rwx", "security.capability=x\nuser.y=2", cap | dacl},
      // A name is the text before the first "=": a value holding the name
      // of another part does not count as that part.
      {"user.a=security.capability=1", "user.a=security.capability=2", 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(changedXattrParts(r.begin, r.end), r.want) << r.begin << " | " << r.end;
  }
}

TEST(Rules, BadRulesAreErrorsNamingFileAndLine) {
  // `text` is a std::string so that a row can hold a NUL byte, with its length given explicitly.
  // `message` is compared as a prefix, which lets some rows leave out the long list of keys.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"allow a\npermit b\n", "r.rules:2: unknown verdict \"permit\" (ignore, allow or deny)"},
      {"Allow a\n", "r.rules:1: unknown verdict \"Allow\" (ignore, allow or deny)"},
      {"allow\n", "r.rules:1: a rule needs a pattern after its verdict"},
      {"deny a[b\n", "r.rules:1: malformed pattern a[b: an unclosed ["},
      {"deny a//b\n", "r.rules:1: malformed pattern a//b: an empty component"},
      {"deny a\\\n", "r.rules:1: malformed pattern a\\: a trailing \\"},
      {"deny !a\n",
       "r.rules:1: a rule's pattern cannot be negated (write \\! for a name that begins with !)"},
      {"deny a kinds=AX\n", "r.rules:1: unknown kind \"X\" in kinds=AX (A, D, M, P, R)"},
      {"deny a kinds=a\n", "r.rules:1: unknown kind \"a\" in kinds=a (A, D, M, P, R)"},
      {"deny a kinds=\n", "r.rules:1: kinds= without a kind"},
      {"deny a kinds=A,\n", "r.rules:1: an empty kind in kinds=A,"},
      {"deny a kinds=A kinds=D\n", "r.rules:1: kinds= given twice"},
      {"deny a keys=ms,setuid\n",
       "r.rules:1: unknown key \"setuid\" in keys=ms,setuid "
       "(t,s,m,mode,u,g,lt,h,ms,rd,he,i,dv,bt,c,xa,nl,fl,rh,rx,cap,acl,dacl)"},
      {"deny a keys=p\n", "r.rules:1: unknown key \"p\""},
      {"deny a keys=\n", "r.rules:1: unknown key \"\""},
      {"deny a keys=ms keys=u\n", "r.rules:1: keys= given twice"},
      {"deny a # why\n", "r.rules:1: unknown option \"#\" (kinds= or keys=)"},
      {"deny a b\n", "r.rules:1: unknown option \"b\" (kinds= or keys=)"},
      {std::string("\n\ndeny a\0b\n", 10), "r.rules:3: a NUL byte"},
      {"# x\ndeny " + std::string(4092, 'a') + "\n", "r.rules:2: a line longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    ruleSet rs;
    // One good rule goes in first, so the size check below tells "nothing added" from "everything
    // dropped". The row with "permit" also has a valid line before the bad one, and that line must
    // not stay either.
    ASSERT_TRUE(rs.parse("ok.rules", "allow z\n"));
    auto s = rs.parse("r.rules", c.text);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
    EXPECT_EQ(rs.size(), 1u);  // nothing of the bad file is kept
  }
  // The longest line there may be, CR LF and all.
  ruleSet rs;
  // "deny " and 4091 letters make exactly 4096 bytes once the CR is gone. The failing row above
  // has 4092 letters, which makes 4097.
  EXPECT_TRUE(rs.parse("r.rules", "deny " + std::string(4091, 'a') + "\r\n"));
}

class RulesFile : public testutil::tempDirTest {};

// An Env whose reads fail.
struct failingReads : Env {
  // Only the read is replaced, so opening and stat work on the real file and the error arises
  // inside the read loop, after the checks of type and size.
  Result<size_t> read(int, void*, size_t, std::string_view path) override {
    return failSys("read", path, EIO);
  }
};

// The same rule set goes through every failure, so the last check, size 1, covers them all: only
// the rule of the good file is there.
TEST_F(RulesFile, FilesThatCannotBeRulesAreErrors) {
  Env env;
  ruleSet rs;
  const std::string good = dir_ + "/good.rules";
  writeFile(good, "allow a\n");
  ASSERT_TRUE(rs.readFile(&env, good));
  // The path given to readFile becomes the file name in origins and error messages.
  EXPECT_EQ(rs.origin(0), good + ":1");

  auto s = rs.readFile(&env, dir_ + "/none.rules");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + dir_ + "/none.rules: no such file or directory");
  // A directory can be opened for reading, so it is the type check that refuses it, not the open.
  s = rs.readFile(&env, dir_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), dir_ + ": not a regular file");
  const std::string fifo = dir_ + "/fifo";
  // Nothing ever opens the other end. An open or a read that waited for a writer would hang the
  // test here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  s = rs.readFile(&env, fifo);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fifo + ": not a regular file");
  const std::string big = dir_ + "/big.rules";
  writeFile(big, "");
  // Extends the empty file to 16777217 bytes, one over the limit, without writing them. The size
  // from stat is enough for the refusal.
  ASSERT_EQ(::truncate(big.c_str(), (16 << 20) + 1), 0);
  s = rs.readFile(&env, big);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), big + ": larger than 16 MiB");
  failingReads bad;
  s = rs.readFile(&bad, good);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read " + good + ": input/output error");
  const std::string nul = dir_ + "/nul.rules";
  // The length of 17 keeps the NUL and the line feed after it; without it the string would end at
  // the NUL.
  writeFile(nul, std::string("allow a\nallow b\0\n", 17));
  s = rs.readFile(&env, nul);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), nul + ":2: a NUL byte");
  EXPECT_EQ(rs.size(), 1u);
}

// ---- The verdict ----

changeFacts facts(std::string_view path, reportKind k, reasonKeys keys = 0, bool dir = false) {
  // changeFacts only views its path, so the argument must outlive the result; the callers here
  // pass string literals.
  changeFacts c;
  c.path = path;
  c.kind = k;
  c.keys = keys;
  c.isDir = dir;
  return c;
}

// Each line of the first text is a rule, so line N is rule index N - 1.
TEST(Verdict, Table) {
  ruleSet rs;
  ASSERT_TRUE(rs.parse("fleet.rules",
                       "allow /var/lib/dpkg/\n"              // 1
                       "ignore /var/cache/**\n"              // 2
                       "allow /var/cache/man/index.db\n"     // 3
                       "allow /usr/**\n"                     // 4
                       "deny /usr/bin/* kinds=D\n"           // 5
                       "allow /etc/ld.so.cache kinds=M\n"    // 6
                       "deny /etc/cron.d/\n"                 // 7
                       "allow /etc/cron.d/ok\n"              // 8
                       "allow /srv/app/** kinds=R\n"         // 9
                       "ignore *.swp\n"                      // 10
                       "allow /opt/x/ keys=mode,u\n"         // 11
                       "deny /home/** keys=xa\n"             // 12
                       "allow /home/**\n"));                 // 13
  ASSERT_TRUE(rs.parse("site.rules", "deny ** keys=ms\n"));  // site.rules:1
  using K = reportKind;
  const reasonKeys ms = reasonKeyBit("ms"), s = reasonKeyBit("s"), m = reasonKeyBit("m"),
                   mode = reasonKeyBit("mode"), cap = reasonKeyBit("cap");
  const struct {
    changeFacts c;
    const char* want;
  } cases[] = {
      // each verdict; a directory rule covers what lies below it
      {facts("var/lib/dpkg/status", K::modified, s | m), "allow@fleet.rules:1"},
      {facts("var/lib/dpkg", K::modified, m, true), "allow@fleet.rules:1"},
      {facts("var/cache/apt/pkgcache.bin", K::added, s), "ignore@fleet.rules:2"},
      {facts("etc/cron.d/evil", K::added, s), "deny@fleet.rules:7"},
      // the last match decides among allow and ignore
      {facts("var/cache/man/index.db", K::modified, s), "allow@fleet.rules:3"},
      {facts("a/b/.x.swp", K::added), "ignore@fleet.rules:10"},
      // a matching deny wins over every allow, wherever it stands
      {facts("etc/cron.d/ok", K::added, s), "deny@fleet.rules:7"},
      {facts("usr/bin/passwd", K::added, ms | s), "deny@site.rules:1"},
      {facts("usr/bin/passwd", K::properties, ms), "deny@site.rules:1"},
      {facts("var/lib/dpkg/x", K::modified, ms), "deny@site.rules:1"},
      {facts("usr/bin/ls", K::modified, s | m), "allow@fleet.rules:4"},
      // kinds
      {facts("usr/bin/ls", K::deleted), "deny@fleet.rules:5"},
      {facts("usr/lib/x.so", K::deleted), "allow@fleet.rules:4"},
      {facts("etc/ld.so.cache", K::modified, s), "allow@fleet.rules:6"},
      {facts("etc/ld.so.cache", K::deleted), "deny@default"},
      // keys: one of the rule's keys among the change's; "xa" takes its parts
      {facts("opt/x/y", K::properties, mode), "allow@fleet.rules:11"},
      {facts("opt/x/y", K::modified, s), "deny@default"},
      {facts("home/u/f", K::modified, cap), "deny@fleet.rules:12"},
      {facts("home/u/f", K::modified, s), "allow@fleet.rules:13"},
      // nothing matches: a violation
      {facts("etc/passwd", K::modified, s), "deny@default"},
      {facts("", K::modified, m, true), "deny@default"},
  };
  const verdictSettings strict;
  for (const auto& c : cases) {
    judgement j = judge(rs, strict, c.c);
    EXPECT_EQ(verdictField(rs, j), c.want) << c.c.path;
    // The expected text is enough to tell a violation, since each verdict field begins with the
    // name of its verdict.
    EXPECT_EQ(j.violation(), std::string_view(c.want).starts_with("deny")) << c.c.path;
  }
  // --default allow: what no rule matches is allowed; denies stay denies
  verdictSettings lenient;
  lenient.defaultAllow = true;
  // The same change was "deny@default" in the table; only the setting differs.
  EXPECT_EQ(verdictField(rs, judge(rs, lenient, facts("etc/passwd", K::modified, s))),
            "allow@default");
  EXPECT_EQ(verdictField(rs, judge(rs, lenient, facts("etc/cron.d/x", K::added))),
            "deny@fleet.rules:7");
  // a path the scan did not reach is a violation whatever the rules say
  changeFacts unreached = facts("var/lib/dpkg/status", K::deleted);
  unreached.notReached = true;
  EXPECT_EQ(verdictField(rs, judge(rs, lenient, unreached)), "deny@not-reached");
  EXPECT_EQ(ruleField(rs, judge(rs, lenient, unreached)), "not-reached");
  EXPECT_EQ(ruleField(rs, judge(rs, strict, facts("var/lib/dpkg/x", K::added))), "fleet.rules:1");
}

TEST(Verdict, RenamesAreADeletionAndAnAddition) {
  ruleSet rs;
  ASSERT_TRUE(rs.parse("r.rules",
                       "allow /srv/app/** kinds=R\n"  // 1
                       "ignore /tmp/**\n"             // 2
                       "allow /data/**\n"             // 3
                       "deny ** keys=ms\n"));         // 4
  const verdictSettings v;
  using K = reportKind;
  const reasonKeys ms = reasonKeyBit("ms");
  const struct {
    changeFacts del, add;
    const char* want;
  } cases[] = {
      // kinds=R matches both halves
      {facts("srv/app/a", K::deleted), facts("srv/app/b", K::added), "allow@r.rules:1"},
      // out of the allowed tree: the addition is not covered
      {facts("srv/app/a", K::deleted), facts("etc/a", K::added), "deny@default"},
      // into it from outside: the deletion is not covered
      {facts("etc/a", K::deleted), facts("srv/app/a", K::added), "deny@default"},
      // allow beats ignore; the stricter half wins
      {facts("tmp/x", K::deleted), facts("data/x", K::added), "allow@r.rules:3"},
      {facts("data/x", K::deleted), facts("tmp/x", K::added), "allow@r.rules:3"},
      {facts("tmp/x", K::deleted), facts("tmp/y", K::added), "ignore@r.rules:2"},
      // a set-uid file moved into an allowed place
      {facts("data/a", K::deleted), facts("data/b", K::added, ms), "deny@r.rules:4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdictField(rs, judgeRename(rs, v, c.del, c.add)), c.want)
        << c.del.path << " -> " << c.add.path;
  }
}

}  // namespace
}  // namespace vk
