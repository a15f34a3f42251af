/*
 * Tests what diffStage writes for a changed file, above all the one-line reasons it gives in place
 * of a diff. Each test writes small begin and end archives into a temporary directory, builds
 * manifest records that agree with them except where the case wants a mismatch, opens a stage on
 * the settings and checks what appendDiff appends. A rename needs keepRenamed between open and
 * appendDiff; the last two tests watch that step through an Env that logs where temporary files
 * are made.
 */
#include "report/diff_stage.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/output_names.h"
#include "report/sha256.h"
#include "testing/entries.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

using testutil::entry;

constexpr sipKey kNameKey{0x0706050403020100, 0x0f0e0d0c0b0a0908};
constexpr double kMtime = 1700000000;

// A tar.gz of regular files, each with the modification time kMtime.
void writeArchive(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& members) {
  // The ASSERT macros need a function that returns void, and a failure leaves only this helper:
  // the calling test goes on.
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be set before the header is written, since tar stores it ahead of the data.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, static_cast<time_t>(kMtime), 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()),
              static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes gzip, so the file is complete when a test
  // reads it back for its digest.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// How one archive of a case is laid out.
enum class layout {
  missing,     // not there (at its default place)
  holds,       // holds the file's member
  other,       // holds another file's member only
  wrongSize,   // holds a member of the file's name and another size
  stale,       // holds the member, but is older than its run's manifest
  notNamed,    // holds the member; the run's summary names no archive
  otherDigest  // holds the member; the run's summary names another digest
};

struct refusalCase {
  const char* name;
  layout begin, end;
  diffBounds bounds;
  const char* want;  // with DIR for the directory of the case
};

// Empty bounds keep the defaults of diffBounds. The first bound is bytes a side: 4 is below the 10
// and 11 bytes of the contents, and prints as 0 MiB. The second is lines a side: 1 is below their
// three lines.
const refusalCase kCases[] = {
    {"begin missing",
     layout::missing,
     layout::holds,
     {},
     "cannot show: no begin archive (begin ran without --bytes)\n"},
    {"end missing",
     layout::holds,
     layout::missing,
     {},
     "cannot show: no end archive (the end run did not finish)\n"},
    {"both missing",
     layout::missing,
     layout::missing,
     {},
     "cannot show: no begin archive (begin ran without --bytes)\n"
     "cannot show: no end archive (the end run did not finish)\n"},
    {"not in begin", layout::other, layout::holds, {}, "cannot show: not in the begin archive\n"},
    {"not in either, said once",
     layout::other,
     layout::other,
     {},
     "cannot show: not in the begin archive\ncannot show: not in the end archive\n"},
    {"too large, said once",
     layout::holds,
     layout::holds,
     {4, 50000, 200},
     "cannot show: larger than the diff bound (0 MiB a side)\n"},
    {"too many lines",
     layout::holds,
     layout::holds,
     {size_t{8} << 20, 1, 200},
     "cannot show: more than 1 lines a side\n"},
    {"member of another size",
     layout::wrongSize,
     layout::holds,
     {},
     "cannot tell: the begin archive's member does not match the record: it holds 3 bytes, the "
     "record 10\n"},
    {"stale end",
     layout::holds,
     layout::stale,
     {},
     "cannot tell: DIR/end-delta.tar.gz was last modified before the manifest of its run: it is "
     "left from an earlier run\n"},
    {"not named by its run",
     layout::notNamed,
     layout::holds,
     {},
     "cannot tell: the summary of its run (S line 1) names no begin-bytes.tar.gz, so "
     "DIR/begin-bytes.tar.gz is left from an earlier run\n"},
    {"another digest",
     layout::holds,
     layout::otherDigest,
     {},
     "cannot tell: DIR/end-delta.tar.gz does not match the summary of its run (S line 2): it is "
     "SIZE bytes with SHA-256 DIGEST, the summary names 1 bytes with SHA-256 00\n"},
};

class DiffRefusals : public testutil::tempDirTest {};

