#include "report/report_plan.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "report/dir_fold.h"
#include "report/format.h"
#include "report/renames.h"

namespace vk {

namespace {

// The passes over a pair of manifests: merged while they are in walk order,
// else through a table of the begin manifest.
class comparison {
 public:
  comparison(manifestInput* begin, manifestInput* end) : begin_(begin), end_(end) {}

  // One pass into sink. The first pass that finds the manifests out of order
  // switches to the table for this and every later pass; what the sink took
  // before the switch is dropped by `restart`. A later pass (restart null)
  // that finds them out of order fails: they changed under the report.
  Result<changeCounts> pass(changeSink* sink, const std::function<void()>& restart) {
    if (!table_) {
      auto b = begin_->rewind();
      if (!b) return fail(b.error());
      auto e = end_->rewind();
      if (!e) return fail(e.error());
      auto r = mergePass(*b, *e, sink);
      if (!r) return fail(r.error());
      if (r->ordered) return r->counts;
      if (!restart) return fail(kManifestsChanged);
      restart();
      auto b2 = begin_->rewind();
      if (!b2) return fail(b2.error());
      auto t = beginTable::load(*b2);
      if (!t) return fail(t.error());
      table_.emplace(std::move(*t));
    }
    auto e = end_->rewind();
    if (!e) return fail(e.error());
    return table_->pass(*e, sink);
  }

 private:
  manifestInput* begin_;
  manifestInput* end_;
  std::optional<beginTable> table_;
};

// Hands everything on, and keeps the first record of each manifest.
class rootWatch : public changeSink {
 public:
  explicit rootWatch(changeSink* inner) : inner_(inner) {}
  void beginRoot(std::string_view raw) override {
    begin_.assign(raw);
    haveBegin_ = true;
    inner_->beginRoot(raw);
  }
  void root(std::string_view raw) override {
    end_.assign(raw);
    haveEnd_ = true;
    inner_->root(raw);
  }
  Status take(const reportChange& c) override { return inner_->take(c); }

  // The note when the two manifests begin at different roots.
  void note(std::vector<std::string>* notes) const {
    if (notes == nullptr || !haveBegin_ || !haveEnd_ || begin_ == end_) return;
    notes->push_back("the manifests were taken at different roots: begin " +
                     quote(begin_, invisibleChar) + ", end " + quote(end_, invisibleChar) +
                     "; a path under one is never the same path under the other");
  }

 private:
  changeSink* inner_;
  std::string begin_, end_;
  bool haveBegin_ = false, haveEnd_ = false;
};

// The first stage after a pass: an added path past the stop of a begin run
// stopped early, and a deleted path past the stop of such an end run, were
// never looked at by that run; they go on as not reached, never as added or
// deleted, and so never into a rename either.
class reachStage : public changeSink {
 public:
  reachStage(const runStop* begin, const runStop* end, changeSink* inner)
      : begin_(begin), end_(end), inner_(inner) {}
  void beginRoot(std::string_view raw) override { inner_->beginRoot(raw); }
  void root(std::string_view raw) override { inner_->root(raw); }
  Status take(const reportChange& c) override {
    const runStop* s = nullptr;
    if (c.kind == reportKind::added) s = begin_;
    if (c.kind == reportKind::deleted) s = end_;
    if (s == nullptr || !s->past(c.raw)) return inner_->take(c);
    (c.kind == reportKind::added ? added_ : deleted_)++;
    reportChange r = c;
    r.kind = reportKind::notReached;
    r.stop = s;
    return inner_->take(r);
  }
  void reset() { added_ = deleted_ = 0; }
  // The counts of a pass with the not-reached paths taken out of added
  // and deleted.
  changeCounts counted(changeCounts c) const {
    c.added -= added_;
    c.deleted -= deleted_;
    c.unreachedAdded = added_;
    c.unreachedDeleted = deleted_;
    return c;
  }

