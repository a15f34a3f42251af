/*
 * Checks the rename finder by feeding it hand-made changes, settling it, and feeding the same
 * changes again through the sink that applies its pairs; the text lines of that second pass are
 * what most expectations compare. The cases cover the proofs by identity and by content,
 * directories moved whole, pairs made by similarity, and a second pass that does not match the
 * first. Two further tests stand apart from the finder and check how a rename is written in the
 * list formats and how letters for change kinds are parsed.
 */
#include "report/renames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/format.h"
#include "testing/entries.h"

namespace vk {
namespace {

constexpr sipKey kNameKey{0x0706050403020100, 0x0f0e0d0c0b0a0908};

using testutil::entry;

// Writes each change it takes as a text line; one that moved with its
// directory indented.
class lines : public changeSink {
 public:
  Status take(const reportChange& c) override {
    // The indent makes visible which renames were handed on marked as moved with their directory,
    // which the change line alone would not show here.
    if (c.alongDir) text.append("  ");
    appendChangeLine(text, reportFormat::text, c);
    return {};
  }
  std::string text;
};

// One addition or deletion; the record goes to the end side for the first and to the begin side
// for the second.
struct side {
  reportKind kind;
  manifestEntry e;
};

// Device and status-change time are the same for all, so whether two of these pair by identity
// depends on type, inode and birth time alone.
manifestEntry strictEntry(std::string path, std::string type, int64_t ino, double btim,
                          int64_t size = 0) {
  manifestEntry e = entry(std::move(path), std::move(type), size, 1);
  e.Strict = true;
  e.Ino = ino;
  e.Dev = 7;
  e.Btim = btim;
  e.Ctim = 5;
  return e;
}

// Two different digests of 64 characters; the finder merely compares them, so their content is
// free.
const std::string kH1(64, 'a'), kH2(64, 'b');

// The changes of one pass through the finder, then again through its pairs;
// returns the lines of the second pass.
std::string renamed(const std::vector<side>& changes) {
  lines first;
  renameFinder finder(&first, kNameKey);
  // Changes point at the records in `changes`, so both passes see the same entries in the same
  // order, as the applying sink requires.
  auto feed = [&changes](changeSink* s) {
    for (const side& x : changes) {
      const bool added = x.kind == reportKind::added;
      reportChange c{x.kind, added ? nullptr : &x.e, added ? &x.e : nullptr, x.e.Path};
      EXPECT_TRUE(s->take(c));
    }
  };
  feed(&finder);
  finder.settle();
  lines second;
  auto applied = finder.apply(&second);
  feed(applied.get());
  // The first pass must hand changes on as they are, so it writes nothing exactly when there was
  // nothing to feed.
  EXPECT_EQ(first.text.empty(), changes.empty());
  return second.text;
}

constexpr reportKind A = reportKind::added, D = reportKind::deleted;

TEST(Renames, Proofs) {
  struct row {
    const char* name;
    std::vector<side> changes;
    std::string want;
  };
  // Same inode and birth time as the old path but size 9 for 4 and a modification time of 2 for 1:
  // identity pairs them, and both differences must show on the rename's line.
  manifestEntry grown = strictEntry("/r/new", "f", 10, 3, 9);
  grown.Mtim = 2;
  // A birth time of 0 is unknown, so the equal inode proves nothing.
  manifestEntry noBirth = strictEntry("/r/b", "f", 10, 0, 4);
  // Lines come out in the order of the changes, with a rename at its added path: where the
  // addition is fed first, the later deletion adds no line. In the row with links beside digests,
  // the two files have different digests and do not pair; they are there to show digests on both
  // sides, which lets the links pair by target.
  const row rows[] = {
      {"inode, device and birth time",
       {{D, strictEntry("/r/old", "f", 10, 3, 4)}, {A, strictEntry("/r/new", "f", 10, 3, 4)}},
       "R f - /r/old -> /r/new\n"},
      {"renamed and modified",
       {{D, strictEntry("/r/old", "f", 10, 3, 4)}, {A, grown}},
       "R f s=4>9,m=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z /r/old -> /r/new\n"},
      {"another birth time: the inode was used again",
       {{D, strictEntry("/r/old", "f", 10, 3, 4)}, {A, strictEntry("/r/new", "f", 10, 4, 4)}},
       "D f - /r/old\nA f - /r/new\n"},
      {"no birth time",
       {{D, strictEntry("/r/a", "f", 10, 0, 4)}, {A, noBirth}},
       "D f - /r/a\nA f - /r/b\n"},
      {"equal digests, one each",
       {{A, entry("/r/a", "f", 3, 1, "", kH1)}, {D, entry("/r/z", "f", 3, 2, "", kH1)}},
       "R f m=1970-01-01T00:00:02Z>1970-01-01T00:00:01Z /r/z -> /r/a\n"},
      {"equal digests at two new paths",
       {{A, entry("/r/a", "f", 3, 1, "", kH1)},
        {A, entry("/r/b", "f", 3, 1, "", kH1)},
        {D, entry("/r/z", "f", 3, 1, "", kH1)}},
       "A f - /r/a\nA f - /r/b\nD f - /r/z\n"},
      {"empty files",
       {{A, entry("/r/a", "f", 0, 1, "", kH1)}, {D, entry("/r/z", "f", 0, 1, "", kH1)}},
       "A f - /r/a\nD f - /r/z\n"},
      {"no digests",
       {{A, entry("/r/a", "f", 3, 1)}, {D, entry("/r/z", "f", 3, 1)}},
       "A f - /r/a\nD f - /r/z\n"},
      {"links without digests",
       {{A, entry("/r/a", "l", 0, 1, "t")}, {D, entry("/r/z", "l", 0, 1, "t")}},
       "A l - /r/a\nD l - /r/z\n"},
      {"links beside digests",
       {{A, entry("/r/a", "l", 0, 1, "t")},
        {A, entry("/r/f", "f", 3, 1, "", kH1)},
        {D, entry("/r/g", "f", 3, 1, "", kH2)},
        {D, entry("/r/z", "l", 0, 1, "t")}},
       "R l - /r/z -> /r/a\nA f - /r/f\nD f - /r/g\n"},
      {"a file and a link of one digest",
       {{A, entry("/r/a", "l", 0, 1, "t", kH1)}, {D, entry("/r/z", "f", 3, 1, "", kH1)}},
       "A l - /r/a\nD f - /r/z\n"},
  };
  // The row's name is printed on failure, since all rows share this one check.
  for (const row& r : rows) EXPECT_EQ(renamed(r.changes), r.want) << r.name;
}

TEST(Renames, DirectoryMovedWhole) {
  // Builds a directory and its files on both sides. The directory has inode 100 and the files 101,
  // 102 and so on in list order, so the nth name that left pairs with the nth that arrived,
  // whatever they are called. `modified` is the inode of the file whose size goes from 1 to 2.
  auto dir = [](const char* from, const char* to, const std::vector<const char*>& left,
                const std::vector<const char*>& arrived, int64_t modified) {
    std::vector<side> cs;
    int64_t ino = 100;
    cs.push_back({D, strictEntry(from, "d", ino, 1)});
    for (const char* n : left)
      cs.push_back({D, strictEntry(std::string(from) + n, "f", ++ino, 1, 1)});
    cs.push_back({A, strictEntry(to, "d", 100, 1)});
    // Starts the numbering again, so that the arrived files get the inodes of those that left.
    ino = 100;
    for (const char* n : arrived) {
      manifestEntry e = strictEntry(std::string(to) + n, "f", ++ino, 1, 1);
      if (ino == modified) e.Size = 2;
      cs.push_back({A, e});
    }
    return renamed(cs);
  };
  // A `modified` of 0 matches no inode, so nothing changes but the place. In the next call 102 is
  // the file "/2", which keeps its line yet still counts in entries=3.
  EXPECT_EQ(dir("/r/a", "/r/b", {"/1", "/2", "/3"}, {"/1", "/2", "/3"}, 0),
            "R d entries=3 /r/a -> /r/b\n  R f - /r/a/1 -> /r/b/1\n  R f - /r/a/2 -> /r/b/2\n"
            "  R f - /r/a/3 -> /r/b/3\n");
  // What changed besides moving keeps its line.
  EXPECT_EQ(dir("/r/a", "/r/b", {"/1", "/2", "/3"}, {"/1", "/2", "/3"}, 102),
            "R d entries=3 /r/a -> /r/b\n  R f - /r/a/1 -> /r/b/1\nR f s=1>2 /r/a/2 -> /r/b/2\n"
            "  R f - /r/a/3 -> /r/b/3\n");
  // An entry that moved under another name: each reads as its own rename.
  EXPECT_EQ(dir("/r/a", "/r/b", {"/1", "/2"}, {"/1", "/x"}, 0),
            "R d - /r/a -> /r/b\nR f - /r/a/1 -> /r/b/1\nR f - /r/a/2 -> /r/b/x\n");
  // Nothing below it: a plain rename.
  EXPECT_EQ(dir("/r/a", "/r/b", {}, {}, 0), "R d - /r/a -> /r/b\n");
}

// Without identities: a directory pairs when the same tree moved under it.
TEST(Renames, DirectoryOfTheSameTree) {
  // Size and modification time are fixed, so files made here with one digest differ in path alone
  // and their renames show no fields.
  auto f = [](std::string p, const std::string& h) {
    return entry(std::move(p), "f", 3, 1, "", h);
  };
  // For a file that arrives without a counterpart, and for two empty files, whose equal digests
  // must not pair them.
  const std::string h3(64, 'c');
  // The digests pair files 1 and 2 first. Then "/r/a/s" is matched through its file 2, and "/r/a"
  // through its file 1; the entries below it are 1, s and s/2, which gives entries=3. Were "/r/a"
  // tried first, s would still be unpaired and the match would fail.
  EXPECT_EQ(renamed({{D, entry("/r/a", "d")},
                     {D, f("/r/a/1", kH1)},
                     {D, entry("/r/a/s", "d")},
                     {D, f("/r/a/s/2", kH2)},
                     {A, entry("/r/b", "d")},
                     {A, f("/r/b/1", kH1)},
                     {A, entry("/r/b/s", "d")},
                     {A, f("/r/b/s/2", kH2)}}),
            "R d entries=3 /r/a -> /r/b\n  R f - /r/a/1 -> /r/b/1\n  R d - /r/a/s -> /r/b/s\n"
            "  R f - /r/a/s/2 -> /r/b/s/2\n");
  // Something more arrived below the new one: the files moved, the
  // directories are not shown to be one.
  EXPECT_EQ(renamed({{D, entry("/r/a", "d")},
                     {D, f("/r/a/1", kH1)},
                     {A, entry("/r/b", "d")},
                     {A, f("/r/b/1", kH1)},
                     {A, f("/r/b/3", h3)}}),
            "D d - /r/a\nA d - /r/b\nR f - /r/a/1 -> /r/b/1\nA f - /r/b/3\n");
  // An entry that cannot be paired (empty) stays behind.
  EXPECT_EQ(renamed({{D, entry("/r/a", "d")},
                     {D, f("/r/a/1", kH1)},
                     {D, entry("/r/a/e", "f", 0, 1, "", h3)},
                     {A, entry("/r/b", "d")},
                     {A, f("/r/b/1", kH1)},
                     {A, entry("/r/b/e", "f", 0, 1, "", h3)}}),
            "D d - /r/a\nD f - /r/a/e\nA d - /r/b\nR f - /r/a/1 -> /r/b/1\nA f - /r/b/e\n");
}

TEST(Renames, ALaterPassThatDiffers) {
  lines first;
  renameFinder finder(&first, kNameKey);
  // One digest on both, so they pair, and the finder has recorded the addition of /r/a first.
  const manifestEntry a = entry("/r/a", "f", 3, 1, "", kH1), z = entry("/r/z", "f", 3, 1, "", kH1);
  ASSERT_TRUE(finder.take({A, nullptr, &a, a.Path}));
  ASSERT_TRUE(finder.take({D, &z, nullptr, z.Path}));
  EXPECT_EQ(finder.settle(), 1u);
  lines second;
  auto applied = finder.apply(&second);
  // The replay expects the addition of /r/a at this place. Starting with the deletion must fail at
  // once, even though that path is also known and paired.
  Status st = applied->take({D, &z, nullptr, z.Path});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the manifests changed while they were read");
}

TEST(Renames, ListForms) {
  // Names chosen to be awkward in a line: one holds a newline, the other the arrow that separates
  // the two paths of a rename.
  const manifestEntry a = entry("/r/old\nname", "f", 3, 1), b = entry("/r/new -> x", "f", 3, 1);
  reportChange c{reportKind::renamed, &a, &b, b.Path, 0, a.Path, 0};
  std::string out;
  appendChangeLine(out, reportFormat::text, c);
  EXPECT_EQ(out, "R f - \"/r/old\\nname\" -> \"/r/new -> x\"\n");
  // The members are appended without braces, so the opening one is set here and no closing one is
  // expected.
  out = "{";
  appendJsonMembers(out, c);
  EXPECT_EQ(out,
            "{\"change\":\"renamed\",\"t\":\"f\",\"p\":\"/r/new -\\u003e "
            "x\",\"op\":\"/r/old\\nname\"");
  out.clear();
  appendListRecord(out, {reportFormat::text, false, true}, c);
  // The length is given because the text holds NUL bytes, at which a plain C string would end: 6
  // for "R f - ", 11 for each path and 1 for each NUL make 30. The names stand unquoted in this
  // form.
  EXPECT_EQ(out, std::string("R f - /r/old\nname\0/r/new -> x\0", 30));
  out.clear();
  // With names alone, a rename is listed by its new path: 11 bytes and the NUL make 12.
  appendListRecord(out, {reportFormat::text, true, true}, c);
  EXPECT_EQ(out, std::string("/r/new -> x\0", 12));
  out.clear();
  appendListRecord(out, {reportFormat::text, true, false}, c);
  EXPECT_EQ(out, "/r/new -> x\n");
}

TEST(Renames, KindLetters) {
  unsigned m = 0;
  EXPECT_TRUE(parseKindLetters("AR", &m));
  EXPECT_EQ(m, kindBit(reportKind::added) | kindBit(reportKind::renamed));
  // A repeated letter is accepted and order does not matter. The renamed bit left from the call
  // before must be gone, so the mask is replaced, not added to.
  EXPECT_TRUE(parseKindLetters("DMPDA", &m));
  EXPECT_EQ(m, kindBit(reportKind::added) | kindBit(reportKind::deleted) |
                   kindBit(reportKind::modified) | kindBit(reportKind::properties));
  // Empty text, a lower-case or unknown letter, a separator and a trailing space are all refused.
  for (const char* bad : {"", "a", "X", "A,M", "A "})
    EXPECT_FALSE(parseKindLetters(bad, &m)) << bad;
}

// The files no proof pairs, offered for a search by content, and a pair
// made from them carrying its similarity.
TEST(Renames, PairedByLikeness) {
  // Three files of non-empty content without digests, which no proof can pair, beside a directory
  // and an empty file, which must not be offered.
  const std::vector<side> changes = {{A, entry("/r/a", "f", 3, 1)},
                                     {A, entry("/r/dir", "d")},
                                     {A, entry("/r/empty", "f", 0, 1)},
                                     {D, entry("/r/z", "f", 5, 2)},
                                     {D, entry("/r/y", "f", 4, 2)}};
  lines first;
  renameFinder finder(&first, kNameKey);
  // Must be on before the pass, since modified files are kept as they arrive.
  finder.keepModified(true);
  manifestEntry before = entry("/r/m", "f", 4, 1), after = entry("/r/m", "f", 5, 2);
  for (const side& x : changes) {
    const bool added = x.kind == reportKind::added;
    ASSERT_TRUE(finder.take({x.kind, added ? nullptr : &x.e, added ? &x.e : nullptr, x.e.Path}));
  }
  // A modified file is no candidate, so the second pass below can leave it out and still match.
  ASSERT_TRUE(finder.take({reportKind::modified, &before, &after, "/r/m", fieldBit("s")}));
  ASSERT_EQ(finder.settle(), 0u);
  ASSERT_EQ(finder.modifiedFiles().size(), 1u);
  EXPECT_EQ(finder.modifiedFiles()[0].raw, "/r/m");
  std::string offered;
  size_t a = 0, z = 0;
  for (const auto& f : finder.unpairedFiles()) {
    offered += std::string(f.added ? "+" : "-") + std::string(f.raw) + " ";
    if (f.raw == "/r/a") a = f.id;
    if (f.raw == "/r/z") z = f.id;
  }
  // The order is that of the pass, not of the paths: z was fed before y.
  EXPECT_EQ(offered, "+/r/a -/r/z -/r/y ");
  finder.pairSimilar(a, z, 10);  // the wrong way round: ignored
  finder.pairSimilar(z, a, 87);
  finder.pairSimilar(z, a, 50);  // already paired: ignored
  EXPECT_EQ(finder.renameCount(), 1u);
  lines second;
  auto applied = finder.apply(&second);
  for (const side& x : changes) {
    const bool added = x.kind == reportKind::added;
    ASSERT_TRUE(
        applied->take({x.kind, added ? nullptr : &x.e, added ? &x.e : nullptr, x.e.Path}));
  }
  // The similarity is still 87, so the second call with 50 changed nothing. The fields run from
  // the old record to the new one, size 5 to 3, and the deletion of /r/z leaves no line.
  EXPECT_EQ(second.text,
            "R f s=5>3,m=1970-01-01T00:00:02Z>1970-01-01T00:00:01Z,similarity=87 /r/z -> /r/a\nA d - /r/dir\nA f - /r/empty\nD f - /r/y\n");
}

}  // namespace
}  // namespace vk
