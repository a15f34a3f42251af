// The passes of a report, the same for every output format: the first pass
// over the two manifests, the renames settled, the diffs opened, the second
// pass when the output needs it, and its counts checked against the first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/siphash.h"
#include "report/compare.h"
#include "report/diff_stage.h"
#include "report/manifest_input.h"
#include "report/renames.h"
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
  // --security: only the security-relevant changes are written; like the
  // kind filter, it narrows what is written alone, never the counts.
  bool securityOnly = false;
  // Pair deleted and added paths into renames (only when the filter lets
  // renames through: otherwise each half passes as itself).
  bool renames = true;
  // Fold the directories changed in their times alone by entries added,
  // deleted or renamed directly in them: the records of such directories
  // come marked `folded` from a second pass, run for them unless the writer
  // folds what it held (reportWriter::foldsHeld).
  bool foldDirs = false;
  sipKey key;           // for the tables keyed by path
  // After the first pass, before anything is written: the checks that need
  // its counts.
  std::function<Status(const changeCounts&)> checkFirst;
  // With the diffs opened: each record carries the counts of its lines
  // (reportChange::lines) instead of its diff.
  bool countLines = false;
  // After the proven renames: pairs the files left by the likeness of
  // their contents; unset for none.
  std::function<Status(renameFinder&)> findSimilar;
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
// then the verdict, set on the record once, then --security and the kind
// filter, then the diff.
//  1. the first pass, each change through the rename finder (when renames
//     are on) and the record stage into `out`; a pass that finds the
//     manifests out of order starts over on a table of the begin manifest;
//  2. checkFirst, the note of two roots and of each stopped run; each
//     stopped run to out.stopped;
//  3. the renames settled (the proven ones, then by likeness of content);
//     the diffs opened, and the old content of the
//     renamed files kept;
//  4. out.start;
//  5. with renames to put in place, directories to fold (for a writer that
//     does not fold what it held), or output that the first pass could not
//     hold (too much, or diffs to add): the second pass, each change
//     through the renames and the record stage, its diff attached, into
//     `out`; then out.flush, and "the manifests changed while they were
//     read" when its counts are not the first's. A writer that lists its
//     changes in groups (violations, security-relevant, the rest) gets one
//     such pass per group the first pass found changes in, groups found
//     empty going with the next (the diffs opened again for each);
//  6. out.finish.
// The path of a raw manifest path relative to the root a pass began at:
// "" for the root itself; false for a path outside it (two roots).
bool rootRelative(std::string_view root, std::string_view raw, std::string_view* rel);

Result<passOutcome> runPasses(manifestInput& begin, manifestInput& end, reportWriter& out,
                               const passPlan& plan);

}  // namespace vk