TEST_F(DiffRefusals, OneLinePerSideAndReason) {
  // The sizes are those of the contents written below: "one\ntwo\nx\n" has 4 + 4 + 2 = 10 bytes,
  // and "xy" in the last line makes 11. Change them together, or other cases turn into size
  // mismatches.
  const manifestEntry b = entry("/r/f", "f", 10, kMtime), e = entry("/r/f", "f", 11, kMtime);
  const reportChange c{reportKind::modified, &b, &e, "/r/f", fieldBit("s")};
  for (const refusalCase& k : kCases) {
    SCOPED_TRACE(k.name);
    // The index of the case names its directory, so no archive of one case is seen by the next.
    // The loop variable must stay a reference for this subtraction to work.
    const std::string dir = dir_ + "/" + std::to_string(&k - kCases);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    diffSettings s;
    s.beginBytes = dir + "/" + kBeginBytes;
    s.endDelta = dir + "/" + kEndDelta;
    s.bounds = k.bounds;
    s.key = kNameKey;
    // With manifests dated at the epoch no archive counts as older than its run; only the stale
    // layout moves this time.
    s.beginManifestMtime = s.endManifestMtime = {0, 0};
    runSummary beginRun, endRun;
    beginRun.origin = "S line 1";
    endRun.origin = "S line 2";
    std::string endDigest, endSize;
    // Lays out one side. Besides writing the archive it may change the settings, so both calls
    // must come before open.
    auto make = [&](layout l, const std::string& path, const std::string& content, runSummary* run,
                    timespec* mtime, const char* fileName) {
      // The absent archive is no error for open here, because beginGiven is not set; it becomes a
      // reason in the diff.
      if (l == layout::missing) return;
      if (l == layout::other) {
        writeArchive(path, {{"r/a", "x"}});
      } else {
        writeArchive(path, {{"r/f", l == layout::wrongSize ? "abc" : content}});
      }
      // The manifest is moved to 2038 rather than the archive back, which makes the file just
      // written the older of the two.
      if (l == layout::stale) *mtime = {INT32_MAX, 0};
      // This sets the begin run whichever side is being made, and otherDigest below sets the end
      // run, so the table may use notNamed only for begin and otherDigest only for end.
      if (l == layout::notNamed) s.beginRun = run;
      if (l == layout::otherDigest) {
        run->files[fileName] = {"00", 1};
        s.endRun = run;
        // The digest and size are taken from the compressed file as written, so the table needs no
        // fixed values for them.
        const std::string bytes = testutil::readFile(path);
        endDigest = sha256Hex(bytes);
        endSize = std::to_string(bytes.size());
      }
    };
    make(k.begin, s.beginBytes, "one\ntwo\nx\n", &beginRun, &s.beginManifestMtime, kBeginBytes);
    make(k.end, s.endDelta, "one\ntwo\nxy\n", &endRun, &s.endManifestMtime, kEndDelta);
    auto d = diffStage::open(defaultEnv(), s);
    ASSERT_TRUE(d) << d.error().message();
    std::string got;
    (*d)->appendDiff(got, c);
    // The reasons follow git's header and a hunk cut short, which patch and
    // git apply refuse.
    std::string want = std::string("diff --git a/r/f b/r/f\n--- a/r/f\n+++ b/r/f\n@@ -1 +1 @@\n") +
                       k.want;
    // SIZE and DIGEST are empty unless the case has the otherDigest layout, the only one whose
    // text holds these words.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"DIR", dir},
                                   {"SIZE", endSize},
                                   {"DIGEST", endDigest}}) {
      // The search resumes after the inserted text, so a replacement that contains the placeholder
      // cannot loop forever.
      for (size_t at = want.find(from); at != std::string::npos; at = want.find(from, at)) {
        want.replace(at, from.size(), to);
        at += to.size();
      }
    }
    // Comparing the whole text also catches a reason given twice.
    EXPECT_EQ(got, want);
  }
}

// An archive named on the command line must be there; a renamed file whose
// old content was not kept has none to show.
TEST_F(DiffRefusals, GivenArchiveMissingAndRenameNotKept) {
  diffSettings s;
  s.beginBytes = dir_ + "/nothing.tar.gz";
  s.endDelta = dir_ + "/" + kEndDelta;
  // This turns the absence that the cases above report in the diff into a failure of open.
  s.beginGiven = true;
  s.key = kNameKey;
  auto d = diffStage::open(defaultEnv(), s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "begin archive: stat " + s.beginBytes + ": no such file or directory");

  s.beginGiven = false;
  s.beginBytes = dir_ + "/" + kBeginBytes;
  // The begin archive does hold the old file, but keepRenamed is never called, so the stage still
  // answers that it is not there.
  writeArchive(s.beginBytes, {{"r/old", "one\n"}});
  writeArchive(s.endDelta, {{"r/new", "one\ntwo\n"}});
  auto ok = diffStage::open(defaultEnv(), s);
  ASSERT_TRUE(ok) << ok.error().message();
  const manifestEntry b = entry("/r/old", "f", 4, kMtime), e = entry("/r/new", "f", 8, kMtime);
  std::string got;
  (*ok)->appendDiff(got, {reportKind::renamed, &b, &e, "/r/new", fieldBit("s"), "/r/old"});
  EXPECT_EQ(got,
            "diff --git a/r/old b/r/new\nrename from r/old\nrename to r/new\n--- a/r/old\n"
            "+++ b/r/new\n@@ -1 +1 @@\ncannot show: not in the begin archive\n");
}

// Where the spool of renamed files is made.
class spoolWatch : public Env {
 public:
  std::vector<std::string> dirs;
  int openTempFile(const char* dir, int* fd) override {
    // Logged before the attempt, so a directory where the file cannot be made is listed too; the
    // test of the fallback relies on it.
    dirs.emplace_back(dir);
    return Env::openTempFile(dir, fd);
  }
};

