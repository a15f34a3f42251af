/*
 * Checks the report from both ends: the reading of its arguments into options, and whole runs over
 * manifests written for the purpose. The option tests are tables whose rows hold the arguments and
 * either the refusal's exact text or the fields expected. The run tests write a begin and an end
 * manifest into the test's own directory, run the report into a file there, and compare its text
 * and exit status. They vary the spool size and the order of the begin manifest, so that the same
 * changes go through one pass, two passes or the table. The last test makes file calls fail and
 * compares the message that comes back.
 */
#include "report/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "testing/entries.h"
#include "testing/fake_fs.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

// Parses `args`; when `error` is given, expects that refusal and returns
// nothing, else expects success and returns the options.
std::optional<reportOptions> parsedOrRefused(const std::vector<std::string>& args,
                                             const std::string& error) {
  reportOptions o;
  Status st = parseReportOptions(args, &o);
  if (!error.empty()) {
    EXPECT_FALSE(st) << error;
    // An EXPECT that fails lets the code run on, so the message is read only once a refusal is
    // certain.
    if (!st) {
      EXPECT_EQ(st.error().message(), error);
    }
    // Nothing comes back for a refusal, expected or missed, so the loops over the tables skip
    // their checks of the fields.
    return std::nullopt;
  }
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return std::nullopt;
  return o;
}

// A row leaves out the trailing fields that keep their defaults: a refusal gives just its
// arguments and message. The --workdir rows show that a trailing slash is not doubled, that the
// last one given counts, and that an empty value puts the manifests directly under "/". The depth
// 1234567890 is refused for being above 999999999.
TEST(ReportOptions, Table) {
  struct row {
    std::vector<std::string> args;
    std::string error = {};  // empty: parses
    std::string begin = {}, end = {};
    reportFormat format = reportFormat::text;
    bool byDir = false;
    uint32_t depth = 0;
  };
  const row rows[] = {
      {{"b", "e"}, "", "b", "e"},
      {{"--format", "json", "b", "e"}, "", "b", "e", reportFormat::json},
      {{"b", "-format=json", "e"}, "", "b", "e", reportFormat::json},  // options anywhere
      {{"--by-dir=3", "b", "e"}, "", "b", "e", reportFormat::text, true, 3},
      {{"--workdir", "w"}, "", "w/begin-manifest.jsonl.gz", "w/end-manifest.jsonl.gz"},
      {{"--workdir=w/"}, "", "w/begin-manifest.jsonl.gz", "w/end-manifest.jsonl.gz"},
      {{"--workdir=a", "-workdir", ""}, "", "/begin-manifest.jsonl.gz", "/end-manifest.jsonl.gz"},
      {{"--", "-b", "--e"}, "", "-b", "--e"},  // after "--" all are manifests
      {{"-", "e"}, "", "-", "e"},
      {{"b"}, "want two manifests, BEGIN_MANIFEST END_MANIFEST, or --workdir DIR"},
      {{"a", "b", "c"}, "want two manifests, BEGIN_MANIFEST END_MANIFEST, or --workdir DIR"},
      {{"--workdir", "w", "b"}, "give either --workdir or two manifests, not both"},
      {{"--by-dir", "x", "b", "e"}, "invalid --by-dir \"x\": want a depth from 0 to 999999999"},
      {{"--by-dir", "1234567890", "b", "e"},
       "invalid --by-dir \"1234567890\": want a depth from 0 to 999999999"},
      {{"--format=", "b", "e"}, "invalid --format \"\": want text, json or html"},
      {{"b", "e", "--by-dir"}, "option --by-dir needs a value"},
      {{"--help=yes"}, "unknown option \"--help=yes\""},
      {{"-x\n"}, "unknown option \"-x\\n\""},
      // A near name of the table is suggested; a name far from all is not.
      {{"--fitler=AD", "b", "e"}, "unknown option \"--fitler=AD\"; did you mean --filter?"},
      {{"--nopager"}, "unknown option \"--nopager\"; did you mean --no-pager?"},
      {{"--colour"}, "unknown option \"--colour\"; did you mean --color?"},
      {{"-versoin"}, "unknown option \"-versoin\"; did you mean --version?"},
      {{"--zz"}, "unknown option \"--zz\"; did you mean -z?"},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"--q"}, "unknown option \"--q\""},
  };
  for (const row& r : rows) {
    const auto o = parsedOrRefused(r.args, r.error);
    // A row that failed has already recorded it, so the loop goes on to the next one rather than
    // ending the test.
    if (!o) continue;
    EXPECT_EQ(o->beginManifest, r.begin);
    EXPECT_EQ(o->endManifest, r.end);
    EXPECT_EQ(o->format, r.format);
    EXPECT_EQ(o->byDir, r.byDir);
    EXPECT_EQ(o->depth, r.depth);
  }
  // Both parses succeed with a single manifest, which the table above shows refused: --version and
  // -h lift the demand for two. The object is used twice, so each check looks at the flag its own
  // parse sets.
  reportOptions o;
  ASSERT_TRUE(parseReportOptions({"--version", "whatever"}, &o));
  EXPECT_TRUE(o.version);
  ASSERT_TRUE(parseReportOptions({"b", "-h"}, &o));
  EXPECT_TRUE(o.help);
  // Repeated --summary options add up in the order given, in the joined and the separate form, and
  // an empty value is kept as an entry. The words in between still count as manifests.
  reportOptions s;
  ASSERT_TRUE(parseReportOptions({"--summary", "x", "b", "-summary=y", "e", "--summary="}, &s));
  EXPECT_EQ(s.summaries, (std::vector<std::string>{"x", "y", ""}));
  EXPECT_EQ(s.beginManifest, "b");
}

