#include "report/format.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "delta/begin_index.h"

namespace vk {

namespace {

constexpr char kLetters[] = {'A', 'D', 'M', 'P'};
constexpr const char* kNames[] = {"added", "deleted", "modified", "properties"};

size_t kindIndex(reportKind k) { return static_cast<size_t>(k); }

// The record a change shows: the end record, or the begin record of a path
// that is gone.
const manifestEntry& shownRecord(const change& c) { return c.end ? *c.end : *c.begin; }

void appendValue(std::string& out, const manifestField& f, const manifestEntry& e) {
  switch (f.kind) {
    case fieldKind::text:
    case fieldKind::word: appendJsonString(out, e.*f.text); break;
    case fieldKind::integer: appendJsonInt(out, e.*f.integer); break;
    case fieldKind::real:
      if (!appendJsonFloat(out, e.*f.real)) out.append("null");
      break;
  }
}

void appendFieldObject(std::string& out, uint32_t fields, const manifestEntry& e) {
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (!(fields & (uint32_t{1} << i))) continue;
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, kManifestFields[i].key);
    out.push_back(':');
    appendValue(out, kManifestFields[i], e);
  }
  out.push_back('}');
}

// Characters that show as nothing, so that a name holding them looks like
// another: the Default_Ignorable_Code_Point property of Unicode 15.1
// (DerivedCoreProperties.txt), which takes in the Hangul fillers U+115F,
// U+1160, U+3164 and U+FFA0, named here all the same. The report's text
// form escapes them besides what the quoted form escapes; the tool's own
// messages keep the quoted form as it is.
struct codeRange {
  char32_t lo, hi;
};
constexpr codeRange kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

}  // namespace

bool invisibleChar(char32_t c) {
  for (const codeRange& r : kInvisible) {
    if (c < r.lo) return false;
    if (c <= r.hi) return true;
  }
  return false;
}

void appendShownPath(std::string& out, std::string_view raw) {
  if (!raw.empty() && raw[0] != '"' && allPrintable(raw, invisibleChar)) {
    out.append(raw);
  } else {
    out.append(quote(raw, invisibleChar));
  }
}

void appendChangeLine(std::string& out, reportFormat f, const change& c) {
  const manifestEntry& r = shownRecord(c);
  const bool paired = c.begin && c.end;
  const uint32_t fields = c.fields;
  if (f == reportFormat::text) {
    out.push_back(kLetters[kindIndex(c.kind)]);
    out.push_back(' ');
    const std::string& t = r.Type;
    out.push_back(t.size() == 1 && t[0] > ' ' && t[0] < 0x7F ? t[0] : '?');
    out.push_back(' ');
    if (fields == 0) out.push_back('-');
    bool first = true;
    for (size_t i = 0; i < kManifestFieldCount; i++) {
      if (!(fields & (uint32_t{1} << i))) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(kManifestFields[i].key);
    }
    out.push_back(' ');
    appendShownPath(out, c.raw);
    out.push_back('\n');
    return;
  }
  out.append("{\"change\":\"");
  out.append(kNames[kindIndex(c.kind)]);
  out.append("\",\"t\":");
  appendJsonString(out, r.Type);
  out.append(",\"p\":");
  appendJsonString(out, r.Path);
  if (!r.PathB64.empty()) {
    out.append(",\"pb\":");
    appendJsonString(out, r.PathB64);
  }
  if (paired) {
    out.append(",\"begin\":");
    appendFieldObject(out, fields, *c.begin);
    out.append(",\"end\":");
    appendFieldObject(out, fields, *c.end);
  }
  out.append("}\n");
}

std::string countsHeader(const changeCounts& c) {
  std::string out = "added ";
  appendJsonUint(out, c.added);
  out.append(", modified ");
  appendJsonUint(out, c.modified);
  out.append(", deleted ");
  appendJsonUint(out, c.deleted);
  out.append(", properties only ");
  appendJsonUint(out, c.properties);
  out.push_back('\n');
  return out;
}

