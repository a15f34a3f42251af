#include "report/dir_table.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/keyed_map.h"
#include "base/saturate.h"
#include "base/text.h"
#include "report/format.h"

namespace vk {

namespace {

struct dirCounts {
  uint64_t entries[3] = {0, 0, 0};  // added, deleted, modified
  uint64_t bytes[3] = {0, 0, 0};
  uint64_t violations = 0, allowed = 0;  // with rules, every change shown (properties too)
  uint64_t totalEntries() const { return entries[0] + entries[1] + entries[2]; }
  uint64_t totalBytes() const {
    uint64_t t = 0;
    for (uint64_t b : bytes) t = addSat(t, b);
    return t;
  }
};

size_t kindIndex(reportKind k) { return static_cast<size_t>(k); }

// The directory a change at raw is charged to: below root, the first
// `depth` components of its parent directory; the root's own record to the
// root; a path outside the root to its parent directory. The walk names
// the entries of "/" "/NAME", of "." "NAME" and of any other root
// "ROOT/NAME".
std::string_view bucketOf(std::string_view root, std::string_view raw, uint32_t depth) {
  if (raw == root) return root;
  size_t pos;  // where the first component below the root begins
  bool under;
  if (root == ".") {
    pos = 0;
    under = !raw.empty() && raw[0] != '/' && raw != ".." && !raw.starts_with("../");
  } else if (!root.empty() && root.back() == '/') {
    pos = root.size();
    under = raw.size() > pos && raw.starts_with(root);
  } else {
    pos = root.size() + 1;
    under = raw.size() > pos && raw.starts_with(root) && raw[root.size()] == '/';
  }
  if (!under) {
    size_t slash = raw.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return raw.substr(0, slash == 0 ? 1 : slash);
  }
  size_t end = std::string_view::npos;
  for (uint32_t k = 0; k < depth; k++) {
    size_t slash = raw.find('/', pos);
    if (slash == std::string_view::npos) break;
    end = slash;
    pos = slash + 1;
  }
  return end == std::string_view::npos ? root : raw.substr(0, end);
}

}  // namespace

struct dirTally::Impl {
  Impl(uint32_t d, const sipKey& key, reportFormat f, reportOutput o)
      : depth(d), format(f), out(std::move(o)), dirs(key, 64) {}
  uint32_t depth;
  reportFormat format;
  reportOutput out;
  std::string root;
  bool verdicts = false;  // rules gave the changes verdicts
  keyedMap<std::string, dirCounts> dirs;
  std::string bucket;
  std::vector<const runStop*> stops;
};

dirTally::dirTally(uint32_t depth, const sipKey& key, reportFormat f, reportOutput out)
    : impl_(std::make_unique<Impl>(depth, key, f, std::move(out))) {}
dirTally::~dirTally() = default;

void dirTally::root(std::string_view raw) { impl_->root.assign(raw); }

Status dirTally::take(const reportChange& c) {
  // Renames are not charged: the table counts the plain changes. With
  // rules, every change is counted by its verdict. A path a stopped run
  // never reached is neither added nor deleted: it is counted under the
  // table, with the stop.
  if (c.kind == reportKind::renamed || c.kind == reportKind::notReached) return {};
  if (c.kind == reportKind::properties && c.verdict.empty()) return {};
  Impl& m = *impl_;
  m.bucket.assign(bucketOf(m.root, c.raw, m.depth));
  dirCounts& t = m.dirs[m.bucket];
  if (!c.verdict.empty()) {
    m.verdicts = true;
    (c.violation() ? t.violations : t.allowed)++;
  }
  if (c.kind == reportKind::properties) return {};
  const size_t k = kindIndex(c.kind);
  t.entries[k]++;
  // Added and modified: the content written (none for attributes alone);
  // deleted: the begin size.
  uint64_t s = 0;
  if (c.kind == reportKind::deleted) {
    if (c.begin->Type == kTypeFile && c.begin->Size > 0) s = static_cast<uint64_t>(c.begin->Size);
  } else {
    s = writtenBytes(c);
  }
  t.bytes[k] = addSat(t.bytes[k], s);
  return {};
}

void dirTally::clear() { impl_->dirs.clear(); }

void dirTally::stopped(const runStop& s) { impl_->stops.push_back(&s); }

Status dirTally::finish(const passOutcome& o, uint64_t) {
  impl_->verdicts = impl_->verdicts || o.verdicts.on;
  std::string out = table(impl_->format);
  // Each run stopped early, after the rows: text, its sentence; JSON, an
  // object {"stopped":RUN,"after":PATH,"afterb":...,"not_reached":N}.
  for (const runStop* s : impl_->stops) {
    if (impl_->format != reportFormat::json) {
      out.append(stopSentence(*s));
      out.push_back('\n');
      continue;
    }
    out.append("{\"stopped\":");
    appendJsonString(out, s->run);
    if (!s->empty) {
      out.append(",\"after\":");
      appendJsonString(out, s->path);
      if (!s->pathB64.empty()) {
        out.append(",\"afterb\":");
        appendJsonString(out, s->pathB64);
      }
    }
    out.append(",\"not_reached\":");
    appendJsonUint(out, s->notReached);
    out.append("}\n");
  }
  return impl_->out.write(out);
}

std::string dirTally::table(reportFormat f) const {
  std::vector<std::pair<std::string_view, const dirCounts*>> rows;
  rows.reserve(impl_->dirs.size());
  for (const auto& [dir, t] : impl_->dirs) rows.emplace_back(dir, &t);
  const bool verdicts = impl_->verdicts;
  std::sort(rows.begin(), rows.end(), [verdicts](const auto& a, const auto& b) {
    if (verdicts && a.second->violations != b.second->violations) {
      return a.second->violations > b.second->violations;
    }
    if (a.second->totalBytes() != b.second->totalBytes()) {
      return a.second->totalBytes() > b.second->totalBytes();
    }
    if (a.second->totalEntries() != b.second->totalEntries()) {
      return a.second->totalEntries() > b.second->totalEntries();
    }
    return walkOrder(a.first, b.first) < 0;
  });
  // Columns in the order added, modified, deleted; dirCounts slots 0, 2, 1.
  constexpr size_t kOrder[] = {0, 2, 1};
  constexpr const char* kHeads[] = {"added", "modified", "deleted"};
  std::string out;
  if (f == reportFormat::json) {
    for (const auto& [dir, t] : rows) {
      out.append("{\"p\":");
      appendJsonString(out, dir);
      if (!validUtf8(dir)) {
        out.append(",\"pb\":\"");
        appendBase64(out, dir);
        out.push_back('"');
      }
      for (size_t i = 0; i < 3; i++) {
        out.append(",\"").append(kHeads[i]).append("\":");
        appendJsonUint(out, t->entries[kOrder[i]]);
        out.append(",\"").append(kHeads[i]).append("_bytes\":");
        appendJsonUint(out, t->bytes[kOrder[i]]);
      }
      if (verdicts) {
        out.append(",\"violations\":");
        appendJsonUint(out, t->violations);
        out.append(",\"allowed\":");
        appendJsonUint(out, t->allowed);
      }
      out.append("}\n");
    }
    return out;
  }
  // Text: six right-aligned number columns (eight with rules: the
  // violations and the allowed changes first), then the directory.
  const size_t cols = verdicts ? 8 : 6;
  const size_t lead = verdicts ? 2 : 0;
  std::vector<std::string> cells;
  cells.reserve(rows.size() * cols);
  size_t width[8];
  width[0] = std::string_view("violations").size();
  width[1] = std::string_view("allowed").size();
  for (size_t i = 0; i < 3; i++) {
    width[lead + 2 * i] = std::string_view(kHeads[i]).size();
    width[lead + 2 * i + 1] = std::string_view("bytes").size();
  }
  for (const auto& [dir, t] : rows) {
    if (verdicts) {
      for (size_t j = 0; j < 2; j++) {
        std::string cell;
        appendJsonUint(cell, j == 0 ? t->violations : t->allowed);
        width[j] = std::max(width[j], cell.size());
        cells.push_back(std::move(cell));
      }
    }
    for (size_t i = 0; i < 3; i++) {
      for (size_t j = 0; j < 2; j++) {
        std::string cell;
        appendJsonUint(cell, j == 0 ? t->entries[kOrder[i]] : t->bytes[kOrder[i]]);
        width[lead + 2 * i + j] = std::max(width[lead + 2 * i + j], cell.size());
        cells.push_back(std::move(cell));
      }
    }
  }
  auto pad = [&out](std::string_view s, size_t w) {
    out.append(w - s.size(), ' ');
    out.append(s);
    out.append("  ");
  };
  if (verdicts) {
    pad("violations", width[0]);
    pad("allowed", width[1]);
  }
  for (size_t i = 0; i < 3; i++) {
    pad(kHeads[i], width[lead + 2 * i]);
    pad("bytes", width[lead + 2 * i + 1]);
  }
  out.append("directory\n");
  for (size_t r = 0; r < rows.size(); r++) {
    for (size_t c = 0; c < cols; c++) pad(cells[r * cols + c], width[c]);
    appendShownPath(out, rows[r].first);
    out.push_back('\n');
  }
  return out;
}

}  // namespace vk