class RenameSpool : public testutil::tempDirTest {
 protected:
  diffSettings settings(const std::string& spoolDir) {
    diffSettings s;
    s.beginBytes = dir_ + "/" + kBeginBytes;
    s.endDelta = dir_ + "/" + kEndDelta;
    s.key = kNameKey;
    s.spoolDir = spoolDir;
    return s;
  }
};

// The spool is made in the directory given ($TMPDIR), in /tmp when none
// can be made there, and holds at most its bound: a file past it is not
// shown.
TEST_F(RenameSpool, InTheDirectoryGivenAndBounded) {
  writeArchive(dir_ + "/" + kBeginBytes, {{"r/a", "aaaa\n"}, {"r/b", "bbbbbb\n"}});
  writeArchive(dir_ + "/" + kEndDelta, {{"r/x/a", "aaaa\nmore\n"}, {"r/x/b", "bbbbbb\nmore\n"}});
  const manifestEntry a = entry("/r/a", "f", 5, kMtime), b = entry("/r/b", "f", 7, kMtime);
  const manifestEntry xa = entry("/r/x/a", "f", 10, kMtime);
  const manifestEntry xb = entry("/r/x/b", "f", 12, kMtime);
  // b is listed first on purpose. Taken in this order its 7 bytes would fit the bound of 10 and
  // a's 5 would not (12), yet the test wants a kept, as in the order of the archive.
  const std::vector<renameFinder::pairing> pairs{{"/r/b", "/r/x/b", &b, &xb, false},
                                                 {"/r/a", "/r/x/a", &a, &xa, false}};
  const std::string given = dir_ + "/tmp";
  ASSERT_EQ(::mkdir(given.c_str(), 0700), 0);
  // The second directory is never created, so making the spool there fails and /tmp is tried next.
  for (const std::string& spoolDir : {given, dir_ + "/missing"}) {
    SCOPED_TRACE(spoolDir);
    // A new log for each turn, declared before the stage that holds a pointer to it.
    spoolWatch env;
    diffSettings s = settings(spoolDir);
    s.bounds.spoolBytes = 10;  // a's 5 bytes, not b's 7 besides
    auto d = diffStage::open(&env, s);
    ASSERT_TRUE(d) << d.error().message();
    // True even though b does not fit: a full spool is reported later, in b's own diff.
    ASSERT_TRUE((*d)->keepRenamed(pairs));
    const std::vector<std::string> want =
        spoolDir == given ? std::vector<std::string>{given}
                          : std::vector<std::string>{spoolDir, P_tmpdir};
    EXPECT_EQ(env.dirs, want);
    std::string ga, gb;
    (*d)->appendDiff(ga, {reportKind::renamed, &a, &xa, "/r/x/a", fieldBit("s"), "/r/a"});
    (*d)->appendDiff(gb, {reportKind::renamed, &b, &xb, "/r/x/b", fieldBit("s"), "/r/b"});
    EXPECT_NE(ga.find("rename from r/a\nrename to r/x/a\n"), std::string::npos) << ga;
    // The line kept from the old content shows as context and the new one as added, which proves
    // that a's old bytes were read back.
    EXPECT_NE(ga.find("\n aaaa\n+more\n"), std::string::npos) << ga;
    EXPECT_NE(gb.find("\n@@ -1 +1 @@\ncannot show: the rename spool is full\n"), std::string::npos)
        << gb;
  }
}

// Equal digests show the content unchanged: nothing is spooled or read
// (the begin archive does not even hold the file).
TEST_F(RenameSpool, NothingKeptForEqualDigests) {
  writeArchive(dir_ + "/" + kBeginBytes, {{"r/other", "o\n"}});
  writeArchive(dir_ + "/" + kEndDelta, {{"r/other", "o\n"}});
  const std::string h(64, 'a');
  const manifestEntry a = entry("/r/a", "f", 5, kMtime, "", h);
  const manifestEntry xa = entry("/r/x/a", "f", 5, kMtime, "", h);
  spoolWatch env;
  auto d = diffStage::open(&env, settings(dir_));
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE((*d)->keepRenamed({{"/r/a", "/r/x/a", &a, &xa, false}}));
  // An empty log means that not even an attempt was made to create a spool.
  EXPECT_TRUE(env.dirs.empty());
  std::string got;
  (*d)->appendDiff(got, {reportKind::renamed, &a, &xa, "/r/x/a", 0, "/r/a"});
  // The 5 bytes come from the records, as neither archive holds the file.
  EXPECT_EQ(got,
            "diff --git a/r/a b/r/x/a\nsimilarity index 100%\nrename from r/a\nrename to r/x/a\n"
            "content: the same 5 bytes\n");
}

}  // namespace
}  // namespace vk
