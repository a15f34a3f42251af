#include "report/format.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "report/rules.h"
#include "scan/xattr.h"

namespace vk {

namespace {

constexpr char kLetters[] = {'A', 'D', 'M', 'P', 'R', 'N'};
constexpr const char* kNames[] = {"added",   "deleted", "modified",
                                  "properties", "renamed", "not_reached"};

size_t kindIndex(reportKind k) { return static_cast<size_t>(k); }

// The record a change shows: the end record, or the begin record of a path
// that is gone.
const manifestEntry& shownRecord(const reportChange& c) { return c.end ? *c.end : *c.begin; }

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
    head = kXattrPartKeys[0];
  } else if (name == kAclAccessName) {
    head = kXattrPartKeys[1];
  } else if (name == kAclDefaultName) {
    head = kXattrPartKeys[2];
  } else {
    t.add("xa", b == nullptr ? '+' : (e == nullptr ? '-' : '~'), name);
    return;
  }
  const bool caps = head == kXattrPartKeys[0];
  std::vector<std::string_view> x, y;
  if (b) x = valueParts(*b, caps);
  if (e) y = valueParts(*e, caps);
  bool any = false;
  // The owner, group and other entries of an access ACL are the mode's
  // permission bits, which "mode" shows.
  auto base = [&head](std::string_view p) {
    return head == kXattrPartKeys[1] &&
           (p.starts_with("u::") || p.starts_with("g::") || p.starts_with("o::"));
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

char kindLetter(reportKind k) { return kLetters[kindIndex(k)]; }

void appendReasons(std::string& out, const reportChange& c) {
  if (c.kind == reportKind::notReached && c.stop != nullptr) {
    out.append("stopped=");
    out.append(c.stop->run);
    return;
  }
  const bool paired = c.begin && c.end;
  const fieldSet fields = c.fields;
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

// "C T FIELDS " of a text line, after "VERDICT@RULE " with rules.
void appendTextHead(std::string& out, const reportChange& c) {
  if (!c.verdict.empty()) {
    out.append(c.verdict);
    out.push_back('@');
    out.append(c.rule);
    out.push_back(' ');
  }
  out.push_back(kLetters[kindIndex(c.kind)]);
  out.push_back(' ');
  const std::string& t = shownRecord(c).Type;
  out.push_back(t.size() == 1 && t[0] > ' ' && t[0] < 0x7F ? t[0] : '?');
  out.push_back(' ');
  appendReasons(out, c);
  out.push_back(' ');
}

}  // namespace

void appendJsonMembers(std::string& out, const reportChange& c) {
  const manifestEntry& r = shownRecord(c);
  out.append("\"change\":\"");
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
  if (c.kind == reportKind::notReached && c.stop != nullptr) {
    out.append(",\"stopped\":");
    appendJsonString(out, c.stop->run);
    if (!c.stop->empty) {
      out.append(",\"after\":");
      appendJsonString(out, c.stop->path);
      if (!c.stop->pathB64.empty()) {
        out.append(",\"afterb\":");
        appendJsonString(out, c.stop->pathB64);
      }
    }
  }
  if (!c.verdict.empty()) {
    out.append(",\"verdict\":");
    appendJsonString(out, c.verdict);
    out.append(",\"rule\":");
    appendJsonString(out, c.rule);
  }
  if (c.begin && c.end && (c.kind != reportKind::renamed || c.fields != 0)) {
    out.append(",\"begin\":");
    appendFieldObject(out, c.fields, *c.begin);
    out.append(",\"end\":");
    appendFieldObject(out, c.fields, *c.end);
  }
}

void appendChangeLine(std::string& out, reportFormat f, const reportChange& c) {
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
  out.push_back('{');
  appendJsonMembers(out, c);
  if (!c.diff.empty()) {
    out.append(",\"diff\":");
    appendJsonString(out, c.diff);
  }
  out.append("}\n");
}

void appendListRecord(std::string& out, const lineForm& f, const reportChange& c) {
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

uint64_t writtenBytes(const reportChange& c) {
  if (c.end == nullptr || c.end->Type != kTypeFile || c.end->Size <= 0) return 0;
  const auto size = static_cast<uint64_t>(c.end->Size);
  if (c.kind == reportKind::added) return size;
  if (c.kind != reportKind::modified && c.kind != reportKind::renamed) return 0;
  if (c.begin == nullptr) return size;
  const manifestEntry& b = *c.begin;
  const manifestEntry& e = *c.end;
  if (b.Type != e.Type || b.Size != e.Size) return size;
  const bool sameDigest = !b.Hash.empty() && b.Hash == e.Hash;
  if (sameDigest) return 0;
  // Without a digest on both sides to tell, a new modification time may
  // be new content; a digest that differs or could not be taken is.
  constexpr fieldSet kContent = fieldBit("m") | fieldBit("h") | fieldBit("he");
  return (c.fields & kContent) != 0 ? size : 0;
}


std::string stopSentence(const runStop& s) {
  std::string out = "the ";
  out.append(s.run ? s.run : "?");
  if (s.empty) {
    out.append(" run stopped early before its first path: ");
  } else {
    out.append(" run stopped early after ");
    appendShownPath(out, s.raw);
    out.append(": ");
  }
  appendJsonUint(out, s.notReached);
  out.append(s.empty ? " paths not reached" : " paths past it not reached");
  return out;
}

std::string countsHeader(const changeCounts& c, const changeCounts* all, uint64_t renamedPaths,
                         uint64_t security, uint64_t securityAll) {
  std::string out;
  const std::pair<const char*, uint64_t changeCounts::*> items[] = {
      {"added ", &changeCounts::added},
      {", modified ", &changeCounts::modified},
      {", deleted ", &changeCounts::deleted},
      {", properties only ", &changeCounts::properties},
  };
  for (const auto& [head, member] : items) {
    out.append(head);
    appendJsonUint(out, c.*member);
    if (all != nullptr) {
      out.append(" of ");
      appendJsonUint(out, all->*member);
    }
  }
  out.append("; security-relevant ");
  appendJsonUint(out, security);
  if (all != nullptr) {
    out.append(" of ");
    appendJsonUint(out, securityAll);
  }
  if (renamedPaths != 0) {
    out.append("; shown as renames: ");
    appendJsonUint(out, renamedPaths);
    out.append(" added and ");
    appendJsonUint(out, renamedPaths);
    out.append(" deleted");
  }
  out.push_back('\n');
  return out;
}

}  // namespace vk
