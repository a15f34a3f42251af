/*
 * Checks the exact bytes that the change report prints: shown paths, one-line changes as text and
 * as JSON, ISO times, per-directory tallies and the bytes a change wrote. Most tests are tables. A
 * row builds manifest records and alters a field or two, differingFields compares the pair, and a
 * reportChange carries the result to the function that renders it. The reportChange points at its
 * records and at its runStop, so these are kept in locals or table rows that outlive it. The
 * rendering functions append, which is why a fresh string is used for each case.
 */
#include "report/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <tuple>

#include "report/dir_table.h"
#include "testing/entries.h"

namespace vk {
namespace {

// The key the tallies hash directory names under; the table does not depend on it.
constexpr sipKey kTallyKey = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// A path is printed bare unless it is empty, begins with a quote or holds something that needs an
// escape. An output that begins with a quote is therefore the quoted form, and a reader can tell
// the two apart. A quote or backslash further inside a bare path stays as it is, and so does a
// printable non-ASCII letter, while a byte that is not valid UTF-8 turns into \xff style.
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

// Characters that show as nothing put a path in its quoted form, escaped;
// their neighbours in the tables are shown.
TEST(ShownPath, InvisibleCharactersAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"z\xe1\x85\x9fz", "\"z\\u115fz\""},          // U+115F HANGUL CHOSEONG FILLER
      {"z\xe1\x85\xa0z", "\"z\\u1160z\""},          // U+1160
      {"z\xe3\x85\xa4z", "\"z\\u3164z\""},          // U+3164 HANGUL FILLER
      {"z\xef\xbe\xa0z", "\"z\\uffa0z\""},          // U+FFA0 HALFWIDTH HANGUL FILLER
      {"z\xcd\x8fz", "\"z\\u034fz\""},              // U+034F COMBINING GRAPHEME JOINER
      {"z\xe1\xa0\x8fz", "\"z\\u180fz\""},          // U+180F, new in Unicode 14
      {"z\xef\xb8\x8fz", "\"z\\ufe0fz\""},          // U+FE0F VARIATION SELECTOR-16
      {"z\xf3\xa0\x84\x80z", "\"z\\U000e0100z\""},  // U+E0100 VARIATION SELECTOR-17
      {"z\xf3\xa0\xbf\xbfz", "\"z\\U000e0fffz\""},  // U+E0FFF, the last
      {"z\xe1\x84\x80z", "z\xe1\x84\x80z"},         // U+1100, a Hangul letter
      {"z\xe1\x85\xa1z", "z\xe1\x85\xa1z"},         // U+1161, a Hangul vowel
      {"z\xe3\x85\xa3z", "z\xe3\x85\xa3z"},         // U+3163
      {"z\xef\xbe\xa1z", "z\xef\xbe\xa1z"},         // U+FFA1
      {"z\xcd\x8ez", "z\xcd\x8ez"},                 // U+034E, a combining mark
  };
  for (const auto& [raw, want] : cases) {
    std::string out;
    appendShownPath(out, raw);
    EXPECT_EQ(out, want);
  }
  // The table's edges.
  for (char32_t c : {0x00ADu, 0x115Fu, 0x1160u, 0x3164u, 0xFFA0u, 0x2060u, 0x206Fu, 0xFFF8u,
                     0x1BCA3u, 0x1D173u, 0xE0000u, 0xE0FFFu}) {
    // The cast lets the failure message print a number, since C++20 deletes the stream operator of
    // a char stream for char32_t.
    EXPECT_TRUE(invisibleChar(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Values just outside the ranges above. U+115F and U+1160 are invisible while U+115E and U+1161
  // are shown, U+3164 stands alone between two shown characters, and U+FFF8 is in while U+FFF9 is
  // out. The ordinary blank U+0020 counts as shown, so a path with a blank in it stays bare.
  for (char32_t c : {0x00ACu, 0x115Eu, 0x1161u, 0x3163u, 0x3165u, 0xFF9Fu, 0xFFA1u, 0xFFF9u,
                     0x1D17Bu, 0xE1000u, 0x20u, 0x41u}) {
    EXPECT_FALSE(invisibleChar(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

// A text line is the kind's letter, the type, the reasons or a dash, and then the path; a rename
// gives its old and new path with an arrow between. A type that is not known, such as "weird",
// shows as a question mark in text but is kept word for word in JSON.
TEST(ChangeLine, EveryKindInBothForms) {
  manifestEntry b = testutil::entry("/r/f", "f", 1, 2.5, "", std::string(64, 'a'));
  b.Mode = "100644";
  manifestEntry e = b;
  e.Size = 3;
  e.Hash = std::string(64, 'b');
  manifestEntry p = b;
  p.UID = 7;
  // A path that is not valid UTF-8 has three spellings: the raw bytes, a text with U+FFFD for the
  // bad byte, and base64. The text line escapes the raw bytes. JSON puts the replacement text in
  // "p" and the base64 in "pb", because the replacement alone would not tell two such paths apart.
  manifestEntry odd = testutil::entry("/r/\xEF\xBF\xBD", "weird");
  odd.PathB64 = "L3Iv/w==";
  runStop endStop;
  endStop.run = "end";
  endStop.empty = false;
  endStop.raw = "/r/\xff";
  endStop.path = "/r/\xEF\xBF\xBD";
  endStop.pathB64 = "L3Iv/w==";
  runStop beginStop;
  beginStop.run = "begin";
  // When the end run stopped, the path is known from the begin record alone, and the other way
  // round, so the side of the stopped run is null. JSON adds "after" only when that run has a last
  // path: endStop has one, beginStop is still marked empty.
  reportChange endN{reportKind::notReached, &b, nullptr, "/r/f"};
  endN.stop = &endStop;
  reportChange beginN{reportKind::notReached, nullptr, &e, "/r/f"};
  beginN.stop = &beginStop;
  // A rename proven (the same content, moved) and one paired by likeness.
  manifestEntry moved = b, edited = e;
  moved.Path = edited.Path = "/r/g";
  // The proven rename carries no differing fields and no similarity, so its reasons collapse to a
  // dash. The one paired by likeness carries both, and the similarity is printed after the field
  // reasons.
  reportChange proven{reportKind::renamed, &b, &moved, "/r/g", 0, "/r/f"};
  reportChange alike{reportKind::renamed, &b, &edited, "/r/g", differingFields(b, e), "/r/f"};
  alike.similarity = 87;
  // In text a digest is cut to its first 12 characters, in JSON all 64 are kept. The "begin" and
  // "end" objects hold only the keys that differ, so the mode, equal on both sides, does not
  // appear in them.
  const std::tuple<reportChange, std::string, std::string> cases[] = {
      {{reportKind::added, nullptr, &e, "/r/f"},
       "A f - /r/f\n",
       R"({"change":"added","t":"f","p":"/r/f"})"},
      {{reportKind::deleted, &odd, nullptr, "/r/\xff"},
       "D ? - \"/r/\\xff\"\n",
       R"({"change":"deleted","t":"weird","p":"/r/�","pb":"L3Iv/w=="})"},
      {{reportKind::modified, &b, &e, "/r/f", differingFields(b, e)},
       "M f s=1>3,h=aaaaaaaaaaaa>bbbbbbbbbbbb /r/f\n",
       R"({"change":"modified","t":"f","p":"/r/f","begin":{"s":1,"h":")" + std::string(64, 'a') +
           R"("},"end":{"s":3,"h":")" + std::string(64, 'b') + R"("}})"},
      {{reportKind::properties, &b, &p, "/r/f", differingFields(b, p)},
       "P f u=0>7 /r/f\n",
       R"({"change":"properties","t":"f","p":"/r/f","begin":{"u":0},"end":{"u":7}})"},
      {endN, "N f stopped=end /r/f\n",
       R"({"change":"not_reached","t":"f","p":"/r/f","stopped":"end","after":"/r/�",)"
       R"("afterb":"L3Iv/w=="})"},
      {beginN, "N f stopped=begin /r/f\n",
       R"({"change":"not_reached","t":"f","p":"/r/f","stopped":"begin"})"},
      {proven, "R f - /r/f -> /r/g\n", R"({"change":"renamed","t":"f","p":"/r/g","op":"/r/f"})"},
      {alike, "R f s=1>3,h=aaaaaaaaaaaa>bbbbbbbbbbbb,similarity=87 /r/f -> /r/g\n",
       R"({"change":"renamed","t":"f","p":"/r/g","op":"/r/f","similarity":87,"begin":{"s":1,"h":")" +
           std::string(64, 'a') + R"("},"end":{"s":3,"h":")" + std::string(64, 'b') + R"("}})"},
  };
  for (const auto& [c, text, json] : cases) {
    // appendJsonMembers writes members without the braces around them, so the test supplies both
    // braces itself.
    std::string t, j = "{";
    appendChangeLine(t, reportFormat::text, c);
    appendJsonMembers(j, c);
    EXPECT_EQ(t, text);
    EXPECT_EQ(j + "}", json);
  }
}

// The reasons of the newer keys: what was gained or lost, as tokens without
// blanks or commas, so that a line still splits at its first three blanks.
// The sentence that says where a run stopped, in the note, the header, the
// table and the page.
TEST(StopSentence, AfterItsLastPathOrBeforeAny) {
  // A runStop is empty until it is given a last path, and the sentence then says that the run
  // stopped before its first one.
  runStop s;
  s.run = "end";
  s.notReached = 12;
  EXPECT_EQ(stopSentence(s),
            "the end run stopped early before its first path: 12 paths not reached");
  // With a last path the sentence quotes it by the same rules as a change line: the ESC byte
  // forces the quoted form, in which the blank stays a blank.
  s.empty = false;
  s.raw = "/r/a b\x1b";
  EXPECT_EQ(stopSentence(s),
            "the end run stopped early after \"/r/a b\\x1b\": 12 paths past it not reached");
  // Being past means coming strictly later than the last path in walk order. What lies below the
  // last path is past it and so is a later sibling; the path itself and its parent are not.
  EXPECT_TRUE(s.past("/r/a b\x1b/c"));
  EXPECT_TRUE(s.past("/r/b"));
  EXPECT_FALSE(s.past("/r/a b\x1b"));
  EXPECT_FALSE(s.past("/r/a"));
  // With no last path to compare against, the answer is false.
  EXPECT_FALSE(runStop{}.past("/r/b"));
}

// Where a field is a set, such as set-id bits, capabilities, ACL entries or attributes, the
// reasons name what was gained with + and what was lost with -, gains first. Going from "1000" to
// "2000" gives ms+2000,ms-1000. A text that is not a plain number of bits falls back to old>new:
// ms=>4%2000 is an empty old value, then 4, an escaped blank and 00.
TEST(ChangeLine, ReasonsOfTheNewerKeys) {
  manifestEntry b = testutil::entry("/r/x", "f", 1, 2.5);
  b.Mode = "100755";
  b.Strict = true;
  b.Ctim = 2.5;
  // Gives a copy of b with one change applied, so each row differs from the base record only where
  // it says so. The base is captured by reference and has to be filled in before the first call.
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
      {"odd set-id text", b, with([](auto& e) { e.SetId = "4 00"; }), "P f ms=>4%2000 /r/x\n"},
      {"device renumbered", with([](auto& e) { e.Rdev = "c1:3"; }),
       with([](auto& e) { e.Rdev = "c1:1"; }), "P f rd=c1:3>c1:1 /r/x\n"},
      {"capability gained", b, with([&](auto& e) {
         // Two fields change together here. The time's reason comes first, then one cap+ token for
         // each capability gained, without the flags after the equals sign. If only the flags
         // differ, as in the next row, there is no name to report and the token is cap~.
         e.Ctim = 3;
         e.Xattrs = cap + "cap_dac_override,cap_setuid=ep";
       }),
       "M f c=1970-01-01T00:00:02.5Z>1970-01-01T00:00:03Z,cap+cap_dac_override,cap+cap_setuid "
       "/r/x\n"},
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
         // Xattrs holds one name=value per line. An attribute gained is shown with its value, one
         // lost by its name alone, and a default ACL known only by digest can say no more than
         // that it changed, hence dacl~.
         e.Xattrs = "security.selinux=a_t\nsystem.posix_acl_default=sha256:" + std::string(64, '1');
       }),
       with([](auto& e) {
         e.Xattrs = "security.ima=0x01\nsystem.posix_acl_default=sha256:" + std::string(64, '2');
       }),
       "M f xa+security.ima=0x01,xa-security.selinux,dacl~ /r/x\n"},
      {"blanks and commas in a hostile text",
       with([](auto& e) { e.Xattrs = "security.capability=cap_a b,c=ep"; }),
       with([](auto& e) { e.Xattrs = "security.x y=1"; }),
       "M f cap-b,cap-c,cap-cap_a,xa+security.x%20y=1 /r/x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t;
    // The kind follows from the record pair: a different change time or attribute text makes the
    // row a modification (M), anything else a change of properties (P). The expected first letters
    // depend on this choice.
    appendChangeLine(t, reportFormat::text,
                     {c.e.Ctim != c.b.Ctim || c.e.Xattrs != c.b.Xattrs ? reportKind::modified
                                                                       : reportKind::properties,
                      &c.b, &c.e, "/r/x", differingFields(c.b, c.e)});
    EXPECT_EQ(t, c.text);
  }
}