// The score runs to 1000000 for the whole: 90% gives 900000. Without the percent sign the digits
// are those after a decimal point, so -M9 is 0.9, or 900000, and -M05 is 0.05, or 50000. A value
// has to be joined to its option, and what follows -M is taken whole, which is why -M=5 is refused
// with "=5" as its value.
TEST(ReportOptions, RenameThresholdJoinedOrNone) {
  struct row {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    // The score that holds without a value, whether the option is missing or bare; `given` is what
    // tells these two apart.
    uint32_t score = 500000;
    bool given = true;
  };
  const row rows[] = {
      {{"b", "e"}, "", 500000, false},
      {{"-M", "b", "e"}, ""},
      {{"-M90%", "b", "e"}, "", 900000},
      {{"-M9", "b", "e"}, "", 900000},
      {{"b", "-M05", "e"}, "", 50000},
      {{"--find-renames=75%", "b", "e"}, "", 750000},
      {{"--find-renames", "b", "e"}, ""},  // never takes the next word
      {{"-find-renames=3", "-M7", "b", "e"}, "", 700000},
      {{"-M=5", "b", "e"},
       "invalid rename threshold \"=5\": want a percentage (-M90%) or the digits of a fraction "
       "(-M9, -M05)"},
      {{"--find-renames=120%", "b", "e"},
       "invalid rename threshold \"120%\": want a percentage (-M90%) or the digits of a "
       "fraction (-M9, -M05)"},
  };
  for (const row& r : rows) {
    const auto o = parsedOrRefused(r.args, r.error);
    if (!o) continue;
    // Fails if a bare -M or --find-renames takes the word after it as its value, since "b" would
    // then no longer be the first manifest.
    EXPECT_EQ(o->beginManifest, "b");
    EXPECT_EQ(o->renameScore, r.score) << r.args[0];
    EXPECT_EQ(o->renameScoreGiven, r.given) << r.args[0];
  }
}