 private:
  const runStop* begin_;
  const runStop* end_;
  changeSink* inner_;
  uint64_t added_ = 0, deleted_ = 0;
};

}  // namespace

// A path outside the root is one no pattern selects.
bool rootRelative(std::string_view root, std::string_view raw, std::string_view* rel) {
  if (raw == root) {
    *rel = {};
    return true;
  }
  if (root == ".") {
    if (raw.empty() || raw[0] == '/' || raw == ".." || raw.starts_with("../")) return false;
    *rel = raw.starts_with("./") ? raw.substr(2) : raw;
    return true;
  }
  if (!root.empty() && root.back() == '/') {
    if (raw.size() <= root.size() || !raw.starts_with(root)) return false;
    *rel = raw.substr(root.size());
    return true;
  }
  if (raw.size() <= root.size() + 1 || !raw.starts_with(root) || raw[root.size()] != '/') {
    return false;
  }
  *rel = raw.substr(root.size() + 1);
  return true;
}

namespace {

bool isDirRecord(const manifestEntry* e) { return e != nullptr && e->Type == kTypeDir; }

// The groups a pass hands to the writer, from `first` to `last`.
struct groupRange {
  changeGroup first = changeGroup::violations;
  changeGroup last = changeGroup::rest;
  bool holds(changeGroup g) const { return g >= first && g <= last; }
};

// The last stage before a writer, the one place where a change is selected
// and judged: the path selection (--path), the verdict (--rules), set on the
// record, --security, the group of the pass, the kind filter, the fold of a
// directory, and the diff of each change that passes them. In the first
// pass `noting` gathers what folding needs (every change, shown or not, may
// explain a directory's times); in the second `folding` marks the
// directories that fold. A violation never folds.
class recordStage : public changeSink {
 public:
  recordStage(const passPlan& plan, reportWriter* out, diffStage* diffs, groupRange part,
              dirFolds* noting, const dirFolds* folding)
      : plan_(plan), out_(out), diffs_(diffs), part_(part), noting_(noting), folding_(folding) {
    if (plan.rules == nullptr) return;
    tally_.on = true;
    origins_.reserve(plan.rules->size());
    for (size_t i = 0; i < plan.rules->size(); i++) origins_.push_back(plan.rules->origin(i));
  }
  void root(std::string_view raw) override {
    root_.assign(raw);
    out_->root(raw);
  }
  Status take(const reportChange& c) override {
    if (noting_ != nullptr) noting_->note(c);
    std::string_view path, oldPath;
    const bool inRoot = rootRelative(root_, c.raw, &path);
    const bool renamed = c.kind == reportKind::renamed;
    const bool oldInRoot = renamed && rootRelative(root_, c.oldRaw, &oldPath);
    const bool security = securityRelevant(c);
    if (security) securityAll_++;
    if (plan_.paths != nullptr) {
      const bool isDir = isDirRecord(c.end ? c.end : c.begin);
      // A path outside the root is selected by no pattern, and by an
      // inverted list (one that begins with "!") as everything else is.
      auto selects = [this](bool inside, std::string_view p, bool dir) {
        const bool matched = inside && plan_.paths->decide(p, dir).matched;
        return matched != plan_.pathsInverted;
      };
      bool in = selects(inRoot, path, isDir);
      if (!in && renamed) in = selects(oldInRoot, oldPath, isDirRecord(c.begin));
      if (!in) return {};
    }
    count(c);
    if (security) security_++;
    reportChange r = c;
    if (plan_.rules != nullptr) {
      const judgement j = judgeChange(c, inRoot, path, oldInRoot, oldPath);
      r.verdict = verdictName(j.what);
      switch (j.from) {
        case judgement::source::rule: r.rule = origins_[static_cast<size_t>(j.rule)]; break;
        case judgement::source::byDefault: r.rule = "default"; break;
        case judgement::source::notReached: r.rule = "not-reached"; break;
      }
      if (j.what == verdict::deny) {
        tally_.violations++;
      } else if (j.what == verdict::allow) {
        tally_.allowed++;
      } else {
        tally_.ignored++;
      }
      if (j.what == verdict::ignore) return {};
      if (j.what == verdict::allow && plan_.violationsOnly) return {};
    }
    if (plan_.securityOnly && !security) return {};
    const changeGroup g = r.violation() ? changeGroup::violations
                          : security    ? changeGroup::security
                                        : changeGroup::rest;
    listed_[static_cast<size_t>(g)]++;
    if (!part_.holds(g)) return {};
    if (!kindShown(plan_.filter, c.kind)) return {};
    if (c.alongDir && !out_->everyPath()) return {};
    if (noting_ != nullptr && !r.violation()) noting_->offer(c);
    if (folding_ != nullptr && !r.violation() && folding_->folds(c)) {
      r.folded = true;
      return out_->take(r);
    }
    if (diffs_ != nullptr && plan_.countLines) {
      lines_ = diffs_->countLines(c);
      r.lines = &lines_;
      return out_->take(r);
    }
    if (diffs_ == nullptr || c.alongDir) return out_->take(r);
    text_.clear();
    diffs_->appendDiff(text_, c);
    r.diff = text_;
    auto st = out_->take(r);
    // One large diff does not keep its buffer for the rest of the pass.
    if (text_.capacity() > kKeepBytes) {
      text_.clear();
      text_.shrink_to_fit();
    }
    return st;
  }

