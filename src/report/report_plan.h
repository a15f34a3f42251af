// The passes of a report, the same for every output format: the first pass
// over the two manifests, the renames settled, the diffs opened, the second
// pass when the output needs it, and its counts checked against the first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/siphash.h"
#include "report/compare.h"
#include "report/diff_stage.h"
#include "report/manifest_input.h"
#include "report/report_writer.h"
#include "report/rules.h"

namespace vk {

struct passPlan {
  unsigned filter = 0;  // the kinds written, a set of kindBit (all when 0)
  // --path: the changes the list, its counts and the exit status take; null
  // for all. Root-relative paths, decided as git decides an ignore file.
  const pathPatternList* paths = nullptr;
  bool pathsInverted = false;  // the changes `paths` does not select are the ones taken
  // --rules: the verdict on each selected change; null for none. Ignored
  // changes are not written; with `violationsOnly` the allowed neither.
  const ruleSet* rules = nullptr;
  verdictSettings verdicts;
  bool violationsOnly = false;
  // Pair deleted and added paths into renames (only when the filter lets
  // renames through: otherwise each half passes as itself).
  bool renames = true;
  sipKey key;           // for the tables keyed by path
  // After the first pass, before anything is written: the checks that need
  // its counts.
  std::function<Status(const changeCounts&)> checkFirst;
  // Opens the diffs once the renames are settled; unset for none.
  std::function<Result<std::unique_ptr<diffStage>>()> openDiffs;
  // Where the note of two different roots goes, and the note of each run
  // stopped early.
  std::vector<std::string>* notes = nullptr;
  // The runs stopped early (runStop::run null for one that finished): an
  // added path past the begin run's stop and a deleted path past the end
  // run's are handed on as not reached, before the renames see them. The
  // plan fills in their notReached counts after the first pass.
  runStop* beginStop = nullptr;
  runStop* endStop = nullptr;
  // Set to the first pass's outcome before anything is written, for the
  // caller whose output may stop short (a pager that quit).
  passOutcome* first = nullptr;
};

// Runs the passes into `out` and returns what they found. Every change
// meets one stage before the writer (the record stage): the path selection,
// then the verdict, set on the record once, then the kind filter, then the
// diff.
//  1. the first pass, each change through the rename finder (when renames
//     are on) and the record stage into `out`; a pass that finds the
//     manifests out of order starts over on a table of the begin manifest;
//  2. checkFirst, the note of two roots and of each stopped run; each
//     stopped run to out.stopped;
//  3. the renames settled; the diffs opened, and the old content of the
//     renamed files kept;
//  4. out.start;
//  5. with renames to put in place, or output that the first pass could not
//     hold (too much, or diffs to add): the second pass, each change
//     through the renames and the record stage, its diff attached, into
//     `out`; then out.flush, and "the manifests changed while they were
//     read" when its counts are not the first's. A writer that lists the
//     violations first gets two such passes, the violations, then the rest
//     (the diffs opened again for it);
//  6. out.finish.
Result<passOutcome> runPasses(manifestInput& begin, manifestInput& end, reportWriter& out,
                               const passPlan& plan);

}  // namespace vk
