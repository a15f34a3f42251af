#include "report/format.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/siphash.h"
#include "base/text.h"
#include "scan/xattr.h"

namespace vk {

namespace {

constexpr char kLetters[] = {'A', 'D', 'M', 'P', 'R'};
constexpr const char* kNames[] = {"added", "deleted", "modified", "properties", "renamed"};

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

void appendFieldObject(std::string& out, fieldSet fields, const manifestEntry& e) {
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (!(fields & (fieldSet{1} << i))) continue;
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, kManifestFields[i].key);
    out.push_back(':');
    appendValue(out, kManifestFields[i], e);
  }
  out.push_back('}');
}

// A token of the reasons: printable ASCII without blanks or commas, so that
// a line splits at its first three blanks and the reasons at commas.
bool plainToken(std::string_view t) {
  for (char ch : t) {
    if (ch <= ' ' || ch >= 0x7f || ch == ',') return false;
  }
  return !t.empty();
}

// The tokens of a reason: each appended after a comma but the first; the
// key alone when no token could be made.
class tokenList {
 public:
  tokenList(std::string& out, std::string_view key) : out_(out), key_(key), start_(out.size()) {}
  void add(std::string_view head, char sign, std::string_view what) {
    std::string t(head);
    t.push_back(sign);
    t.append(what);
    if (!plainToken(t)) {
      fallback_ = true;
      return;
    }
    if (out_.size() > start_) out_.push_back(',');
    out_.append(t);
  }
  void fallback() { fallback_ = true; }
  ~tokenList() {
    if (out_.size() == start_) {
      out_.append(key_);
    } else if (fallback_) {
      out_.push_back(',');
      out_.append(key_);
    }
  }

 private:
  std::string& out_;
  std::string_view key_;
  size_t start_;
  bool fallback_ = false;
};

// The set-id and sticky bits of an "ms" text; -1 when it is not one.
int setIdBits(std::string_view s) {
  if (s.empty()) return 0;
  if (s.size() != 4 || s[0] < '0' || s[0] > '7' || s.substr(1) != "000") return -1;
  return s[0] - '0';
}

// "ms+4000" for a bit gained, "ms-2000" for one lost.
void appendSetIdTokens(std::string& out, std::string_view b, std::string_view e) {
  tokenList t(out, "ms");
  const int x = setIdBits(b), y = setIdBits(e);
  if (x < 0 || y < 0) return;
  constexpr std::pair<int, const char*> kBits[] = {{4, "4000"}, {2, "2000"}, {1, "1000"}};
  for (const auto& [bit, text] : kBits) {
    if ((y & bit) && !(x & bit)) t.add("ms", '+', text);
    if ((x & bit) && !(y & bit)) t.add("ms", '-', text);
  }
}

using itemMap = std::vector<std::pair<std::string_view, std::string_view>>;

// The items of an "xa" text by name (the text before the first "=").
itemMap xattrItems(std::string_view s) {
  itemMap m;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view item = s.substr(0, nl);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      m.emplace_back(item, std::string_view());
    } else {
      m.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  std::sort(m.begin(), m.end());
  return m;
}

// The parts of a value that the report names: capability names (from
// clauses such as "cap_a,cap_b=ep cap_c+i") or ACL entries ("u:1000:r--").
std::vector<std::string_view> valueParts(std::string_view v, bool caps) {
  std::vector<std::string_view> parts;
  if (v.starts_with("sha256:")) return parts;
  auto split = [&parts](std::string_view s, char sep) {
    while (!s.empty()) {
      size_t k = s.find(sep);
      if (k > 0) parts.push_back(s.substr(0, k));
      if (k == std::string_view::npos) break;
      s.remove_prefix(k + 1);
    }
  };
  if (!caps) {
    split(v, ',');
  } else {
    while (!v.empty()) {
      size_t sp = v.find(' ');
      std::string_view clause = v.substr(0, sp);
      if (!clause.starts_with("rootid=")) {
        size_t op = clause.find_first_of("=+-");
        split(clause.substr(0, op), ',');
      }
      if (sp == std::string_view::npos) break;
      v.remove_prefix(sp + 1);
    }
  }
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  return parts;
}

