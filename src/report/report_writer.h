// What every output format of the report is: one writer that takes the
// change records of a pass, after the kind filter, the rename rule and the
// diffs, and writes its format. The passes themselves (report_plan.h) are
// the same for every writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "report/compare.h"
#include "report/security.h"

namespace vk {

class dirFolds;

// The verdicts of a pass, with rules: how many changes each verdict took.
struct verdictTally {
  bool on = false;  // rules were given
  uint64_t violations = 0, allowed = 0, ignored = 0;
};

// What the passes found: the counts of every change, the counts of the
// changes --path selects (equal to them without --path), and the verdicts.
struct passOutcome {
  changeCounts counts;
  changeCounts shown;
  bool selected = false;  // --path was given
  verdictTally verdicts;
  // The security-relevant changes among `shown` and among `counts`.
  uint64_t security = 0, securityAll = 0;
};

// The groups of a writer that lists changes in groups, in their order: the
// violations of rules, the security-relevant changes, the rest.
enum class changeGroup : uint8_t { violations, security, rest };
inline changeGroup groupOf(const reportChange& c) {
  if (c.violation()) return changeGroup::violations;
  return securityRelevant(c) ? changeGroup::security : changeGroup::rest;
}

class reportWriter {
 public:
  virtual ~reportWriter() = default;
  // The raw path of the first record of the pass, before any change.
  virtual void root(std::string_view /*raw*/) {}
  virtual Status take(const reportChange& c) = 0;
  // Drops what was taken (a first pass that starts over).
  virtual void clear() = 0;
  // After the first pass: whether what was taken is the whole output, so
  // that no second pass is needed unless renames are put in place.
  // `withDiffs`: the records of a second pass would carry diffs.
  virtual bool held(bool withDiffs) const = 0;
  // When the plan folds directories (reportChange::folded), before the
  // first pass: whether the writer folds what it holds of that pass by
  // itself, asking `folds` (filled by the pass, settled after it, valid
  // until finish). Else the folded records come from a second pass.
  virtual bool foldsHeld(const dirFolds* /*folds*/) { return false; }
  // Whether the writer takes the entries that moved with a directory read
  // as one rename (`alongDir`): the lists that name every path.
  virtual bool everyPath() const { return false; }
  // After the first pass, once for each run stopped early, before start.
  // `s` outlives the writer's last call.
  virtual void stopped(const runStop& /*s*/) {}
  // Before anything is written: the output's head (the counts on a
  // terminal). `renamedPaths`: the added paths (as many deleted ones) that
  // the list shows as renames.
  virtual Status start(const passOutcome& /*first*/, uint64_t /*renamedPaths*/) { return {}; }
  // Whether the writer lists its changes in groups: the violations (with
  // rules), then the security-relevant changes, then the rest, each group in
  // walk order. A pass that writes as it goes then runs once per group that
  // the first pass found changes for; a writer that holds its output sorts
  // what it holds.
  virtual bool ordersGroups() const { return false; }
  // Before the second pass: drops what was taken; from now on the records
  // may be written as they come.
  virtual void stream() { clear(); }
  // After the second pass, before its counts are checked.
  virtual Status flush() { return {}; }
  // The end: writes what is held. `renamed` is the number of renames the
  // pass handed on (before the kind filter).
  virtual Status finish(const passOutcome& outcome, uint64_t renamed) = 0;
};

// Where a writer writes.
struct reportOutput {
  int fd = 1;
  std::string name = "standard output";
  Sink* sink = nullptr;  // the pager, when the output goes through one
  Status write(std::string_view s) const {
    if (sink != nullptr) return sink->writeAll(s);
    return writeAllFd(fd, s.data(), s.size(), name);
  }
};

}  // namespace vk
