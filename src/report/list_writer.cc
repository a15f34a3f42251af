#include "report/list_writer.h"

#include <utility>

#include "base/json.h"
#include "report/content_diff.h"
#include "report/line_color.h"

namespace vk {

listWriter::listWriter(const settings& s, reportOutput out) : s_(s), out_(std::move(out)) {
  s_.color = s_.color && s_.form.format == reportFormat::text;
}

Status listWriter::take(const reportChange& c) {
  if (overflowed_) return {};
  // Held in the first pass, the allowed changes wait behind the violations.
  std::string& to = !streaming_ && s_.verdicts && !c.violation() ? rest_ : buf_;
  if (s_.color && !everyPath()) {
    line_.clear();
    appendListRecord(line_, s_.form, c);
    appendColoredLine(to, line_, c.verdict.empty() ? 3 : 4);
  } else {
    appendListRecord(to, s_.form, c);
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
    if (buf_.size() + rest_.size() > s_.spoolLimit) {
      overflowed_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
      rest_.clear();
      rest_.shrink_to_fit();
    }
    return {};
  }
  if (buf_.size() >= kFlushBytes) return flush();
  return {};
}

void listWriter::clear() {
  buf_.clear();
  rest_.clear();
  overflowed_ = false;
}

void listWriter::stopped(const runStop& s) {
  stops_.append(stopSentence(s));
  stops_.push_back('\n');
}

Status listWriter::start(const passOutcome& first, uint64_t renamedPaths) {
  if (!s_.header || s_.form.format != reportFormat::text || s_.form.nameOnly || s_.form.nul) {
    return {};
  }
  std::string head =
      countsHeader(first.shown, first.selected ? &first.counts : nullptr, renamedPaths);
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
  if (auto st = flush(); !st) return st;
  if (rest_.empty()) return {};
  auto st = out_.write(rest_);
  rest_.clear();
  return st;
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