// What changed in one attribute: "cap+NAME"/"cap-NAME" for capabilities,
// "acl+ENTRY"/"acl-ENTRY" ("dacl" for the default ACL), "xa+NAME",
// "xa-NAME" or "xa~NAME" for any other attribute; "cap~", "acl~" or "dacl~"
// when the value changed in what the parts do not show.
void appendItemTokens(tokenList& t, std::string_view name, const std::string_view* b,
                      const std::string_view* e) {
  std::string_view head;
  if (name == kCapabilityName) {
    head = "cap";
  } else if (name == kAclAccessName) {
    head = "acl";
  } else if (name == kAclDefaultName) {
    head = "dacl";
  } else {
    t.add("xa", b == nullptr ? '+' : (e == nullptr ? '-' : '~'), name);
    return;
  }
  const bool caps = head == "cap";
  std::vector<std::string_view> x, y;
  if (b) x = valueParts(*b, caps);
  if (e) y = valueParts(*e, caps);
  bool any = false;
  // The owner, group and other entries of an access ACL are the mode's
  // permission bits, which "mode" shows.
  auto base = [&head](std::string_view p) {
    return head == "acl" && (p.starts_with("u::") || p.starts_with("g::") || p.starts_with("o::"));
  };
  std::erase_if(x, base);
  std::erase_if(y, base);
  for (std::string_view p : y) {
    if (!std::binary_search(x.begin(), x.end(), p)) {
      t.add(head, '+', p);
      any = true;
    }
  }
  for (std::string_view p : x) {
    if (!std::binary_search(y.begin(), y.end(), p)) {
      t.add(head, '-', p);
      any = true;
    }
  }
  if (!any) t.add(head, '~', "");
}

void appendXattrTokens(std::string& out, std::string_view b, std::string_view e) {
  tokenList t(out, "xa");
  const itemMap x = xattrItems(b), y = xattrItems(e);
  size_t i = 0, j = 0;
  while (i < x.size() || j < y.size()) {
    if (j == y.size() || (i < x.size() && x[i].first < y[j].first)) {
      appendItemTokens(t, x[i].first, &x[i].second, nullptr);
      i++;
    } else if (i == x.size() || y[j].first < x[i].first) {
      appendItemTokens(t, y[j].first, nullptr, &y[j].second);
      j++;
    } else {
      if (x[i].second != y[j].second) {
        appendItemTokens(t, x[i].first, &x[i].second, &y[j].second);
      }
      i++;
      j++;
    }
  }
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
  if (!raw.empty() && raw[0] != '"' && raw.front() != ' ' && raw.back() != ' ' &&
      allPrintable(raw, invisibleChar)) {
    out.append(raw);
  } else {
    out.append(quote(raw, invisibleChar));
  }
}

bool parseKindLetters(std::string_view s, unsigned* set) {
  unsigned m = 0;
  for (char ch : s) {
    const char* at = std::find(std::begin(kLetters), std::end(kLetters), ch);
    if (at == std::end(kLetters)) return false;
    m |= 1u << static_cast<unsigned>(at - std::begin(kLetters));
  }
  *set = m;
  return m != 0;
}