TEST(ReportOptions, ListsAndRenames) {
  reportOptions o;
  ASSERT_TRUE(parseReportOptions(
      {"-z", "--name-only", "--filter=RA", "--no-renames", "--security", "b", "e"}, &o));
  EXPECT_TRUE(o.nul && o.nameOnly && o.noRenames && o.security);
  // The letters make a set of bits, so RA and AR mean the same filter.
  EXPECT_EQ(o.filter, kindBit(reportKind::renamed) | kindBit(reportKind::added));
  reportOptions h;
  ASSERT_TRUE(parseReportOptions({"--format", "html", "b", "e"}, &h));
  EXPECT_EQ(h.format, reportFormat::html);
  // A filter of 0 is the default and stands for every kind, not for none.
  EXPECT_FALSE(h.nul || h.nameOnly || h.noRenames || h.filter != 0 || h.security);
  reportOptions so;
  ASSERT_TRUE(parseReportOptions({"--numstat", "--filter=M", "--path=etc", "b", "e"}, &so));
  EXPECT_TRUE(so.numstat && !so.stat);
  const std::string kStatAlone =
      "--stat is an overview in git's text form: without --by-dir, --format json or html, "
      "--name-only and -z";
  // Cuts the leading "--" off "--stat is an overview..." and puts "--num" before the rest, giving
  // "--numstat is an overview...". The two messages thus differ in the option's name alone.
  const std::string kNumstatAlone = "--num" + kStatAlone.substr(2);
  // Most rows pair options that are valid by themselves but not together. In the --filter row the
  // option takes the next word, so "b" is refused as a set of letters before the count of
  // manifests matters.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-z=1", "b", "e"}, "unknown option \"-z=1\""},
           {{"--filter", "b", "e"}, "invalid --filter \"b\": want letters of A, D, M, P, R, N"},
           {{"--name-only", "--format=json", "b", "e"},
            "--name-only and -z make lists of the text form, without --by-dir"},
           {{"--filter=A", "--by-dir=1", "b", "e"}, "--filter lists changes, not --by-dir"},
           {{"--security", "--by-dir=1", "b", "e"}, "--security lists changes, not --by-dir"},
           {{"--format=html", "--by-dir=1", "b", "e"},
            "--by-dir makes a table in text or json; the html page holds its own"},
           {{"--stat", "--numstat", "b", "e"}, "give either --stat or --numstat, not both"},
           {{"--numstat", "--diff", "b", "e"}, "give either --diff or --numstat, not both"},
           {{"--stat=80", "b", "e"}, "unknown option \"--stat=80\""},
           {{"--stat", "--by-dir=1", "b", "e"}, kStatAlone},
           {{"--numstat", "--format=json", "b", "e"}, kNumstatAlone},
           {{"--stat", "--format=html", "b", "e"}, kStatAlone},
           {{"--stat", "-z", "b", "e"}, kStatAlone},
       }) {
    reportOptions x;
    Status st = parseReportOptions(args, &x);
    // Ends the test when the arguments are accepted, as there would be no error to read below.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
  }
}

// Runs the report on b.gz and e.gz in the test's directory, which a test has to write before it
// calls report(). The options are taken by value, so a test can pass the same ones to several
// runs.
class RunReport : public testutil::tempDirTest {
 protected:
  // The report's output and exit status for the manifests in dir_.
  std::pair<std::string, int> report(reportFormat format, bool byDir, size_t spool, bool terminal) {
    reportOptions o;
    o.format = format;
    o.byDir = byDir;
    o.depth = 1;
    return report(o, spool, terminal);
  }
  std::pair<std::string, int> report(reportOptions o, size_t spool, bool terminal) {
    o.beginManifest = dir_ + "/b.gz";
    o.endManifest = dir_ + "/e.gz";
    // Keeps colour codes out of the output even when `terminal` is set, so that it can be compared
    // byte for byte.
    o.color = reportOptions::colorMode::never;
    const std::string out = dir_ + "/out";
    // A test calls this many times on the same path; truncating keeps the tail of a longer earlier
    // report out of a shorter one.
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    reportSettings s;
    s.outFd = fd;
    s.terminal = terminal;
    s.spoolBytes = spool;
    auto r = runReport(o, s);
    ::close(fd);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // A run that failed gives -1, which matches neither the 0 of no change nor the 1 of changes
    // found.
    return {testutil::readFile(out), r ? *r : -1};
  }
};

