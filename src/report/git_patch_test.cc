/*
 * Checks the exact text the git patch functions write: whole strings for short results, prefixes,
 * suffixes or fragments for long ones. The patch cases fill a gitPatchInput and run it through
 * patchOf, often changing one field and running it again, so a later expectation depends on the
 * fields set before it. Contents are held by pointer, so the strings stay in locals that outlive
 * the calls. Expected index lines are built with gitBlobId, which has its own check against fixed
 * ids. Compressed blocks are inflated by readLiteral and compared as content, so no particular
 * deflate output is required.
 */
#include "report/git_patch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vk {
namespace {

TEST(GitPatch, PlainTextAndItsEscapedForm) {
  struct row {
    std::string in;
    bool plain;
    std::string escaped;
  };
  // Literals are split before letters such as "e" because a hex escape takes every hex digit after
  // it: "\x9Fe" would be read as one escape. The NUL row gives its length, since a string built
  // from the bare literal would end at the NUL.
  const row rows[] = {
      {"", true, ""},
      {"a\tb\n", true, "a\tb\n"},
      {"one\r\ntwo\r\n", true, "one\r\ntwo\r\n"},
      {"gr\xC3\xBC\xC3\x9F"
       "e\n",
       true,
       "gr\xC3\xBC\xC3\x9F"
       "e\n"},
      {"a\\b\n", true, "a\\\\b\n"},
      {"a\rb", false, "a\\x0db"},
      {"end\r", false, "end\\x0d"},
      {std::string("n\0l", 3), false, "n\\x00l"},
      {"\x1b[H\x1b[2J", false, "\\x1b[H\\x1b[2J"},
      {"del\x7f", false, "del\\x7f"},
      {"c1 \xC2\x9B"
       "2J",
       false, "c1 \\xc2\\x9b2J"},  // U+009B in UTF-8
      {"raw \x9B"
       "2J",
       false, "raw \\x9b2J"},  // the byte alone
      {"latin \xE9\n", false, "latin \\xe9\n"},
      {"\xC2\xA0 nbsp \\", true, "\xC2\xA0 nbsp \\\\"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(isPlainText(r.in), r.plain) << r.in;
    // Plain rows are escaped too. A backslash is doubled even in text that passes as plain, so a
    // real "\x1b" typed in a file cannot be mistaken for an escaped control byte.
    EXPECT_EQ(escapeText(r.in), r.escaped) << r.in;
  }
}

TEST(GitPatch, NamesInGitsQuotedForm) {
  struct row {
    std::string name, shown;
  };
  // The prefix goes inside the quotes. A blank at either end of any component forces quoting, as
  // in "etc/ lead/x", while one inside a component, as in "in side", does not. Valid printable
  // UTF-8 stays raw, but once a name is quoted its bytes from 0x80 become octal, so 0xFF is \377.
  const row rows[] = {
      {"etc/hosts", "a/etc/hosts"},
      {"etc/gr\xC3\xBC\xC3\x9F"
       "e",
       "a/etc/gr\xC3\xBC\xC3\x9F"
       "e"},
      {"etc/sshd_config ", "\"a/etc/sshd_config \""},
      {" lead", "\"a/ lead\""},
      {"etc/ lead/x", "\"a/etc/ lead/x\""},
      {"etc/trail /x", "\"a/etc/trail /x\""},
      {"in side", "a/in side"},
      {"ta\tb", "\"a/ta\\tb\""},
      {"nl\nx", "\"a/nl\\nx\""},
      {"q\"b", "\"a/q\\\"b\""},
      {"b\\s", "\"a/b\\\\s\""},
      {"esc\x1b[2J", "\"a/esc\\033[2J\""},
      {"bad\xFF", "\"a/bad\\377\""},
      {"c1\xC2\x9B", "\"a/c1\\302\\233\""},
      {"tag\xF3\xA0\x80\x81.sh", "\"a/tag\\363\\240\\200\\201.sh\""},  // U+E0001
  };
  for (const row& r : rows) {
    std::string out;
    appendGitName(out, "a/", r.name);
    EXPECT_EQ(out, r.shown) << r.name;
  }
}

TEST(GitPatch, ModesBlobIdsAndBase85) {
  EXPECT_EQ(gitModeOf("f", "100644"), kGitFile);
  EXPECT_EQ(gitModeOf("f", "100755"), kGitExec);
  EXPECT_EQ(gitModeOf("f", "100744"), kGitExec);
  EXPECT_EQ(gitModeOf("f", "100655"), kGitFile);  // the owner's bit decides
  EXPECT_EQ(gitModeOf("f", "104755"), kGitExec);  // set-id bits are not git's
  EXPECT_EQ(gitModeOf("l", "120777"), kGitLink);
  EXPECT_EQ(gitModeOf("d", "040755"), kGitNone);
  EXPECT_EQ(gitModeOf("c", "020644"), kGitNone);
  // As `git hash-object` gives them.
  EXPECT_EQ(gitBlobId(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(gitBlobId("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
  // git's "literal 0" line: zlib's empty stream.
  std::string out;
  // The explicit length keeps the zero bytes. Eight bytes make two groups of four, each written as
  // five digits, after the length letter 'H' for 8.
  appendGitBase85Lines(out, std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8));
  EXPECT_EQ(out, "HcmV?d00001\n");
  out.clear();
  // One byte more than a line holds: 52 bytes give 'z' and 52 / 4 * 5 = 65 digits, and the byte
  // left over gives 'A' with a full group of five digits, padded with zeros.
  appendGitBase85Lines(out, std::string(53, '\0'));
  EXPECT_EQ(out, "z" + std::string(65, '0') + "\nA00000\n");
}

// Starts from an empty string on each call, because appendGitPatch adds to what is already there.
std::string patchOf(const gitPatchInput& in) {
  std::string out;
  appendGitPatch(out, in);
  return out;
}

TEST(GitPatch, TextHeadersAsGitWritesThem) {
  const std::string a = "one\ntwo\n", b = "one\n2\n";
  gitPatchInput in;
  in.old = {"etc/f", kGitFile, &a};
  in.now = {"etc/f", kGitFile, &b};
  const std::string ids = gitBlobId(a) + ".." + gitBlobId(b);
  EXPECT_EQ(patchOf(in),
            "diff --git a/etc/f b/etc/f\nindex " + ids +
                " 100644\n--- a/etc/f\n+++ b/etc/f\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n");
  // With differing modes the mode leaves the end of the index line, since the old mode and new
  // mode lines already carry it.
  in.now.mode = kGitExec;
  EXPECT_EQ(patchOf(in), "diff --git a/etc/f b/etc/f\nold mode 100644\nnew mode 100755\nindex " +
                             ids + "\n--- a/etc/f\n+++ b/etc/f\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n");
  // Attributes alone.
  gitPatchInput attrs;
  attrs.old = {"x", kGitFile, nullptr};
  attrs.now = {"x", kGitExec, nullptr};
  // Both contents are null, so there is nothing to hash and the expected part has no index line.
  // Without this flag null contents would count as not at hand and give a refusal.
  attrs.sameContent = true;
  EXPECT_EQ(patchOf(attrs), "diff --git a/x b/x\nold mode 100644\nnew mode 100755\n");
  attrs.now.mode = kGitFile;
  EXPECT_EQ(patchOf(attrs), "");
  // The same bytes: nothing of git's, the caller's line.
  gitPatchInput same;
  same.old = {"x", kGitFile, &a};
  same.now = {"x", kGitFile, &a};
  EXPECT_EQ(patchOf(same), "content: the same 8 bytes\n");
  same.renamed = true;
  // The trailing blank makes the name quoted in the header and again in the rename line, where it
  // stands without the "b/" prefix.
  same.now.path = "y ";
  EXPECT_EQ(patchOf(same),
            "diff --git a/x \"b/y \"\nsimilarity index 100%\nrename from x\nrename to \"y \"\n"
            "content: the same 8 bytes\n");
  // Added and deleted, empty or not; a link's target is its content.
  gitPatchInput add;
  const std::string empty, target = "../t";
  // The old side keeps its default mode, kGitNone, and that marks an addition: the id is forty
  // zeros and the old name is /dev/null.
  add.now = {"n", kGitExec, &a};
  EXPECT_EQ(patchOf(add), "diff --git a/n b/n\nnew file mode 100755\nindex " +
                              std::string(40, '0') + ".." + gitBlobId(a) +
                              "\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@\n+one\n+two\n");
  // An empty string is content at hand, unlike a null pointer. It has a blob id but no lines, so
  // the ---, +++ and hunk lines are left out.
  add.now = {"n", kGitFile, &empty};
  EXPECT_EQ(patchOf(add), "diff --git a/n b/n\nnew file mode 100644\nindex " +
                              std::string(40, '0') +
                              "..e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\ncontent: empty\n");
  gitPatchInput del;
  // The target has no line feed at its end, which is why the hunk closes with the "No newline"
  // marker.
  del.old = {"l", kGitLink, &target};
  EXPECT_EQ(patchOf(del), "diff --git a/l b/l\ndeleted file mode 120000\nindex " +
                              gitBlobId(target) + ".." + std::string(40, '0') +
                              "\n--- a/l\n+++ /dev/null\n@@ -1 +0,0 @@\n-../t\n"
                              "\\ No newline at end of file\n");
  // A file that became a link: git's deletion and addition.
  gitPatchInput type;
  type.old = {"p", kGitFile, &a};
  type.now = {"p", kGitLink, &target};
  const std::string both = patchOf(type);
  EXPECT_TRUE(both.starts_with("diff --git a/p b/p\ndeleted file mode 100644\n")) << both;
  EXPECT_NE(both.find("\ndiff --git a/p b/p\nnew file mode 120000\n"), std::string::npos) << both;
}

TEST(GitPatch, RenameWithAnEdit) {
  std::string a, b;
  for (int i = 1; i <= 30; i++) a += "line " + std::to_string(i) + "\n";
  b = a + "line 31\n";
  gitPatchInput in;
  in.old = {"old", kGitFile, &a};
  in.now = {"new", kGitFile, &b};
  in.renamed = true;
  const std::string got = patchOf(in);
  EXPECT_TRUE(got.starts_with(
      "diff --git a/old b/new\nsimilarity index 96%\nrename from old\n"
      "rename to new\nindex " +
      gitBlobId(a) + ".." + gitBlobId(b) + " 100644\n--- a/old\n+++ b/new\n@@ -28,3 +28,4 @@\n"))
      << got;
}

TEST(GitPatch, WhatCannotBeShownWholeIsAHunkCutShort) {
  // Not at hand: the reasons after a hunk header that no line follows,
  // bytes a terminal acts on escaped.
  gitPatchInput in;
  in.old = {"f", kGitFile, nullptr};
  in.now = {"f", kGitFile, nullptr};
  // The second line lacks the "cannot " start the input asks for. Written as it is, "- forged"
  // would pass for a deleted line of the hunk, so it is expected behind "cannot show: ".
  in.why = "cannot tell: member \x1b[2J\n- forged\n";
  EXPECT_EQ(patchOf(in),
            "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n"
            "cannot tell: member \\x1b[2J\ncannot show: - forged\n");
  // Clearing the old side turns the unread change into an unread addition. Only the new side's
  // reason is then at stake, and the hunk header counts from 0,0.
  in.old = {};
  EXPECT_EQ(patchOf(in),
            "diff --git a/f b/f\nnew file mode 100644\n--- /dev/null\n+++ b/f\n"
            "@@ -0,0 +1 @@\ncannot tell: member \\x1b[2J\ncannot show: - forged\n");
  // An added file over the cap: the hunk counts every line, holds fewer.
  std::string many;
  for (int i = 1; i <= 5; i++) many += "l" + std::to_string(i) + "\n";
  gitPatchInput add;
  add.now = {"big", kGitFile, &many};
  // Three of five lines are shown, yet the header still says 5, so the hunk falls 5 - 3 = 2 lines
  // short.
  add.addedLines = 3;
  const std::string got = patchOf(add);
  EXPECT_TRUE(
      got.ends_with("\n--- /dev/null\n+++ b/big\n@@ -0,0 +1,5 @@\n+l1\n+l2\n+l3\n"
                    "... 2 more lines not shown\n"))
      << got;
  // Over the line bound.
  const std::string small = "x\n";
  gitPatchInput lined;
  lined.old = {"f", kGitFile, &many};
  lined.now = {"f", kGitFile, &small};
  // The old side has five lines and the new side one: a single side over the bound is enough to
  // refuse.
  lined.maxLines = 4;
  EXPECT_TRUE(patchOf(lined).ends_with(
      "\n--- a/f\n+++ b/f\n@@ -1 +1 @@\ncannot show: more than 4 lines a side\n"));
}

// The bytes of git's "literal N" block back: base85 lines, then inflate.
std::string readLiteral(std::string_view block) {
  static const std::string alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
  std::string packed;
  // Skips the "literal N" line; the loop then ends at the blank line closing the block, so a
  // second block after it is not read.
  size_t pos = block.find('\n') + 1;
  while (pos < block.size() && block[pos] != '\n') {
    const size_t nl = block.find('\n', pos);
    const char c = block[pos];
    // The length letter covers 1 to 26 as 'A' to 'Z' and 27 to 52 as 'a' to 'z'.
    const size_t n =
        c <= 'Z' ? static_cast<size_t>(c - 'A' + 1) : static_cast<size_t>(c - 'a' + 27);
    std::string bytes;
    for (size_t i = pos + 1; i + 5 <= nl; i += 5) {
      // Five digits, highest first, make one 32-bit number, which is then split into four bytes,
      // highest first.
      uint32_t acc = 0;
      for (size_t j = 0; j < 5; j++)
        acc = acc * 85 + static_cast<uint32_t>(alphabet.find(block[i + j]));
      for (int k = 3; k >= 0; k--) bytes.push_back(static_cast<char>((acc >> (8 * k)) & 0xFF));
    }
    // Drops the padding of the last group: a line led by 'A' decodes to four bytes, of which one
    // is kept.
    packed += bytes.substr(0, n);
    pos = nl + 1;
  }
  // Room for 65536 bytes of content; anything longer would make uncompress fail. The call sets len
  // to the size really written.
  std::string out(1 << 16, '\0');
  uLongf len = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                       reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
            Z_OK);
  out.resize(len);
  return out;
}

TEST(GitPatch, BinaryContent) {
  const std::string a(
      "\x00\x01"
      "abc",
      5);
  std::string b;
  // Multiples of 7 cut to a byte run through all 256 values before repeating, and the first is a
  // NUL, which makes the content binary.
  for (int i = 0; i < 300; i++) b.push_back(static_cast<char>(i * 7));
  gitPatchInput in;
  in.old = {"bin", kGitFile, &a};
  in.now = {"bin", kGitFile, &b};
  const std::string head =
      "diff --git a/bin b/bin\nindex " + gitBlobId(a) + ".." + gitBlobId(b) + " 100644\n";
  // git's line, made a refusal: GNU patch takes it for a change it need
  // not make.
  std::string got = patchOf(in);
  EXPECT_TRUE(got.starts_with(head + "Binary files a/bin and b/bin differ\n@@ -1 +1 @@\n"
                                     "binary: begin 5 bytes, SHA-256 "))
      << got;
  // git's binary patch: the new bytes, then the old.
  in.binaryPatch = true;
  got = patchOf(in);
  // Fatal on failure, because the offsets below rely on this prefix: 17 is the length of "GIT
  // binary patch" with its line feed.
  ASSERT_TRUE(got.starts_with(head + "GIT binary patch\nliteral 300\n")) << got;
  const size_t second = got.find("\n\nliteral 5\n");
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_EQ(readLiteral(std::string_view(got).substr(head.size() + 17)), b);
  // Steps over the two line feeds that were part of the search, so the block begins at its
  // "literal" line.
  EXPECT_EQ(readLiteral(std::string_view(got).substr(second + 2)), a);
  EXPECT_NE(got.find("\n\nbinary: begin 5 bytes"), std::string::npos) << got;
}

TEST(GitPatch, TextOptionShowsBytesEscapedInARefusedPart) {
  const std::string a = "a=1\n", b = "a=1\n\x1b[2J\\x\n";
  gitPatchInput in;
  in.old = {"app.conf", kGitFile, &a};
  in.now = {"app.conf", kGitFile, &b};
  in.text = true;
  // The refusal is expected twice: ahead of the --- line, and after a second hunk header at the
  // end, where it cuts that hunk short.
  EXPECT_EQ(patchOf(in),
            "diff --git a/app.conf b/app.conf\nindex " + gitBlobId(a) + ".." + gitBlobId(b) +
                " 100644\ncannot apply: bytes shown escaped (--text), so patch and git apply "
                "refuse this file\n--- a/app.conf\n+++ b/app.conf\n@@ -1 +1,2 @@\n a=1\n"
                "+\\x1b[2J\\\\x\n@@ -1 +1 @@\ncannot apply: bytes shown escaped (--text), so "
                "patch and git apply refuse this file\n");
  // --binary wins: its patch replays.
  in.binaryPatch = true;
  EXPECT_NE(patchOf(in).find("\nGIT binary patch\n"), std::string::npos);
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

TEST(GitPatch, PathsQuotedAsGitQuotesThem) {
  // Unlike appendGitName, blanks at the ends force no quotes here, while any byte from 0x80 does:
  // the valid UTF-8 name that stays raw there is octal here, 0xC3 as \303.
  const std::pair<std::string, std::string> rows[] = {
      {"etc/hosts", "etc/hosts"},
      {" lead/trail ", " lead/trail "},  // blanks stay
      {"gr\xC3\xBC\xC3\x9F" "e", "\"gr\\303\\274\\303\\237e\""},
      {"a\tb\x1b\x7f", "\"a\\tb\\033\\177\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"bad\xFF", "\"bad\\377\""},
  };
  for (const auto& [in, want] : rows) {
    std::string out;
    appendGitPath(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(GitPatch, LineCountsByGitsRules) {
  using form = gitLineCounts::form;
  const std::string two = "a\nb\n", three = "a\nB\nc\n", empty;
  std::string nulLate(8000, 'x'), nulEarly(8000, 'x');
  // Puts the NUL at index 8000, just past the bytes searched, while nulEarly has it at index 7999,
  // the last one searched. The pair pins the limit from both sides.
  nulLate += '\0';
  nulEarly[7999] = '\0';
  // Neither string has a line feed, so the extra "y" changes their single line: one added, one
  // deleted.
  const std::string nulLate2 = nulLate + "y";
  struct row {
    const char* name;
    gitSide old, now;
    bool sameContent;
    form what;
    uint64_t added, deleted;
  };
  // In "edit" the line "a" is kept, "b" gives way to "B" and "c" is new: two added, one deleted.
  // "nul-in-8000" reports sizes instead, 8000 bytes new and 4 old, and "binary-mode" reports 0 and
  // 0 because only the mode differs.
  const row rows[] = {
      {"edit", {"f", kGitFile, &two}, {"f", kGitFile, &three}, false, form::text, 2, 1},
      {"same", {"f", kGitFile, &two}, {"f", kGitFile, &two}, false, form::none, 0, 0},
      {"same-unread", {"f", kGitFile, nullptr}, {"f", kGitFile, nullptr}, true, form::none, 0, 0},
      {"mode", {"f", kGitFile, &two}, {"f", kGitExec, &two}, false, form::text, 0, 0},
      {"added", {}, {"f", kGitFile, &three}, false, form::text, 3, 0},
      {"deleted-empty", {"f", kGitFile, &empty}, {}, false, form::text, 0, 0},
      {"file-to-link", {"f", kGitFile, &two}, {"f", kGitLink, &three}, false, form::text, 2, 1},
      {"nul-in-8000", {"f", kGitFile, &two}, {"f", kGitFile, &nulEarly}, false, form::binary,
       8000, 4},
      {"nul-past-8000", {"f", kGitFile, &nulLate}, {"f", kGitFile, &nulLate2}, false, form::text,
       1, 1},
      {"binary-mode", {"f", kGitFile, &nulEarly}, {"f", kGitExec, &nulEarly}, false, form::binary,
       0, 0},
      {"unread", {"f", kGitFile, nullptr}, {"f", kGitFile, &two}, false, form::unknown, 0, 0},
  };
  for (const row& r : rows) {
    gitPatchInput in;
    in.old = r.old;
    in.now = r.now;
    in.sameContent = r.sameContent;
    // Set for every row, though only the unknown one may hand it back; the others must leave their
    // reason empty.
    in.why = "cannot show: not in the begin archive\n";
    const gitLineCounts c = countGitLines(in);
    EXPECT_EQ(static_cast<int>(c.what), static_cast<int>(r.what)) << r.name;
    EXPECT_EQ(c.added, r.added) << r.name;
    EXPECT_EQ(c.deleted, r.deleted) << r.name;
    EXPECT_EQ(c.why, r.what == form::unknown ? "cannot show: not in the begin archive\n" : "")
        << r.name;
  }
}

}  // namespace
}  // namespace vk
