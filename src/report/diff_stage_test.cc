#include "report/diff_stage.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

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
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, static_cast<time_t>(kMtime), 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()),
              static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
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
  const manifestEntry b = entry("/r/f", "f", 10, kMtime), e = entry("/r/f", "f", 11, kMtime);
  const reportChange c{reportKind::modified, &b, &e, "/r/f", fieldBit("s")};
  for (const refusalCase& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::string dir = dir_ + "/" + std::to_string(&k - kCases);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    diffSettings s;
    s.beginBytes = dir + "/" + kBeginBytes;
    s.endDelta = dir + "/" + kEndDelta;
    s.bounds = k.bounds;
    s.key = kNameKey;
    s.beginManifestMtime = s.endManifestMtime = {0, 0};
    runSummary beginRun, endRun;
    beginRun.origin = "S line 1";
    endRun.origin = "S line 2";
    std::string endDigest, endSize;
    auto make = [&](layout l, const std::string& path, const std::string& content, runSummary* run,
                    timespec* mtime, const char* fileName) {
      if (l == layout::missing) return;
      if (l == layout::other) {
        writeArchive(path, {{"r/a", "x"}});
      } else {
        writeArchive(path, {{"r/f", l == layout::wrongSize ? "abc" : content}});
      }
      if (l == layout::stale) *mtime = {INT32_MAX, 0};
      if (l == layout::notNamed) s.beginRun = run;
      if (l == layout::otherDigest) {
        run->files[fileName] = {"00", 1};
        s.endRun = run;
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
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"DIR", dir},
                                   {"SIZE", endSize},
                                   {"DIGEST", endDigest}}) {
      for (size_t at = want.find(from); at != std::string::npos; at = want.find(from, at)) {
        want.replace(at, from.size(), to);
        at += to.size();
      }
    }
    EXPECT_EQ(got, want);
  }
}

// An archive named on the command line must be there; a renamed file whose
// old content was not kept has none to show.
TEST_F(DiffRefusals, GivenArchiveMissingAndRenameNotKept) {
  diffSettings s;
  s.beginBytes = dir_ + "/nothing.tar.gz";
  s.endDelta = dir_ + "/" + kEndDelta;
  s.beginGiven = true;
  s.key = kNameKey;
  auto d = diffStage::open(defaultEnv(), s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "begin archive: stat " + s.beginBytes + ": no such file or directory");

  s.beginGiven = false;
  s.beginBytes = dir_ + "/" + kBeginBytes;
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

}  // namespace
}  // namespace vk