// Whether the lines come from the first pass or, past the spool, from a
// second one, and whether the manifests are merged or go through the table,
// the report is the same.
TEST_F(RunReport, SpoolSizesAndTheTableGiveTheSameReport) {
  // The fixed seed makes the same manifests on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<manifestEntry> begin, end;
  // Enough lines (about 400 KiB) for the table to keep them in several
  // packed blocks, read back out of order when the begin manifest is
  // reversed.
  const std::string longName(120, 'n');
  for (int i = 0; i < 2000; i++) {
    char name[200];
    // Spreads the files over seven directories: i = 8 gives /r/d1/, the long name, then 0008. A
    // path is 130 characters long, well within the buffer.
    std::snprintf(name, sizeof name, "/r/d%d/%s%04d", i % 7, longName.c_str(), i);
    manifestEntry e = testutil::entry(name, "f", i, 1.5);
    // The begin copy is stored before the size and mode are altered, so those changes reach the
    // end copy alone. A path left out of begin is added, one left out of end is deleted, and one
    // left out of both is no change. By the odds, about 320 are added, 320 deleted, and 512 of the
    // 1280 in both altered.
    if (rng() % 5 != 0) begin.push_back(e);
    if (rng() % 4 == 0) e.Size++;
    if (rng() % 5 == 0) e.Mode = "100600";
    if (rng() % 5 != 0) end.push_back(e);
  }
  // Numbering the files jumps from directory to directory, so the lists have to be sorted into
  // walk order; otherwise the run meant to merge them would go to the table instead.
  auto order = [](std::vector<manifestEntry>& es) {
    std::sort(es.begin(), es.end(),
              [](const auto& a, const auto& b) { return walkOrder(a.Path, b.Path) < 0; });
  };
  order(begin);
  order(end);
  testutil::writeFile(dir_ + "/e.gz", testutil::manifest(end));
  for (reportFormat f : {reportFormat::text, reportFormat::json}) {
    for (bool byDir : {false, true}) {
      // Written anew for each form, because the end of the loop's body leaves the reversed
      // manifest in its place.
      testutil::writeFile(dir_ + "/b.gz", testutil::manifest(begin));
      // The yardstick: a spool of 1 GiB holds the whole report, so its lines come from the first
      // pass.
      const auto want = report(f, byDir, size_t{1} << 30, true);
      EXPECT_EQ(want.second, 1);
      EXPECT_EQ(want.first.substr(0, 6), f == reportFormat::text ? "added "
                                         : byDir                 ? "{\"p\":\""
                                                                 : "{\"chan");
      // Besides nothing and next to nothing, the sizes try both sides of the edge: one byte less
      // than the report and exactly its length.
      for (size_t spool :
           {size_t{0}, size_t{1}, size_t{100}, want.first.size() - 1, want.first.size()}) {
        EXPECT_EQ(report(f, byDir, spool, true), want) << spool;
      }
      // The begin manifest reversed: the same changes, added and modified
      // in end order, then the deleted in begin order.
      std::vector<manifestEntry> reversed(begin.rbegin(), begin.rend());
      testutil::writeFile(dir_ + "/b.gz", testutil::manifest(reversed));
      const auto odd = report(f, byDir, size_t{1} << 30, false);
      for (size_t spool : {size_t{0}, size_t{100}}) EXPECT_EQ(report(f, byDir, spool, false), odd);
      if (byDir) {
        EXPECT_EQ(odd.first, report(f, true, size_t{1} << 30, false).first);
        continue;
      }
      // Splits the text at its newlines and sorts the pieces, so "b\na\n" gives "a" and "b".
      // Sorting is needed because the table hands on the deleted paths last, where the merge has
      // them in their places.
      auto lines = [](const std::string& s) {
        std::vector<std::string> v;
        for (size_t i = 0, j; (j = s.find('\n', i)) != std::string::npos; i = j + 1)
          v.push_back(s.substr(i, j - i));
        std::sort(v.begin(), v.end());
        return v;
      };
      // `want` came from a run with `terminal` set and `odd` from one without, so the text form's
      // count line is in `want` alone and has to go before the two are compared.
      std::string plain = want.first;
      if (f == reportFormat::text) plain.erase(0, plain.find('\n') + 1);  // the header
      EXPECT_EQ(lines(odd.first), lines(plain));
    }
  }
}

TEST_F(RunReport, NoChangeIsExitZero) {
  std::vector<manifestEntry> es = {testutil::entry("/r", "d"), testutil::entry("/r/a", "f", 1, 2)};
  testutil::writeFile(dir_ + "/b.gz", testutil::manifest(es));
  es[1].Mtim = 2.5;  // only in begin's copy below
  testutil::writeFile(dir_ + "/e.gz",
                      testutil::manifest({es[0], testutil::entry("/r/a", "f", 1, 2)}));
  // On a terminal the text form prints its count line even when nothing changed, while JSON prints
  // nothing; both exit with 0.
  EXPECT_EQ(report(reportFormat::text, false, 100, true),
            std::make_pair(std::string("added 0, modified 0, deleted 0, properties only 0; "
                                       "security-relevant 0\n"),
                           0));
  EXPECT_EQ(report(reportFormat::json, false, 100, true), std::make_pair(std::string(), 0));
}