// A changed field shows its old and new values, for every key of the
// schema but the path's.
TEST(ChangeLine, ReasonsShowOldAndNewOfEveryKey) {
  // The base record has a value for the change time, inode, device and link count, so the rows for
  // these keys show an old value and not an empty one. The birth time and the flags are left
  // unset, and their rows expect nothing before the > sign.
  manifestEntry b = testutil::entry("/r/x", "f", 1, 2.5);
  b.Mode = "100644";
  b.Strict = true;
  b.Ctim = 2.5;
  b.Ino = 5;
  b.Dev = 9;
  b.Links = 1;
  const std::string h1(64, '1'), h2(64, '2');
  auto with = [&b](auto f) {
    manifestEntry e = b;
    f(e);
    return e;
  };
  // Both sides of the link row are built this way, with the same type and size, so the target is
  // the only field that differs and "lt" is the only reason.
  auto link = [&with](const char* t) {
    return with([t](auto& e) {
      e.Type = "l";
      e.Size = 0;
      e.Link = t;
    });
  };
  // Some rows give more than one reason. Set-id 6000 is 4000 plus 2000 and yields a token for each
  // bit. Where hashing failed, the digest disappears as the failure count goes up, so h= ends at
  // the > sign and he=0>1 follows. An attribute present on both sides is written xa~ with both
  // values, a new one xa+.
  const struct {
    const char* key;
    manifestEntry b, e;
    std::string reasons;
  } cases[] = {
      {"t", with([](auto& e) { e.Type = "d"; }), with([](auto& e) { e.Type = "p"; }), "t=d>p"},
      {"s", b, with([](auto& e) { e.Size = 3; }), "s=1>3"},
      {"m", b, with([](auto& e) { e.Mtim = 1797522632.789045; }),
       "m=1970-01-01T00:00:02.5Z>2026-12-17T15:50:32.789045Z"},
      {"mode", b, with([](auto& e) { e.Mode = "100600"; }), "mode=100644>100600"},
      {"u", b, with([](auto& e) { e.UID = 7; }), "u=0>7"},
      {"g", b, with([](auto& e) { e.GID = -1; }), "g=0>-1"},
      {"lt", link("a"), link("../b"), "lt=a>../b"},
      {"h", with([&](auto& e) { e.Hash = h1; }), with([&](auto& e) { e.Hash = h2; }),
       "h=111111111111>222222222222"},
      {"ms", b, with([](auto& e) { e.SetId = "6000"; }), "ms+4000,ms+2000"},
      {"rd", with([](auto& e) { e.Rdev = "c1:3"; }), with([](auto& e) { e.Rdev = "b8:0"; }),
       "rd=c1:3>b8:0"},
      {"he", with([&](auto& e) { e.Hash = h1; }), with([](auto& e) { e.HashFailed = 1; }),
       "h=111111111111>,he=0>1"},
      {"i", b, with([](auto& e) { e.Ino = 6; }), "i=5>6"},
      {"dv", b, with([](auto& e) { e.Dev = 10; }), "dv=9>10"},
      {"bt", b, with([](auto& e) { e.Btim = -1.25; }), "bt=>1969-12-31T23:59:58.75Z"},
      {"c", b, with([](auto& e) { e.Ctim = 3; }), "c=1970-01-01T00:00:02.5Z>1970-01-01T00:00:03Z"},
      {"xa", with([](auto& e) { e.Xattrs = "user.k=a"; }),
       with([](auto& e) { e.Xattrs = "user.k=b\nuser.n=1"; }), "xa~user.k=a>b,xa+user.n=1"},
      {"nl", b, with([](auto& e) { e.Links = 2; }), "nl=1>2"},
      {"fl", b, with([](auto& e) { e.Flags = "ia"; }), "fl=>ia"},
      {"rh", with([&](auto& e) { e.RacyHash = h1; }), with([&](auto& e) { e.RacyHash = h2; }),
       "rh=111111111111>222222222222"},
      {"rx", b, with([](auto& e) { e.RacyOver = 1; }), "rx=0>1"},
  };
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    keys.insert(c.key);
    std::string r;
    // Calls the reasons function directly, so the result has no kind letter, type or path around
    // it.
    appendReasons(r, {reportKind::modified, &c.b, &c.e, "/r/x", differingFields(c.b, c.e)});
    EXPECT_EQ(r, c.reasons);
  }
  // This walks the schema itself and not the table above: a key added to kManifestFields without a
  // row here makes the test fail.
  for (const manifestField& f : kManifestFields) {
    // The path and what says what a record covers are never reasons.
    if (f.role != fieldRole::path && f.role != fieldRole::scope) {
      EXPECT_TRUE(keys.contains(f.key)) << f.key;
    }
  }
}

