#include "report/list_writer.h"

#include <utility>

#include "report/content_diff.h"

namespace vk {

listWriter::listWriter(const settings& s, reportOutput out) : s_(s), out_(std::move(out)) {
  s_.color = s_.color && s_.form.format == reportFormat::text;
}

Status listWriter::take(const reportChange& c) {
  if (overflowed_) return {};
  appendListRecord(buf_, s_.form, c);
  // JSON carries the diff inside its object; text puts it under the line.
  if (s_.form.format == reportFormat::text) {
    if (s_.color) {
      appendColored(buf_, c.diff);
    } else {
      buf_.append(c.diff);
    }
  }
  if (!streaming_) {
    if (buf_.size() > s_.spoolLimit) {
      overflowed_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
    }
    return {};
  }
  if (buf_.size() >= kFlushBytes) return flush();
  return {};
}

void listWriter::clear() {
  buf_.clear();
  overflowed_ = false;
}

void listWriter::stopped(const runStop& s) {
  stops_.append(stopSentence(s));
  stops_.push_back('\n');
}

Status listWriter::start(const changeCounts& counts, uint64_t renamedPaths) {
  if (!s_.header || s_.form.format != reportFormat::text || s_.form.nameOnly || s_.form.nul) {
    return {};
  }
  return out_.write(countsHeader(counts, renamedPaths) + stops_);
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