// A directory changed in its times alone by an entry added, deleted or
// renamed directly in it (even one that comes after a deep subtree of it,
// or a directory moved whole) is folded into the count line at the end of
// the text list, however the lines are produced; the lists for scripts, JSON
// and --all-dirs keep every line, and the counts stay.
TEST_F(RunReport, FoldsDirectoriesChangedInTheirTimesByTheirEntries) {
  uint64_t ino = 0;
  // Builds a record with an inode number of its own and both times set to `m`. A file with a size
  // gets a hash of one repeated hex digit chosen by that size: size 1 gives 64 times "b".
  // Directories and empty files get none.
  auto rec = [&ino](const char* p, const char* t, double m, int64_t size = 0) {
    manifestEntry e = testutil::entry(p, t, size, m);
    if (size > 0) e.Hash = std::string(64, static_cast<char>('a' + size % 6));
    e.Strict = true;
    e.Ino = static_cast<int64_t>(++ino);
    e.Ctim = m;
    return e;
  };
  std::vector<manifestEntry> begin = {
      rec("/r", "d", 1),          rec("/r/a", "d", 1),          rec("/r/a/b", "d", 1),
      rec("/r/a/b/f", "f", 1, 1), rec("/r/m", "d", 1),          rec("/r/m/gone", "f", 1, 2),
      rec("/r/o", "d", 1),        rec("/r/o/old", "f", 1, 3),   rec("/r/q", "d", 1),
      rec("/r/q/sub", "d", 1),    rec("/r/q/sub/f", "f", 1, 4), rec("/r/t", "d", 1),
  };
  // The copies keep their inode numbers, hashes and times, so an entry moved below is the begin
  // record in everything but its path.
  std::vector<manifestEntry> end = begin;
  // The path has to be in `end` still, so the new times of the directories are set before the
  // renames, and a moved directory's file is looked up by its own old path.
  auto at = [&end](const char* p) -> manifestEntry& {
    return *std::find_if(end.begin(), end.end(), [p](const auto& e) { return e.Path == p; });
  };
  // Five directories get new times. /r/a, /r/o and /r/q are explained by an entry that came, went
  // or was renamed, and fold. /r/m also changes its mode, and /r/t has no such entry, so these two
  // keep their lines.
  for (const char* d : {"/r/a", "/r/m", "/r/o", "/r/q", "/r/t"}) at(d).Mtim = at(d).Ctim = 2;
  at("/r/m").Mode = "040700";         // not its times alone
  at("/r/a/b/f").Size = 5;            // modified in a subdirectory: no entry of /r/a came or went
  at("/r/o/old").Path = "/r/o/new";   // renamed in place
  at("/r/q/sub").Path = "/r/q/sub2";  // a directory moved whole
  at("/r/q/sub/f").Path = "/r/q/sub2/f";
  end.erase(
      std::find_if(end.begin(), end.end(), [](const auto& e) { return e.Path == "/r/m/gone"; }));
  // Takes the next inode number, 13, so it shares none with a begin record, the deleted /r/m/gone
  // included.
  end.push_back(rec("/r/a/z", "f", 2));  // after the deep subtree /r/a/b
  // The new paths and the entry put at the end may break the walk order, so both lists are sorted
  // again.
  for (auto* es : {&begin, &end}) {
    std::sort(es->begin(), es->end(),
              [](const auto& a, const auto& b) { return walkOrder(a.Path, b.Path) < 0; });
  }
  testutil::writeFile(dir_ + "/e.gz", testutil::manifest(end));
  const std::string folded =
      "# folded 3 directories changed only in their times by entries added, deleted or renamed "
      "in them; --all-dirs lists them\n";
  // Seven lines and the count of folded directories. The moved directory takes one line, and its
  // entries=1 stands for the file inside, which has none of its own.
  const std::string want =
      "M f s=1>5 /r/a/b/f\n"
      "A f - /r/a/z\n"
      "M d m=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z,mode=>040700,c=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z /r/m\n"
      "D f - /r/m/gone\n"
      "R f - /r/o/old -> /r/o/new\n"
      "R d entries=1 /r/q/sub -> /r/q/sub2\n"
      "M d m=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z,c=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z /r/t\n" +
      folded;
  const std::string all =
      "M d m=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z,c=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z /r/a\n"
      "M f s=1>5 /r/a/b/f\n"
      "A f - /r/a/z\n"
      "M d m=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z,mode=>040700,c=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z /r/m\n"
      "D f - /r/m/gone\n"
      "M d m=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z,c=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z /r/o\n"
      "R f - /r/o/old -> /r/o/new\n"
      "M d m=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z,c=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z /r/q\n"
      "R d entries=1 /r/q/sub -> /r/q/sub2\n"
      "M d m=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z,c=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z /r/t\n";
  // The counts take the halves of a rename as an added and a deleted path. Added are /r/a/z,
  // /r/o/new, /r/q/sub2 and its file; deleted are /r/m/gone, /r/o/old, /r/q/sub and its file.
  // Three of each pair up. The six modified include the folded directories.
  const std::string header =
      "added 4, modified 6, deleted 4, properties only 0; security-relevant 0; shown as "
      "renames: 3 added and 3 deleted\n";
  reportOptions allDirs;
  allDirs.allDirs = true;
  reportOptions noRenames;
  noRenames.noRenames = true;
  // The merged pass, and the table when the begin manifest is out of order.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<manifestEntry> b = begin;
    if (reversed) std::reverse(b.begin(), b.end());
    testutil::writeFile(dir_ + "/b.gz", testutil::manifest(b));
    // The table hands on the deleted paths last.
    std::string lines = want;
    if (reversed) {
      // The line is 16 characters long with its newline. It moves behind the other changes but
      // stays ahead of the folded count, which closes the list. The renames stay where their new
      // paths stand.
      lines.erase(lines.find("D f - /r/m/gone\n"), 16);
      lines.insert(lines.size() - folded.size(), "D f - /r/m/gone\n");
    }
    for (size_t spool : {size_t{0}, size_t{1} << 20}) {
      EXPECT_EQ(report({}, spool, false), std::make_pair(lines, 1)) << spool;
    }
    if (!reversed) {
      for (size_t spool : {size_t{0}, size_t{1} << 20}) {
        EXPECT_EQ(report({}, spool, true), std::make_pair(header + want, 1)) << spool;
        EXPECT_EQ(report(allDirs, spool, false), std::make_pair(all, 1)) << spool;
      }
      // Without renames the halves still explain their directories, and
      // the lines held from the first pass fold as a second pass does.
      const std::string plain = report(noRenames, 0, false).first;
      EXPECT_NE(plain.find("D d - /r/q/sub\n"), std::string::npos) << plain;
      EXPECT_TRUE(plain.ends_with(folded)) << plain;
      EXPECT_EQ(plain.find("M d m=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z,c=1970-01-01T00:00:01Z>1970-01-01T00:00:02Z /r/a\n"), std::string::npos) << plain;
      EXPECT_EQ(report(noRenames, size_t{1} << 20, false).first, plain);
    }
    // JSON has an object for every change.
    const std::string json = report(reportFormat::json, false, size_t{1} << 20, false).first;
    // Ten, as many as the lines of `all`: the three directories the text folds are there, and a
    // rename is one object.
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 10) << json;
    EXPECT_NE(json.find("\"p\":\"/r/a\""), std::string::npos);
  }
}