// Values the activity chose stay one blank-free token each: every byte
// outside printable ASCII, and the delimiters, escaped; a long value shown
// by its digest.
TEST(ChangeLine, HostileValuesAreEscapedAndCapped) {
  // Escaping is percent encoding with two upper-case hex digits, and the percent sign is escaped
  // too, so "%h" becomes "%25h" and the text can be decoded without doubt. A digest is introduced
  // by "%sha256:", which no escaped value can contain, since a percent sign there is followed by
  // hex digits. The cap is 128 bytes after escaping: 128 letters are printed in full, 129 become a
  // digest cut to 16 digits.
  manifestEntry b = testutil::entry("/r/x", "l");
  b.Link = "a";
  auto to = [&b](std::string t) {
    manifestEntry e = b;
    e.Link = std::move(t);
    return e;
  };
  const std::pair<manifestEntry, std::string> cases[] = {
      {to("\x1b[31m\n x"), "lt=a>%1B[31m%0A%20x"},
      {to("d,e=f>g%h"), "lt=a>d%2Ce%3Df%3Eg%25h"},
      {to("caf\xc3\xa9\xff"), "lt=a>caf%C3%A9%FF"},
      {to(std::string(128, 'a')), "lt=a>" + std::string(128, 'a')},
      {to(std::string(129, 'a')), "lt=a>%sha256:c12cb024a2e5551c"},
      // Escaped, 43 tabs take 129 bytes: over the cap as well.
      {to(std::string(43, '\t')), "lt=a>%sha256:ea9c5a5cd77789aa"},
  };
  for (const auto& [e, want] : cases) {
    std::string r;
    appendReasons(r, {reportKind::modified, &b, &e, "/r/x", differingFields(b, e)});
    EXPECT_EQ(r, want);
  }
  // Hostile attribute names and values, and a mode that is no mode.
  manifestEntry x = testutil::entry("/r/x", "f");
  x.Strict = true;
  x.Links = 1;  // the full strict set: every namespace compared
  manifestEntry y = x;
  // The escape rules apply to attribute names as well as to values. Characters such as ] and ; are
  // printable and no delimiters, so they stay.
  y.Xattrs = "user.a b=\x1b]0;t\x07\nsecurity.capability=cap_x\xff=ep";
  y.Mode = "10 644";
  std::string r;
  appendReasons(r, {reportKind::modified, &x, &y, "/r/x", differingFields(x, y)});
  // The order of reasons is fixed by what they are about and not by the record: the capability
  // comes before the other attribute although the text lists it second. The mode has nothing
  // before the > sign because x was built without one.
  EXPECT_EQ(r, "mode=>10%20644,cap+cap_x%FF,xa+user.a%20b=%1B]0;t%07");
}