  // Drops the counts (a first pass that starts over).
  void clear() {
    shown_ = {};
    tally_ = {.on = tally_.on};
    security_ = securityAll_ = 0;
    listed_ = {};
  }
  const changeCounts& shown() const { return shown_; }
  const verdictTally& tally() const { return tally_; }
  // The security-relevant changes among those selected, and among all.
  uint64_t security() const { return security_; }
  uint64_t securityAll() const { return securityAll_; }
  // Whether a group took a change (before the kind filter, and so for a
  // later pass with renames in place too).
  bool listed(changeGroup g) const { return listed_[static_cast<size_t>(g)] != 0; }

 private:
  void count(const reportChange& c) {
    switch (c.kind) {
      case reportKind::added: shown_.added++; break;
      case reportKind::deleted: shown_.deleted++; break;
      case reportKind::modified: shown_.modified++; break;
      case reportKind::properties: shown_.properties++; break;
      case reportKind::renamed:
        shown_.added++;
        shown_.deleted++;
        break;
      case reportKind::notReached:
        // Past a begin run's stop the path was added, past an end run's
        // deleted.
        (c.end != nullptr ? shown_.unreachedAdded : shown_.unreachedDeleted)++;
        break;
    }
  }

  // The facts of one side of a change: its path, whether it is a
  // directory, its kind and its reason keys.
  static changeFacts facts(reportKind kind, std::string_view path, const manifestEntry& e) {
    changeFacts f;
    f.path = path;
    f.kind = kind;
    f.isDir = e.Type == kTypeDir;
    f.keys = carriedKeys(e);
    return f;
  }

  judgement judgeChange(const reportChange& c, bool inRoot, std::string_view path, bool oldInRoot,
                        std::string_view oldPath) const {
    const verdictSettings& s = plan_.verdicts;
    // A path outside the root (two roots) is matched by no rule: the
    // default decides it.
    const judgement byDefault{s.defaultAllow ? verdict::allow : verdict::deny,
                              judgement::source::byDefault, -1};
    if (c.kind == reportKind::renamed) {
      if (!inRoot || !oldInRoot) return byDefault;
      return judgeRename(*plan_.rules, s, facts(reportKind::deleted, oldPath, *c.begin),
                         facts(reportKind::added, path, *c.end));
    }
    // A path not reached is judged whatever its root.
    if (!inRoot && c.kind != reportKind::notReached) return byDefault;
    changeFacts f;
    if (c.kind == reportKind::added) {
      f = facts(c.kind, path, *c.end);
    } else if (c.kind == reportKind::deleted) {
      f = facts(c.kind, path, *c.begin);
    } else if (c.kind == reportKind::notReached) {
      // Added past a begin run's stop, or deleted past an end run's.
      f = c.end != nullptr ? facts(reportKind::added, path, *c.end)
                           : facts(reportKind::deleted, path, *c.begin);
    } else {
      f.path = path;
      f.kind = c.kind;
      f.isDir = isDirRecord(c.end);
      f.keys = fieldReasonKeys(c.fields);
      if (c.fields & fieldBit("xa")) f.keys |= changedXattrParts(c.begin->Xattrs, c.end->Xattrs);
    }
    // The one place a path a stopped run did not reach is marked.
    f.notReached = c.kind == reportKind::notReached;
    return judge(*plan_.rules, s, f);
  }