// The manifests' stat and the summaries' reads go through the Env, and
// their failures reach the message as "op path: reason".
TEST_F(RunReport, FailuresThroughTheEnv) {
  std::vector<manifestEntry> es = {testutil::entry("/r", "d"), testutil::entry("/r/a", "f", 1, 2)};
  testutil::writeFile(dir_ + "/b.gz", testutil::manifest(es));
  testutil::writeFile(dir_ + "/e.gz", testutil::manifest(es));
  const std::string summary = dir_ + "/summary";
  // Longer than the 10 bytes the failing read lets through, so the failure comes before the end of
  // the file.
  testutil::writeFile(summary, std::string(100, ' '));
  struct row {
    const char* what;
    std::string name;
    testutil::fsCall call;
    bool summaries;
    std::string message;
  };
  const std::string b = dir_ + "/b.gz", e = dir_ + "/e.gz";
  const row rows[] = {
      {"begin stat", b, testutil::fsCall::statFd, false, "stat " + b + ": input/output error"},
      {"end stat", e, testutil::fsCall::statFd, false, "stat " + e + ": input/output error"},
      {"summary read", summary, testutil::fsCall::read, true,
       "summary: read " + summary + ": input/output error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new one for each row, so that a failure set for one file does not carry over to the next
    // row.
    testutil::FakeFileSystem env;
    if (r.call == testutil::fsCall::read) {
      env.failReadAfter(r.name, 10);
    } else {
      env.failWith(r.name, r.call, EIO);
    }
    reportOptions o;
    o.beginManifest = b;
    o.endManifest = e;
    if (r.summaries) o.summaries = {summary};
    reportSettings s;
    s.env = &env;
    // The run is expected to fail, so no output file is opened for it.
    s.outFd = -1;
    auto got = runReport(o, s);
    // The manifests are equal, so without the injected failure there would be no error to read;
    // the assertion ends the test before the message is asked for.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.message);
  }
}

}  // namespace
}  // namespace vk
