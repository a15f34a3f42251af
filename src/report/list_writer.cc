#include "report/list_writer.h"

#include <utility>

#include "base/json.h"
#include "report/content_diff.h"
#include "report/dir_fold.h"
#include "report/line_color.h"

namespace vk {

listWriter::listWriter(const settings& s, reportOutput out) : s_(s), out_(std::move(out)) {
  s_.color = s_.color && s_.form.format == reportFormat::text;
}

Status listWriter::take(const reportChange& c) {
  if (overflowed_) return {};
  if (c.folded) {
    folded_++;
    return {};
  }
  // Held in the first pass, each group waits behind the one before it.
  std::string* into = &buf_;
  if (!streaming_) {
    const changeGroup g = groupOf(c);
    if (g == changeGroup::security) into = &security_;
    if (g == changeGroup::rest) into = &rest_;
  }
  std::string& to = *into;
  const size_t at = to.size();
  if (s_.color && !everyPath()) {
    line_.clear();
    appendListRecord(line_, s_.form, c);
    appendColoredLine(to, line_, c.verdict.empty() ? 3 : 4);
  } else {
    appendListRecord(to, s_.form, c);
  }
  if (!streaming_ && folds_ != nullptr && !c.violation() && timesOnlyDir(c)) {
    const std::string_view dir = dirKey(c.raw);
    heldDirs_.push_back({&to, at, to.size() - at, std::string(dir)});
    heldDirBytes_ += sizeof(heldDir) + dir.size();
  }
  // JSON carries the diff inside its object; text puts it under the line.
  if (s_.form.format == reportFormat::text) {
    if (s_.color) {
      appendColored(to, c.diff);
    } else {
      to.append(c.diff);
    }
  }
  if (!streaming_) {
    if (buf_.size() + security_.size() + rest_.size() + heldDirBytes_ > s_.spoolLimit) {
      overflowed_ = true;
      for (std::string* held : {&buf_, &security_, &rest_}) {
        held->clear();
        held->shrink_to_fit();
      }
      heldDirs_.clear();
      heldDirs_.shrink_to_fit();
      heldDirBytes_ = 0;
    }
    return {};
  }
  if (buf_.size() >= kFlushBytes) return flush();
  return {};
}

void listWriter::clear() {
  buf_.clear();
  security_.clear();
  rest_.clear();
  overflowed_ = false;
  folded_ = 0;
  heldDirs_.clear();
  heldDirBytes_ = 0;
}

bool listWriter::foldsHeld(const dirFolds* folds) {
  folds_ = folds;
  return true;
}

// Held, the first pass's lines are the output: the lines of the
// directories that fold are cut out of them.
void listWriter::dropFolded() {
  std::string kept;
  for (std::string* b : {&buf_, &security_, &rest_}) {
    size_t from = 0;
    bool cut = false;
    kept.clear();
    for (const heldDir& h : heldDirs_) {
      if (h.in != b || !folds_->changedIn(h.dir)) continue;
      kept.append(*b, from, h.at - from);
      from = h.at + h.size;
      cut = true;
      folded_++;
    }
    if (!cut) continue;
    kept.append(*b, from);
    b->swap(kept);
  }
  heldDirs_.clear();
  heldDirBytes_ = 0;
}

void listWriter::stopped(const runStop& s) {
  stops_.append(stopSentence(s));
  stops_.push_back('\n');
}

Status listWriter::start(const passOutcome& first, uint64_t renamedPaths) {
  if (!s_.header || s_.form.format != reportFormat::text || s_.form.nameOnly || s_.form.nul) {
    return {};
  }
  std::string head = countsHeader(first.shown, first.selected ? &first.counts : nullptr,
                                  renamedPaths, first.security, first.securityAll);
  head.append(stops_);
  if (first.verdicts.on) {
    // Without renames in place (rules list them as additions and
    // deletions), the first pass's verdicts are those of the lines.
    head.append("violations ");
    appendJsonUint(head, first.verdicts.violations);
    head.append(", allowed ");
    appendJsonUint(head, first.verdicts.allowed);
    head.append(", ignored ");
    appendJsonUint(head, first.verdicts.ignored);
    head.push_back('\n');
  }
  return out_.write(head);
}

Status listWriter::finish(const passOutcome&, uint64_t) {
  if (!streaming_ && !heldDirs_.empty()) dropFolded();
  if (auto st = flush(); !st) return st;
  for (std::string* held : {&security_, &rest_}) {
    if (held->empty()) continue;
    auto st = out_.write(*held);
    held->clear();
    if (!st) return st;
  }
  if (folded_ == 0) return {};
  // After the changes, in a line no change line begins like.
  std::string line = "# folded ";
  appendJsonUint(line, folded_);
  line.append(folded_ == 1 ? " directory" : " directories");
  line.append(
      " changed only in their times by entries added, deleted or renamed in them;"
      " --all-dirs lists them\n");
  return out_.write(line);
}

void listWriter::stream() {
  clear();
  streaming_ = true;
}

Status listWriter::flush() {
  if (buf_.empty()) return {};
  auto st = out_.write(buf_);
  buf_.clear();
  // One large diff does not keep its buffer for the rest of the pass.
  if (buf_.capacity() > 4 * kFlushBytes) buf_.shrink_to_fit();
  return st;
}

}  // namespace vk