namespace {

// A path of a rename's text line: quoted also when it holds the arrow, so
// that the line splits at it once.
void appendRenamePath(std::string& out, std::string_view raw) {
  if (raw.find(" -> ") != std::string_view::npos) {
    out.append(quote(raw, invisibleChar));
  } else {
    appendShownPath(out, raw);
  }
}

// "C T FIELDS " of a text line.
void appendTextHead(std::string& out, const change& c) {
  const manifestEntry& r = shownRecord(c);
  const bool paired = c.begin && c.end;
  const fieldSet fields = c.fields;
  out.push_back(kLetters[kindIndex(c.kind)]);
  out.push_back(' ');
  const std::string& t = r.Type;
  out.push_back(t.size() == 1 && t[0] > ' ' && t[0] < 0x7F ? t[0] : '?');
  out.push_back(' ');
  if (fields == 0 && c.entries == 0) out.push_back('-');
  bool first = true;
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (!(fields & (fieldSet{1} << i))) continue;
    if (!first) out.push_back(',');
    first = false;
    const std::string_view key = kManifestFields[i].key;
    if (paired && key == "ms") {
      appendSetIdTokens(out, c.begin->SetId, c.end->SetId);
    } else if (paired && key == "xa") {
      appendXattrTokens(out, c.begin->Xattrs, c.end->Xattrs);
    } else {
      out.append(key);
    }
  }
  if (c.entries != 0) {
    if (!first) out.push_back(',');
    out.append("entries=");
    appendJsonUint(out, c.entries);
  }
  out.push_back(' ');
}

}  // namespace

void appendChangeLine(std::string& out, reportFormat f, const change& c) {
  const manifestEntry& r = shownRecord(c);
  const bool paired = c.begin && c.end;
  const fieldSet fields = c.fields;
  if (f == reportFormat::text) {
    appendTextHead(out, c);
    if (c.kind == reportKind::renamed) {
      appendRenamePath(out, c.oldRaw);
      out.append(" -> ");
      appendRenamePath(out, c.raw);
    } else {
      appendShownPath(out, c.raw);
    }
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
  if (c.kind == reportKind::renamed) {
    out.append(",\"op\":");
    appendJsonString(out, c.begin->Path);
    if (!c.begin->PathB64.empty()) {
      out.append(",\"opb\":");
      appendJsonString(out, c.begin->PathB64);
    }
    if (c.entries != 0) {
      out.append(",\"entries\":");
      appendJsonUint(out, c.entries);
    }
  }
  if (paired && (c.kind != reportKind::renamed || fields != 0)) {
    out.append(",\"begin\":");
    appendFieldObject(out, fields, *c.begin);
    out.append(",\"end\":");
    appendFieldObject(out, fields, *c.end);
  }
  out.append("}\n");
}

void appendListRecord(std::string& out, const lineForm& f, const change& c) {
  if (f.format != reportFormat::text || (!f.nameOnly && !f.nul)) {
    appendChangeLine(out, f.format, c);
    return;
  }
  const char end = f.nul ? '\0' : '\n';
  if (!f.nameOnly) {
    appendTextHead(out, c);
    if (c.kind == reportKind::renamed) {
      out.append(c.oldRaw);
      out.push_back('\0');
    }
  }
  if (f.nul) {
    out.append(c.raw);
  } else {
    appendShownPath(out, c.raw);
  }
  out.push_back(end);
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
  Impl(uint32_t d, const sipKey& key) : depth(d), dirs(64, keyedHash{key}) {}
  uint32_t depth;
  std::string root;
  std::unordered_map<std::string, tally, keyedHash> dirs;
  std::string bucket;
};

dirTally::dirTally(uint32_t depth, const sipKey& key) : impl_(std::make_unique<Impl>(depth, key)) {}
dirTally::~dirTally() = default;

void dirTally::root(std::string_view raw) { impl_->root.assign(raw); }

Status dirTally::take(const change& c) {
  // Renames are not charged: the table counts the plain changes.
  if (c.kind == reportKind::properties || c.kind == reportKind::renamed) return {};
  Impl& m = *impl_;
  m.bucket.assign(bucketOf(m.root, c.raw, m.depth));
  tally& t = m.dirs[m.bucket];
  const manifestEntry& r = shownRecord(c);
  const size_t k = kindIndex(c.kind);
  t.entries[k]++;
  if (r.Type == kTypeFile && r.Size > 0) {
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