namespace {

struct tally {
  uint64_t entries[3] = {0, 0, 0};  // added, deleted, modified
  uint64_t bytes[3] = {0, 0, 0};
  uint64_t totalEntries() const { return entries[0] + entries[1] + entries[2]; }
  uint64_t totalBytes() const {
    uint64_t t = 0;
    for (uint64_t b : bytes) t = b > std::numeric_limits<uint64_t>::max() - t ? UINT64_MAX : t + b;
    return t;
  }
};

struct keyedHash {
  sipKey key;
  size_t operator()(const std::string& s) const { return static_cast<size_t>(pathKey(key, s)); }
};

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
  explicit Impl(uint32_t d) : depth(d), dirs(64, keyedHash{keyOrZero()}) {}
  static sipKey keyOrZero() {
    auto k = randomIndexKeys();
    return k ? k->path : sipKey{};
  }
  uint32_t depth;
  std::string root;
  std::unordered_map<std::string, tally, keyedHash> dirs;
  std::string bucket;
};

dirTally::dirTally(uint32_t depth) : impl_(std::make_unique<Impl>(depth)) {}
dirTally::~dirTally() = default;

void dirTally::root(std::string_view raw) { impl_->root.assign(raw); }

Status dirTally::take(const change& c) {
  if (c.kind == reportKind::properties) return {};
  Impl& m = *impl_;
  m.bucket.assign(bucketOf(m.root, c.raw, m.depth));
  tally& t = m.dirs[m.bucket];
  const manifestEntry& r = shownRecord(c);
  const size_t k = kindIndex(c.kind);
  t.entries[k]++;
  if (r.Type == "f" && r.Size > 0) {
    const auto s = static_cast<uint64_t>(r.Size);
    t.bytes[k] = s > UINT64_MAX - t.bytes[k] ? UINT64_MAX : t.bytes[k] + s;
  }
  return {};
}

void dirTally::clear() { impl_->dirs.clear(); }

std::string dirTally::table(reportFormat f) const {
  std::vector<std::pair<std::string_view, const tally*>> rows;
  rows.reserve(impl_->dirs.size());
  for (const auto& [dir, t] : impl_->dirs) rows.emplace_back(dir, &t);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second->totalBytes() != b.second->totalBytes()) {
      return a.second->totalBytes() > b.second->totalBytes();
    }
    if (a.second->totalEntries() != b.second->totalEntries()) {
      return a.second->totalEntries() > b.second->totalEntries();
    }
    return walkOrder(a.first, b.first) < 0;
  });
  // Columns in the order added, modified, deleted; tally slots 0, 2, 1.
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
      out.append("}\n");
    }
    return out;
  }
  // Text: six right-aligned number columns, then the directory.
  std::vector<std::string> cells;
  cells.reserve(rows.size() * 6);
  size_t width[6];
  for (size_t i = 0; i < 3; i++) {
    width[2 * i] = std::string_view(kHeads[i]).size();
    width[2 * i + 1] = std::string_view("bytes").size();
  }
  for (const auto& [dir, t] : rows) {
    for (size_t i = 0; i < 3; i++) {
      for (size_t j = 0; j < 2; j++) {
        std::string cell;
        appendJsonUint(cell, j == 0 ? t->entries[kOrder[i]] : t->bytes[kOrder[i]]);
        width[2 * i + j] = std::max(width[2 * i + j], cell.size());
        cells.push_back(std::move(cell));
      }
    }
  }
  auto pad = [&out](std::string_view s, size_t w) {
    out.append(w - s.size(), ' ');
    out.append(s);
    out.append("  ");
  };
  for (size_t i = 0; i < 3; i++) {
    pad(kHeads[i], width[2 * i]);
    pad("bytes", width[2 * i + 1]);
  }
  out.append("directory\n");
  for (size_t r = 0; r < rows.size(); r++) {
    for (size_t c = 0; c < 6; c++) pad(cells[r * 6 + c], width[c]);
    appendShownPath(out, rows[r].first);
    out.push_back('\n');
  }
  return out;
}

}  // namespace vk