// An added entry's reasons: what a reviewer looks for in its record.
TEST(ChangeLine, AddedEntryShowsWhatAReviewerLooksFor) {
  // Builds a record of size 1 with the given mode and then lets the row alter it; a row that needs
  // nothing more passes none.
  auto rec = [](const char* type, const char* mode, auto f) {
    manifestEntry e = testutil::entry("/r/n", type, 1, 2.5);
    e.Mode = mode;
    f(e);
    return e;
  };
  auto none = [](auto&) {};
  // There is no old side, so reasons carry one value and no > sign. A mode is shown when group or
  // others may write: 100664 has the write bit (2) in its group digit 6, 100644 does not. The bits
  // of a symbolic link are left out, and a security label alone gives a dash. A mode that cannot
  // be read as octal is printed escaped and not dropped.
  const struct {
    const char* name;
    manifestEntry e;
    std::string line;
  } cases[] = {
      {"plain", rec("f", "100644", none), "A f - /r/n\n"},
      {"group-writable", rec("f", "100664", none), "A f mode=100664 /r/n\n"},
      {"world-writable sticky directory", rec("d", "040777", [](auto& e) { e.SetId = "1000"; }),
       "A d mode=040777,ms+1000 /r/n\n"},
      {"set-uid and set-gid", rec("f", "100755", [](auto& e) { e.SetId = "6000"; }),
       "A f ms+4000,ms+2000 /r/n\n"},
      {"a link's bits", rec("l", "120777", none), "A l - /r/n\n"},
      {"device", rec("b", "000600", [](auto& e) { e.Rdev = "c1:3"; }), "A b rd=c1:3 /r/n\n"},
      {"writable device", rec("b", "000666", [](auto& e) { e.Rdev = "b8:0"; }),
       "A b mode=000666,rd=b8:0 /r/n\n"},
      {"capabilities and ACLs, not a label",
       rec("f", "100750",
           [](auto& e) {
             // Of the five ACL entries only the mask and the named user are reported. The entries
             // for owner, group and others with no name say what the mode already says.
             e.Xattrs =
                 "security.capability=cap_net_raw=ep\nsecurity.selinux=x_t\n"
                 "system.posix_acl_access=u::rw-,u:1000:r--,g::r--,m::r--,o::---";
           }),
       "A f cap+cap_net_raw,acl+m::r--,acl+u:1000:r-- /r/n\n"},
      {"a label alone", rec("f", "100644", [](auto& e) { e.Xattrs = "security.selinux=x_t"; }),
       "A f - /r/n\n"},
      {"odd texts", rec("f", "1006 4", [](auto& e) { e.SetId = "4 00"; }),
       "A f mode=1006%204,ms=4%2000 /r/n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t;
    appendChangeLine(t, reportFormat::text, {reportKind::added, nullptr, &c.e, "/r/n"});
    EXPECT_EQ(t, c.line);
  }
}

TEST(IsoTime, TheDigitsAsRecorded) {
  // The fraction has the shortest digits that give the same double back, so 1797522632.123456789
  // prints as .1234567. A negative time counts back from 1970: -1.25 is two seconds before plus
  // 0.75, hence 23:59:58.75. The year must have four digits, from 0000 to 9999, so 253402300799.5
  // still fits and 253402300800 is refused, as are NaN and infinity.
  const std::pair<double, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-0.0, "1970-01-01T00:00:00Z"},
      {1.5, "1970-01-01T00:00:01.5Z"},
      {1797522632.123456789, "2026-12-17T15:50:32.1234567Z"},  // the shortest digits
      {1797414102.9394286, "2026-12-16T09:41:42.9394286Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {5e-7, "1970-01-01T00:00:00.0000005Z"},
      {-1.25, "1969-12-31T23:59:58.75Z"},
      {-0.000001, "1969-12-31T23:59:59.999999Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799.5, "9999-12-31T23:59:59.5Z"},
      {253402300800, nullptr},
      {-62167219200.5, nullptr},
      {1e300, nullptr},
      {std::numeric_limits<double>::quiet_NaN(), nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
  };
  for (const auto& [v, want] : cases) {
    // Starting from "x" shows two things at once: a good time is appended after what is there, and
    // a refused one leaves the string as it was.
    std::string out = "x";
    EXPECT_EQ(appendIsoTime(out, v), want != nullptr) << v;
    EXPECT_EQ(out, std::string("x") + (want ? want : "")) << v;
  }
}

// The JSON line holds each side's whole record, with the ISO form beside
// each time; "begin" and "end" keep the differing keys alone.
TEST(ChangeLine, JsonHoldsBothRecordsAndIsoTimes) {
  manifestEntry b = testutil::entry("/r/f", "f", 1, 1797414102.9394286);
  b.Mode = "100644";
  manifestEntry e = b;
  // Such a time is a valid number but has no ISO form. JSON keeps the number and sets "m_iso" to
  // null, so a reader can tell a time that cannot be shown from one that was not recorded.
  e.Mtim = 1e300;
  e.SetId = "4000";
  std::string j;
  // In JSON format appendChangeLine writes a complete object with its braces and a line feed, and
  // adds the full records to the members that appendJsonMembers gives. An empty set-id is listed
  // as "" under "begin", because the key differs, but is left out of "begin_attrs".
  appendChangeLine(j, reportFormat::json,
                   {reportKind::modified, &b, &e, "/r/f", differingFields(b, e)});
  EXPECT_EQ(j, R"({"change":"modified","t":"f","p":"/r/f",)"
               R"("begin":{"m":1797414102.9394286,"ms":""},"end":{"m":1e+300,"ms":"4000"},)"
               R"("begin_attrs":{"t":"f","s":1,"m":1797414102.9394286,)"
               R"("m_iso":"2026-12-16T09:41:42.9394286Z","mode":"100644","u":0,"g":0},)"
               R"("end_attrs":{"t":"f","s":1,"m":1e+300,"m_iso":null,"mode":"100644","u":0,"g":0,)"
               R"("ms":"4000"}})"
               "\n");
  // An added entry has its end record, a deleted one its begin record.
  std::string a, d;
  appendChangeLine(a, reportFormat::json, {reportKind::added, nullptr, &e, "/r/f"});
  appendChangeLine(d, reportFormat::json, {reportKind::deleted, &b, nullptr, "/r/f"});
  EXPECT_NE(a.find(R"(,"end_attrs":{"t":"f")"), std::string::npos) << a;
  EXPECT_EQ(a.find("begin_attrs"), std::string::npos) << a;
  EXPECT_NE(d.find(R"(,"begin_attrs":{"t":"f")"), std::string::npos) << d;
  EXPECT_EQ(d.find("end_attrs"), std::string::npos) << d;
}

// Between full strict records, attributes of a namespace one run could not
// list ("xn") are neither a difference nor a token.
TEST(ChangeLine, AttributesOfANamespaceOneRunCouldNotList) {
  manifestEntry b = testutil::entry("/r/x", "f", 1, 2.5);
  b.Strict = true;
  b.Links = 1;
  b.Xattrs = "security.selinux=a_t\nuser.note=x";
  // Says that the begin run could not list the "trusted" namespace. The attribute trusted.t in the
  // other record may have been there all along, so it must not count as gained.
  b.XattrGaps = "trusted";
  manifestEntry e = b;
  e.XattrGaps.clear();
  e.Xattrs = "security.selinux=a_t\ntrusted.t=1\nuser.note=x";
  // Compared in both directions, since the gap may be on either side of a comparison.
  EXPECT_EQ(differingFields(b, e), 0u);
  EXPECT_EQ(differingFields(e, b), 0u);
  // A namespace that both runs could list is still compared: the changed user.note is reported
  // while trusted.t stays out of the line.
  e.Xattrs = "security.selinux=a_t\ntrusted.t=1\nuser.note=y";
  for (const auto& [x, y, text] : {std::tuple{&b, &e, "M f xa~user.note=x>y /r/x\n"},
                                   std::tuple{&e, &b, "M f xa~user.note=y>x /r/x\n"}}) {
    std::string t;
    appendChangeLine(t, reportFormat::text,
                     {reportKind::modified, x, y, "/r/x", differingFields(*x, *y)});
    EXPECT_EQ(t, text);
  }
}

// An entry is charged to the directory that holds it, cut to the given depth below the root. At
// depth 1 the added /etc itself counts for /, while /etc/a/b/c counts for /etc. Rows are ordered
// by bytes, then by number of entries, then in walk order, and a directory outside the root gets a
// row of its own.
TEST(DirTally, ChargesEachChangeToItsDirectory) {
  manifestEntry f = testutil::entry("", "f", 10);
  manifestEntry d = testutil::entry("", "d", 4096);
  struct step {
    reportKind kind;
    const manifestEntry* r;
    std::string raw;
    fieldSet fields = 0;
  };
  const step steps[] = {
      {reportKind::added, &f, "/"},  // the root's own record
      {reportKind::added, &f, "/top"},
      {reportKind::added, &d, "/etc"},  // a directory counts, without bytes
      {reportKind::modified, &f, "/etc/a/b/c", fieldBit("m")},
      // Its mode alone: an entry, no bytes written.
      {reportKind::modified, &f, "/etc/a/b/d", fieldBit("mode")},
      {reportKind::deleted, &f, "/etc/x"},
      {reportKind::properties, &f, "/etc/y"},  // not in the table
      {reportKind::added, &f, "/etc/a\xff/z"},
      {reportKind::added, &f, "elsewhere/q"},  // outside the root: its directory
  };
  // At depth 0, / takes four added entries, of which three are files of 10 bytes, so 30 bytes; the
  // directory's 4096 are not counted. Of the two modified files only the one with a new time
  // counts as written, which gives 10. At depth 1 /etc leads with 30 bytes in all, before the 20
  // of /. At depth 2 /etc/a and /etc tie at 10 bytes, and two entries go before one.
  const std::tuple<uint32_t, std::string> cases[] = {
      {0,
       "added  bytes  modified  bytes  deleted  bytes  directory\n"
       "    4     30         2     10        1     10  /\n"
       "    1     10         0      0        0      0  elsewhere\n"},
      {1,
       "added  bytes  modified  bytes  deleted  bytes  directory\n"
       "    1     10         2     10        1     10  /etc\n"
       "    3     20         0      0        0      0  /\n"
       "    1     10         0      0        0      0  elsewhere\n"},
      // Ties in bytes and entries go in walk order.
      {2,
       "added  bytes  modified  bytes  deleted  bytes  directory\n"
       "    3     20         0      0        0      0  /\n"
       "    0      0         2     10        0      0  /etc/a\n"
       "    0      0         0      0        1     10  /etc\n"
       "    1     10         0      0        0      0  \"/etc/a\\xff\"\n"
       "    1     10         0      0        0      0  elsewhere\n"},
  };
  for (const auto& [depth, want] : cases) {
    dirTally t(depth, kTallyKey);
    // The root is set before the first change is taken, as depth is measured from it.
    t.root("/");
    for (const step& s : steps) {
      // Both sides start with the same record, then the side that the kind does not have is
      // cleared: an added entry has no begin record, a deleted one no end record.
      reportChange c{s.kind, s.r, s.r, s.raw, s.fields};
      if (s.kind == reportKind::added) c.begin = nullptr;
      if (s.kind == reportKind::deleted) c.end = nullptr;
      ASSERT_TRUE(t.take(c));
    }
    EXPECT_EQ(t.table(reportFormat::text), want) << depth;
  }
}

// The rows are the same under every spelling of a root: the walk names
// the entries of "/" "/N", of "." "N" and of every other root "ROOT/N".
TEST(DirTally, EverySpellingOfTheRoot) {
  // The file has one byte, so in the expected rows the count of entries and the count of bytes are
  // the same number.
  manifestEntry f = testutil::entry("", "f", 1);
  // Each pair is a root and what the walk puts before names below it. A root that already ends in
  // a slash, such as "t2/", gets no second one, and "." puts nothing in front.
  const std::pair<std::string, std::string> roots[] = {
      {"/", "/"},    {".", ""},         {"..", "../"},           {"../..", "../../"},
      {"t2", "t2/"}, {"a/t2", "a/t2/"}, {"/srv/t2", "/srv/t2/"}, {"t2/", "t2/"},
  };
  for (const auto& [root, prefix] : roots) {
    auto under = [&prefix](const char* rel) { return prefix + rel; };
    // The row of the root itself shows the root as it was spelled, so "t2/" keeps its slash.
    auto dir = [&root, &prefix](const char* rel) {
      return std::string(rel).empty() ? root : prefix + rel;
    };
    for (uint32_t depth : {0u, 1u, 2u}) {
      dirTally t(depth, kTallyKey);
      t.root(root);
      for (const char* rel : {"new", "d1/y", "d1/d2/z", "d1/d2/d3/w"}) {
        const std::string raw = under(rel);
        ASSERT_TRUE(t.take({reportKind::added, nullptr, &f, raw}));
      }
      ASSERT_TRUE(t.take({reportKind::added, nullptr, &f, root}));
      auto row = [](const std::string& p, int n) {
        const std::string k = std::to_string(n);
        return "{\"p\":\"" + p + "\",\"added\":" + k + ",\"added_bytes\":" + k +
               ",\"modified\":0,\"modified_bytes\":0,\"deleted\":0,\"deleted_bytes\":0}\n";
      };
      // Largest first; a tie in walk order, where the root comes first.
      std::string want;
      if (depth == 0) want = row(dir(""), 5);
      if (depth == 1) want = row(dir("d1"), 3) + row(dir(""), 2);
      // Five changes are taken: four files and the root's own record. At depth 2 the root holds
      // "new" and itself (2), d1/d2 holds z and all that lies deeper (2), and d1 holds y alone
      // (1). At depth 1 these become 3 for d1 and 2 for the root.
      if (depth == 2) want = row(dir(""), 2) + row(dir("d1/d2"), 2) + row(dir("d1"), 1);
      EXPECT_EQ(t.table(reportFormat::json), want) << root << " " << depth;
    }
  }
  // A path outside the root goes to its own directory, one without a slash
  // to ".".
  dirTally t(1, kTallyKey);
  // "t2x/y" begins with the letters of the root but is not below it. A plain prefix test without
  // the slash would charge it to the wrong directory.
  t.root("t2");
  ASSERT_TRUE(t.take({reportKind::added, nullptr, &f, "other"}));
  ASSERT_TRUE(t.take({reportKind::added, nullptr, &f, "t2x/y"}));
  EXPECT_EQ(t.table(reportFormat::text),
            "added  bytes  modified  bytes  deleted  bytes  directory\n"
            "    1      1         0      0        0      0  .\n"
            "    1      1         0      0        0      0  t2x\n");
}

// Bytes written: content only, judged from the two records.
TEST(WrittenBytes, ContentNotAttributes) {
  using testutil::entry;
  const std::string h1(64, '1'), h2(64, '2');
  auto withMode = [](manifestEntry e, std::string m) {
    e.Mode = std::move(m);
    return e;
  };
  // The result is either nothing or the whole size of the new content, not the growth: from 3 to 9
  // bytes counts 9. Without digests a new time is taken as a write; with equal digests the content
  // is known to be the same and the count is 0, whatever the time says. A new digest counts even
  // if size and time are equal.
  const struct {
    const char* name;
    reportKind kind;
    manifestEntry b, e;
    uint64_t want;
  } cases[] = {
      {"added file", reportKind::added, {}, entry("x", "f", 9), 9},
      {"added directory", reportKind::added, {}, entry("x", "d", 4096), 0},
      {"deleted", reportKind::deleted, entry("x", "f", 9), {}, 0},
      {"grown", reportKind::modified, entry("x", "f", 3, 1), entry("x", "f", 9, 2), 9},
      {"new time, no digests", reportKind::modified, entry("x", "f", 9, 1), entry("x", "f", 9, 2),
       9},
      {"new time, same digest", reportKind::modified, entry("x", "f", 9, 1, "", h1),
       entry("x", "f", 9, 2, "", h1), 0},
      {"same size, new digest", reportKind::modified, entry("x", "f", 9, 1, "", h1),
       entry("x", "f", 9, 1, "", h2), 9},
      {"mode alone", reportKind::modified, withMode(entry("x", "f", 9, 1), "644"),
       withMode(entry("x", "f", 9, 1), "600"), 0},
      {"was a link", reportKind::modified, entry("x", "l", 0, 1, "t"), entry("x", "f", 9, 1), 9},
      {"renamed unchanged", reportKind::renamed, entry("a", "f", 9, 1, "", h1),
       entry("b", "f", 9, 1, "", h1), 0},
      {"renamed and grown", reportKind::renamed, entry("a", "f", 3, 1), entry("b", "f", 9, 2), 9},
      {"properties", reportKind::properties, withMode(entry("x", "f", 9), "644"),
       withMode(entry("x", "f", 9), "600"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An added entry has no begin side and a deleted one no end side. The pointers are then null
    // and no fields are compared, in the same way as the report passes such changes.
    const bool hasBegin = c.kind != reportKind::added;
    const bool hasEnd = c.kind != reportKind::deleted;
    reportChange r{c.kind, hasBegin ? &c.b : nullptr, hasEnd ? &c.e : nullptr, c.e.Path,
                   hasBegin && hasEnd ? differingFields(c.b, c.e) : fieldSet{0}};
    EXPECT_EQ(writtenBytes(r), c.want);
  }
}

}  // namespace
}  // namespace vk
