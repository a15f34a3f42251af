#include "report/report.h"

#include <cstdlib>

#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "base/output_names.h"
#include "report/dir_table.h"
#include "report/html_page.h"
#include "report/list_writer.h"
#include "report/pager.h"
#include "report/shell_word.h"
#include "report/report_plan.h"
#include "report/rules.h"
#include "report/stat_writer.h"
#include "report/similar_renames.h"
#include "report/similarity.h"
#include "report/trust.h"

namespace vk {

namespace {

constexpr size_t kMaxSummaryFile = size_t{64} << 20;

Result<std::vector<runSummary>> loadSummaries(Env* env, const std::vector<std::string>& files) {
  std::vector<runSummary> all;
  for (size_t source = 0; source < files.size(); source++) {
    const std::string& path = files[source];
    auto fd = env->openRead(path);
    if (!fd) return fail(fd.error().wrap("summary"));
    std::string text;
    auto whole = env->readWhole(*fd, path, kMaxSummaryFile, &text);
    env->closeFd(*fd);
    if (!whole) return fail(whole.error().wrap("summary"));
    if (!*whole) return fail("summary " + path + " is larger than 64 MiB");
    auto got = parseSummaryText(text, "summary " + path);
    if (!got) return fail(got.error());
    for (runSummary& r : *got) {
      r.source = source;
      all.push_back(std::move(r));
    }
  }
  return all;
}

// The writer of the format asked for.
std::unique_ptr<reportWriter> makeWriter(const reportOptions& opts, const reportSettings& settings,
                                         const sipKey& key) {
  reportOutput out{settings.outFd, settings.outName, settings.pager};
  if (opts.byDir) return std::make_unique<dirTally>(opts.depth, key, opts.format, out);
  if (opts.stat || opts.numstat) {
    using enum reportOptions::colorMode;
    statWriter::settings s;
    s.numstat = opts.numstat;
    s.color = opts.color == always || (opts.color == automatic && settings.terminal);
    s.notes = settings.notes;
    return std::make_unique<statWriter>(s, out);
  }
  if (opts.format == reportFormat::html) {
    // The command is pasted into a shell: each path one shell word, after
    // "--" when one would read as an option.
    std::string all = "vexal-korvane-report --format json ";
    if (opts.beginManifest.starts_with('-') || opts.endManifest.starts_with('-')) all.append("-- ");
    appendShellWord(all, opts.beginManifest);
    all.push_back(' ');
    appendShellWord(all, opts.endManifest);
    return std::make_unique<htmlPage>(key, htmlLimits{}, std::move(all), out);
  }
  using enum reportOptions::colorMode;
  listWriter::settings s;
  s.form = {opts.format, opts.nameOnly, opts.nul};
  s.color = opts.color == always || (opts.color == automatic && settings.terminal);
  s.header = settings.terminal;
  // With --diff nothing is held: the lines and their diffs come from a
  // second pass.
  s.spoolLimit = opts.diff ? 0 : settings.spoolBytes;
  s.verdicts = !opts.rules.empty();
  return std::make_unique<listWriter>(s, out);
}

diffSettings diffsOf(const reportOptions& opts, const manifestRuns& runs, const sipKey& key,
                     const struct stat& beginSt, const struct stat& endSt) {
  diffSettings d;
  d.beginBytes = opts.beginBytes;
  d.endDelta = opts.endDelta;
  d.beginGiven = opts.beginBytesGiven;
  d.endGiven = opts.endDeltaGiven;
  d.beginRun = runs.begin;
  d.endRun = runs.end;
  d.beginManifestMtime = beginSt.st_mtim;
  d.endManifestMtime = endSt.st_mtim;
  if (const char* t = std::getenv("TMPDIR"); t != nullptr) d.spoolDir = t;
  d.text = opts.text;
  d.binaryPatch = opts.binary;
  d.key = key;
  return d;
}

}  // namespace

Result<int> runReport(const reportOptions& opts, const reportSettings& settings) {
  // The selection and the rules first: a pattern or a rules file that
  // cannot be read ends the report before anything is written.
  // A list that begins with "!" excludes from everything, as a git
  // pathspec does. Under the ignore-file rules "**" first would not do
  // that (nothing below the root it covers comes back), so such a list is
  // kept with every "!" turned over and selects what that list does not.
  pathPatternList paths;
  const bool inverted = !opts.paths.empty() && opts.paths.front().starts_with('!');
  for (const std::string& p : opts.paths) {
    std::string text = !inverted ? p : p.starts_with('!') ? p.substr(1) : "!" + p;
    if (auto st = paths.add(text); !st) return fail(st.error().wrap("--path"));
  }
  ruleSet rules;
  for (const std::string& f : opts.rules) {
    if (auto st = rules.readFile(settings.env, f); !st) return fail(st.error().wrap("rules"));
  }

  manifestInput begin(settings.env, opts.beginManifest, "load begin manifest");
  manifestInput end(settings.env, opts.endManifest, "load end manifest");
  if (auto st = begin.open(); !st) return fail(st.error());
  if (auto st = end.open(); !st) return fail(st.error());
  struct stat beginSt, endSt;
  if (auto st = checkNotEmpty(settings.env, begin, "begin manifest", &beginSt); !st) {
    return fail(st.error());
  }
  if (auto st = checkNotEmpty(settings.env, end, "end manifest", &endSt); !st) {
    return fail(st.error());
  }

  // Which run each manifest belongs to, when the runs' summary lines are
  // given; else only what the times suggest.
  std::vector<runSummary> summaries;
  if (!opts.summaries.empty()) {
    auto all = loadSummaries(settings.env, opts.summaries);
    if (!all) return fail(all.error());
    summaries = std::move(*all);
  }
  auto runs = findRuns(begin, end, summaries, beginSt, endSt, settings.notes);
  if (!runs) return fail(runs.error());
  auto key = randomSipKey();
  if (!key) return fail(key.error());
  // A run that the summaries show stopped early never looked at the paths
  // past its last one: they are not reached, never added or deleted.
  runStop beginStop, endStop;
  if (runs->begin != nullptr) {
    auto s = findStop(runs->begin, begin, "begin");
    if (!s) return fail(s.error());
    beginStop = std::move(*s);
  }
  if (runs->end != nullptr) {
    auto s = findStop(runs->end, end, "end");
    if (!s) return fail(s.error());
    endStop = std::move(*s);
  }

  passPlan plan;
  plan.filter = opts.filter;
  // Renames stay additions and deletions under a selection or rules: a
  // directory moved whole is one line, and each path below it must be
  // selected and judged on its own.
  plan.renames = !opts.noRenames && !opts.byDir && opts.paths.empty() && opts.rules.empty();
  // The lists for people fold; the lists for scripts and the table do not.
  plan.foldDirs = !opts.allDirs && !opts.byDir && !opts.nameOnly && !opts.nul &&
                  opts.format != reportFormat::json;
  if (!opts.paths.empty()) plan.paths = &paths;
  plan.pathsInverted = inverted;
  if (!opts.rules.empty()) plan.rules = &rules;
  plan.verdicts.defaultAllow = opts.defaultAllow;
  plan.violationsOnly = opts.violationsOnly;
  plan.securityOnly = opts.security;
  plan.key = *key;
  plan.notes = settings.notes;
  plan.beginStop = &beginStop;
  plan.endStop = &endStop;
  plan.checkFirst = [&](const changeCounts& c) -> Status {
    if (runs->end == nullptr) return {};
    return checkEndRun(*runs->end, c, end, begin);
  };
  plan.countLines = opts.stat || opts.numstat;
  // The old content the search for renames with edits reads, kept for the
  // diffs and the line counts.
  std::unique_ptr<renameSpool> ahead;
  if (plan.renames) {
    plan.findSimilar = [&](renameFinder& found) {
      similarSettings s{diffsOf(opts, *runs, *key, beginSt, endSt), opts.renameScore, kRenameLimit,
                        opts.renameScoreGiven};
      if (opts.diff || plan.countLines) {
        ahead = std::make_unique<renameSpool>(settings.env, *key, s.archives.spoolDir);
        s.keep = ahead.get();
      }
      return findSimilarRenames(settings.env, s, found, settings.notes);
    };
  }
  if (opts.diff || plan.countLines) {
    plan.openDiffs = [&]() -> Result<std::unique_ptr<diffStage>> {
      auto d = diffStage::open(settings.env, diffsOf(opts, *runs, *key, beginSt, endSt));
      if (d && ahead) (*d)->takeAhead(std::move(ahead));
      return d;
    };
  }
  passOutcome first;
  plan.first = &first;
  auto out = makeWriter(opts, settings, *key);
  auto outcome = runPasses(begin, end, *out, plan);
  if (settings.pager != nullptr) {
    settings.pager->finish();
    // The reader quit the pager: what was found stands, unwritten.
    if (!outcome && settings.pager->quit()) outcome = first;
  }
  if (!outcome) return fail(outcome.error());
  // A path not reached is never "no change", and with rules a violation.
  if (outcome->verdicts.on) return outcome->verdicts.violations == 0 ? 0 : 1;
  return outcome->shown.total() == 0 ? 0 : 1;
}

}  // namespace vk
