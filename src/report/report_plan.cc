#include "report/report_plan.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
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

// The last stage before a writer: the kind filter, and the diff of each
// change that passes it.
class recordStage : public changeSink {
 public:
  recordStage(unsigned filter, reportWriter* out, diffStage* diffs)
      : filter_(filter), out_(out), diffs_(diffs) {}
  void root(std::string_view raw) override { out_->root(raw); }
  Status take(const reportChange& c) override {
    if (!kindShown(filter_, c.kind)) return {};
    if (c.alongDir && !out_->everyPath()) return {};
    if (diffs_ == nullptr || c.alongDir) return out_->take(c);
    text_.clear();
    diffs_->appendDiff(text_, c);
    reportChange r = c;
    r.diff = text_;
    auto st = out_->take(r);
    // One large diff does not keep its buffer for the rest of the pass.
    if (text_.capacity() > kKeepBytes) {
      text_.clear();
      text_.shrink_to_fit();
    }
    return st;
  }

 private:
  static constexpr size_t kKeepBytes = 256 * 1024;
  unsigned filter_;
  reportWriter* out_;
  diffStage* diffs_;
  std::string text_;
};

}  // namespace

Result<changeCounts> runPasses(manifestInput& begin, manifestInput& end, reportWriter& out,
                               const passPlan& plan) {
  comparison cmp(&begin, &end);
  // A filter without R shows no rename: the halves of each pass it as the
  // addition and the deletion they are, as without pairing.
  const bool pairing = plan.renames && kindShown(plan.filter, reportKind::renamed);
  recordStage firstOut(plan.filter, &out, nullptr);
  renameFinder renames(&firstOut, plan.key);
  reachStage reach(plan.beginStop, plan.endStop,
                   pairing ? static_cast<changeSink*>(&renames) : &firstOut);
  rootWatch watch(&reach);
  auto passed = cmp.pass(&watch, [&out, &renames, &reach] {
    out.clear();
    renames.clear();
    reach.reset();
  });
  if (!passed) return fail(passed.error());
  const changeCounts counts = reach.counted(*passed);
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
  const size_t renamed = pairing ? renames.settle() : 0;
  // The diffs read the archives in walk order; the begin side of each
  // renamed file is read first, since its old path passes elsewhere than
  // its line.
  std::unique_ptr<diffStage> diffs;
  if (plan.openDiffs) {
    auto d = plan.openDiffs();
    if (!d) return fail(d.error());
    diffs = std::move(*d);
    if (renamed != 0) {
      if (auto st = diffs->keepRenamed(renames.pairs()); !st) return fail(st.error());
    }
  }
  if (auto st = out.start(counts, renamed != 0 ? renames.pairedPaths() : 0); !st) {
    return fail(st.error());
  }
  if (renamed != 0 || !out.held(diffs != nullptr)) {
    out.stream();
    recordStage secondOut(plan.filter, &out, diffs.get());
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
  }
  if (auto st = out.finish(counts, renamed); !st) return fail(st.error());
  return counts;
}

}  // namespace vk
