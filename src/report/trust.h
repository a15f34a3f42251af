// Which files the report trusts: a manifest or an archive is taken for its
// run's own when the summary of that run names it by digest and size; with
// no summary, one older than what its run wrote after it is taken for one
// left from an earlier run. Every text of that rule is here.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "report/compare.h"
#include "report/manifest_input.h"
#include "report/summary_lines.h"

namespace vk {

bool olderThan(const timespec& a, const timespec& b);

// A manifest of no bytes is what a run leaves that failed before it wrote
// its first block. Fills *st.
Status checkNotEmpty(Env* env, const manifestInput& m, const char* what, struct stat* st);

// The runs that wrote a pair of manifests, when the summaries name them.
struct manifestRuns {
  const runSummary* begin = nullptr;
  const runSummary* end = nullptr;
};

// Finds each manifest's run among the summaries (none given: both null).
// Refused: a manifest that a summary of its phase names otherwise, and an
// end manifest from a run before the begin manifest's. Without both runs,
// an end manifest older than the begin manifest is noted.
Result<manifestRuns> findRuns(manifestInput& begin, manifestInput& end,
                              const std::vector<runSummary>& summaries, const struct stat& beginSt,
                              const struct stat& endSt, std::vector<std::string>* notes);

// Whether the run that wrote m was stopped early, and where. A run is
// stopped when its summary says "truncated" and one of these holds: an
// error text is a stop's note ("scan ..." ending "; manifest is partial":
// the deadline or the output space); no archive member was dropped
// ("dropped_count" 0, so only a guard can have set it); the summary's
// "entries" is not the number of the manifest's lines (the entry guard
// counts the entry it stops at), or is missing. A truncated run whose
// archive dropped members and whose "entries" matches its lines only left
// members out for the budget: not stopped. For a stopped run the manifest
// is read once for its last path in walk order.
Result<runStop> findStop(const runSummary* run, manifestInput& m, const char* phase);

// An end run counts the begin manifest's distinct paths and the paths
// added and deleted against it, the not-reached ones among them; a pair
// whose counts differ was not its run's pair.
Status checkEndRun(const runSummary& end, const changeCounts& c, const manifestInput& endIn,
                   const manifestInput& beginIn);

// The line that refuses an archive for every change ("cannot show: ...\n"
// or "cannot tell: ...\n"), empty when it is trusted: missing at its
// default place (`missing` says why), not named or named otherwise by the
// summary of its run, or without a summary older than its run's manifest.
// An archive named on the command line that cannot be stat'ed is an error.
Result<std::string> archiveRefusal(Env* env, const std::string& path, bool given,
                                   const runSummary* run, const char* fileName,
                                   const timespec& manifestMtime, const std::string& missing);

}  // namespace vk