  static constexpr size_t kKeepBytes = 256 * 1024;
  const passPlan& plan_;
  reportWriter* out_;
  diffStage* diffs_;
  groupRange part_;
  dirFolds* noting_;
  const dirFolds* folding_;
  std::string root_;
  std::vector<std::string> origins_;
  changeCounts shown_;
  verdictTally tally_;
  uint64_t security_ = 0, securityAll_ = 0;
  std::array<uint64_t, 3> listed_ = {};
  std::string text_;
  gitLineCounts lines_;
};

// The passes of a writer that lists its changes in groups and writes as it
// goes: one per group the first pass found changes in, a group found empty
// going with the next; one pass of every group for any other writer.
std::vector<groupRange> groupPasses(bool ordered, const recordStage& first) {
  std::vector<changeGroup> found;
  for (changeGroup g : {changeGroup::violations, changeGroup::security, changeGroup::rest}) {
    if (first.listed(g)) found.push_back(g);
  }
  if (!ordered || found.size() < 2) return {groupRange{}};
  std::vector<groupRange> passes;
  for (size_t i = 0; i < found.size(); i++) {
    groupRange r;
    if (i > 0) r.first = found[i];
    if (i + 1 < found.size()) {
      r.last = static_cast<changeGroup>(static_cast<uint8_t>(found[i + 1]) - 1);
    }
    passes.push_back(r);
  }
  return passes;
}

}  // namespace

Result<passOutcome> runPasses(manifestInput& begin, manifestInput& end, reportWriter& out,
                              const passPlan& plan) {
  comparison cmp(&begin, &end);
  // A filter without R shows no rename: the halves of each pass it as the
  // addition and the deletion they are, as without pairing.
  const bool pairing = plan.renames && kindShown(plan.filter, reportKind::renamed);
  std::optional<dirFolds> folds;
  if (plan.foldDirs) folds.emplace(plan.key);
  const bool foldsHeld = folds && out.foldsHeld(&*folds);
  recordStage firstOut(plan, &out, nullptr, groupRange{}, folds ? &*folds : nullptr, nullptr);
  renameFinder renames(&firstOut, plan.key);
  // The search for renames with edits reads the begin archive; with diffs
  // to show, it keeps the begin side of the modified files as it goes.
  renames.keepModified(plan.findSimilar && plan.openDiffs);
  reachStage reach(plan.beginStop, plan.endStop,
                   pairing ? static_cast<changeSink*>(&renames) : &firstOut);
  rootWatch watch(&reach);
  auto passed = cmp.pass(&watch, [&] {
    out.clear();
    renames.clear();
    firstOut.clear();
    reach.reset();
    if (folds) folds->clear();
  });
  if (!passed) return fail(passed.error());
  const changeCounts counts = reach.counted(*passed);
  passOutcome outcome;
  outcome.counts = counts;
  outcome.shown = plan.paths != nullptr ? firstOut.shown() : counts;
  outcome.selected = plan.paths != nullptr;
  outcome.verdicts = firstOut.tally();
  outcome.security = firstOut.security();
  outcome.securityAll = firstOut.securityAll();
  if (plan.checkFirst) {
    if (auto st = plan.checkFirst(counts); !st) return fail(st.error());
  }
  watch.note(plan.notes);
  for (runStop* s : {plan.beginStop, plan.endStop}) {
    if (s == nullptr || s->run == nullptr) continue;
    s->notReached = s == plan.beginStop ? counts.unreachedAdded : counts.unreachedDeleted;
    if (plan.notes) plan.notes->push_back(stopSentence(*s));
    out.stopped(*s);
  }
  size_t renamed = pairing ? renames.settle() : 0;
  if (pairing && plan.findSimilar) {
    if (auto st = plan.findSimilar(renames); !st) return fail(st.error());
    renamed = renames.renameCount();
  }
  // The diffs read the archives in walk order; the begin side of each
  // renamed file is read first, since its old path passes elsewhere than
  // its line.
  auto openDiffs = [&]() -> Result<std::unique_ptr<diffStage>> {
    if (!plan.openDiffs) return std::unique_ptr<diffStage>();
    auto d = plan.openDiffs();
    if (!d) return fail(d.error());
    if (renamed != 0) {
      if (auto st = (*d)->keepRenamed(renames.pairs()); !st) return fail(st.error());
    }
    return std::move(*d);
  };
  auto diffs = openDiffs();
  if (!diffs) return fail(diffs.error());
  if (plan.first != nullptr) *plan.first = outcome;
  if (auto st = out.start(outcome, renamed != 0 ? renames.pairedPaths() : 0); !st) {
    return fail(st.error());
  }
  // Whether a directory folds is known only now (an entry may come after
  // a deep subtree of its directory): the records marked come from a
  // second pass, unless the writer folds what it holds.
  const bool folding = folds && folds->settle();
  if (renamed != 0 || (folding && !foldsHeld) || !out.held(*diffs != nullptr)) {
    out.stream();
    // A writer that lists its changes in groups, writing as it goes, reads
    // the pair once for each group.
    const std::vector<groupRange> parts = groupPasses(out.ordersGroups(), firstOut);
    for (size_t i = 0; i < parts.size(); i++) {
      if (i > 0 && *diffs) {
        diffs->reset();
        diffs = openDiffs();
        if (!diffs) return fail(diffs.error());
      }
      recordStage secondOut(plan, &out, diffs->get(), parts[i], nullptr,
                            folding ? &*folds : nullptr);
      std::unique_ptr<changeSink> applied;
      changeSink* second = &secondOut;
      if (renamed != 0) {
        applied = renames.apply(&secondOut);
        second = applied.get();
      }
      reachStage reachAgain(plan.beginStop, plan.endStop, second);
      auto again = cmp.pass(&reachAgain, nullptr);
      if (!again) return fail(again.error());
      if (auto st = out.flush(); !st) return fail(st.error());
      if (!(reachAgain.counted(*again) == counts)) return fail(kManifestsChanged);
      // The verdicts of the records as written: renames in place.
      if (i == 0) outcome.verdicts = secondOut.tally();
    }
  }
  if (auto st = out.finish(outcome, renamed); !st) return fail(st.error());
  return outcome;
}

}  // namespace vk
