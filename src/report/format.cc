#include "report/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "delta/change_rule.h"
#include "report/rules.h"
#include "scan/xattr.h"

namespace vk {

namespace {

constexpr char kLetters[] = {'A', 'D', 'M', 'P', 'R', 'N'};
constexpr const char* kNames[] = {"added",   "deleted", "modified",
                                  "properties", "renamed", "not_reached"};

size_t kindIndex(reportKind k) { return static_cast<size_t>(k); }

// The row of a key in kManifestFields.
constexpr size_t fieldRow(std::string_view key) {
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (key == kManifestFields[i].key) return i;
  }
  return kManifestFieldCount;
}
constexpr size_t kModeRow = fieldRow("mode"), kSetIdRow = fieldRow("ms"), kRdevRow = fieldRow("rd");
static_assert(kModeRow < kManifestFieldCount && kSetIdRow < kManifestFieldCount &&
              kRdevRow < kManifestFieldCount);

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

// ,"KEY_iso":"..." after a time: its ISO 8601 form, null for none.
void appendIsoMember(std::string& out, const manifestField& f, const manifestEntry& e) {
  out.append(",\"");
  out.append(f.key);
  out.append("_iso\":");
  const size_t mark = out.size();
  out.push_back('"');
  if (appendIsoTime(out, e.*f.real)) {
    out.push_back('"');
  } else {
    out.resize(mark);
    out.append("null");
  }
}

// The object of the given fields of e; with `iso`, each time followed by
// its ISO form.
void appendFieldObject(std::string& out, fieldSet fields, const manifestEntry& e,
                       bool iso = false) {
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (!(fields & (fieldSet{1} << i))) continue;
    if (!first) out.push_back(',');
    first = false;
    const manifestField& f = kManifestFields[i];
    appendJsonString(out, f.key);
    out.push_back(':');
    appendValue(out, f, e);
    if (iso && f.kind == fieldKind::real) appendIsoMember(out, f, e);
  }
  out.push_back('}');
}

// The fields of e that its manifest line holds, but the path's, by the
// line's rule of presence.
fieldSet recordedFields(const manifestEntry& e) {
  fieldSet s = 0;
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    const manifestField& f = kManifestFields[i];
    if (f.role == fieldRole::path) continue;
    bool on = false;
    switch (f.when) {
      case presence::always: on = true; break;
      case presence::strict: on = e.Strict; break;
      case presence::nonEmpty:
        switch (f.kind) {
          case fieldKind::text:
          case fieldKind::word: on = !(e.*f.text).empty(); break;
          case fieldKind::integer: on = e.*f.integer != 0; break;
          case fieldKind::real: on = std::isfinite(e.*f.real) && e.*f.real != 0; break;
        }
        break;
    }
    if (on) s |= fieldSet{1} << i;
  }
  return s;
}

// A byte that a value in the reasons keeps as it is: printable ASCII but the
// blank and the delimiters of the field (",", "=", ">") and of the escape
// ("%"). Every other byte is written "%XX".
bool reasonSafe(unsigned char ch) {
  return ch > ' ' && ch < 0x7f && ch != ',' && ch != '=' && ch != '>' && ch != '%';
}

// Appends a value for the reasons: escaped, or, when the escaped form would
// be longer than kReasonValueMax, "%sha256:" and the first 16 hex digits of
// the digest of the value. False (nothing appended) when the digest cannot
// be taken.
bool appendReasonValue(std::string& out, std::string_view v) {
  size_t n = 0;
  for (char ch : v) n += reasonSafe(static_cast<unsigned char>(ch)) ? size_t{1} : size_t{3};
  if (n > kReasonValueMax) {
    sha256 d;
    std::string hex;
    if (!d.start() || !d.add(v.data(), v.size()) || !d.finishHex(hex)) return false;
    out.append("%sha256:");
    out.append(hex, 0, 16);
    return true;
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : v) {
    const auto u = static_cast<unsigned char>(ch);
    if (reasonSafe(u)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return true;
}

// A content digest as the manifest writes it: 64 lower-case hex digits.
bool digestText(std::string_view v) {
  return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// A time that the manifest does not write: one that is not finite, and 0
// for the times other than "m" (a birth or status-change time of 0 is none;
// an "m" of 0 is the epoch).
bool unsetTime(std::string_view key, double v) {
  return !std::isfinite(v) || (v == 0 && key != "m");
}

// Appends the value of field f of e for the reasons: a time in ISO 8601
// (the number when it has no such form, nothing when it is not set), a
// digest by its first 12 hex digits, an integer in decimal, a text escaped
// (appendReasonValue). False when nothing could be appended for a text.
bool appendFieldValue(std::string& out, const manifestField& f, const manifestEntry& e) {
  switch (f.kind) {
    case fieldKind::text:
    case fieldKind::word: {
      const std::string& v = e.*f.text;
      const std::string_view key = f.key;
      if ((key == "h" || key == "rh") && digestText(v)) {
        out.append(v, 0, 12);
        return true;
      }
      return appendReasonValue(out, v);
    }
    case fieldKind::integer: appendJsonInt(out, e.*f.integer); return true;
    case fieldKind::real: {
      const double v = e.*f.real;
      if (unsetTime(f.key, v)) return true;
      if (!appendIsoTime(out, v)) (void)appendJsonFloat(out, v);
      return true;
    }
  }
  return false;
}

// The tokens of one key: each appended after a comma but the first; the
// key alone when no token could be made, and after the others when one
// could not be.
class tokenList {
 public:
  tokenList(std::string& out, std::string_view key) : out_(out), key_(key), start_(out.size()) {}
  // Begins a token: the comma before it, then the head and sign; returns
  // the text to append the rest to.
  std::string& open(std::string_view head, char sign) {
    mark_ = out_.size();
    if (out_.size() > start_) out_.push_back(',');
    out_.append(head);
    if (sign != 0) out_.push_back(sign);
    return out_;
  }
  // Takes back the token begun last, which could not be made.
  void drop() {
    out_.resize(mark_);
    fallback_ = true;
  }
  // A token of a head, a sign and an escaped text.
  void add(std::string_view head, char sign, std::string_view what) {
    if (!appendReasonValue(open(head, sign), what)) drop();
  }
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
  size_t mark_ = 0;
  bool fallback_ = false;
};

// "KEY=OLD>NEW" of field f; the key alone when a value cannot be shown.
void appendChangedField(std::string& out, const manifestField& f, const manifestEntry& b,
                        const manifestEntry& e) {
  const size_t mark = out.size();
  out.append(f.key);
  out.push_back('=');
  bool ok = appendFieldValue(out, f, b);
  if (ok) {
    out.push_back('>');
    ok = appendFieldValue(out, f, e);
  }
  if (!ok) {
    out.resize(mark);
    out.append(f.key);
  }
}

// "KEY=VALUE" of field f of an added entry; the key alone when the value
// cannot be shown.
void appendFieldToken(std::string& out, const manifestField& f, const manifestEntry& e) {
  const size_t mark = out.size();
  out.append(f.key);
  out.push_back('=');
  if (!appendFieldValue(out, f, e)) {
    out.resize(mark);
    out.append(f.key);
  }
}

// The set-id and sticky bits of an "ms" text; -1 when it is not one.
int setIdBits(std::string_view s) {
  if (s.empty()) return 0;
  if (s.size() != 4 || s[0] < '0' || s[0] > '7' || s.substr(1) != "000") return -1;
  return s[0] - '0';
}

// "ms+4000" for a bit gained, "ms-2000" for one lost; false (nothing
// appended) when a text is not one of set-id bits or no bit differs.
bool appendSetIdTokens(std::string& out, std::string_view b, std::string_view e) {
  const int x = setIdBits(b), y = setIdBits(e);
  if (x < 0 || y < 0 || x == y) return false;
  tokenList t(out, "ms");
  constexpr std::pair<int, const char*> kBits[] = {{4, "4000"}, {2, "2000"}, {1, "1000"}};
  for (const auto& [bit, text] : kBits) {
    if ((y & bit) && !(x & bit)) t.open("ms", '+').append(text);
    if ((x & bit) && !(y & bit)) t.open("ms", '-').append(text);
  }
  return true;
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
// "acl+ENTRY"/"acl-ENTRY" ("dacl" for the default ACL), "xa+NAME=NEW",
// "xa-NAME" or "xa~NAME=OLD>NEW" for any other attribute; "cap~", "acl~" or
// "dacl~" when the value changed in what the parts do not show. Names,
// parts and values are escaped (appendReasonValue).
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
    std::string& o = t.open("xa", b == nullptr ? '+' : (e == nullptr ? '-' : '~'));
    bool ok = appendReasonValue(o, name);
    if (ok && e != nullptr) {
      o.push_back('=');
      if (b != nullptr) {
        ok = appendReasonValue(o, *b);
        o.push_back('>');
      }
      ok = ok && appendReasonValue(o, *e);
    }
    if (!ok) t.drop();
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

// The tokens of what changed between two "xa" texts; with `reviewed`, of
// the capabilities and ACLs alone.
void appendXattrTokens(std::string& out, std::string_view b, std::string_view e,
                       bool reviewed = false) {
  tokenList t(out, "xa");
  itemMap x = xattrItems(b), y = xattrItems(e);
  if (reviewed) {
    auto other = [](const auto& item) {
      return item.first != kCapabilityName && item.first != kAclAccessName &&
             item.first != kAclDefaultName;
    };
    std::erase_if(x, other);
    std::erase_if(y, other);
  }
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

bool appendIsoTime(std::string& out, double v) {
  // 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
  if (!std::isfinite(v) || v < -62167219200.0 || v >= 253402300800.0) return false;
  // The shortest digits that read back as v (those the manifest holds), as
  // d.ddde±XX, laid out as whole seconds and the digits of the fraction.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return false;
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const size_t e = s.find('e');
  if (e == std::string_view::npos || e + 2 >= s.size()) return false;
  int exp = 0;
  const char* ep = s.data() + e + 2;
  if (std::from_chars(ep, s.data() + s.size(), exp).ec != std::errc()) return false;
  if (s[e + 1] == '-') exp = -exp;
  char digits[24];
  size_t nd = 0;
  for (char ch : s.substr(0, e)) {
    if (ch != '.' && nd < sizeof digits) digits[nd++] = ch;
  }
  // The digits before the point: exp + 1 (at most 12 in the range above).
  int64_t whole = 0;
  for (int i = 0; i <= exp; i++) {
    const auto k = static_cast<size_t>(i);
    whole = whole * 10 + (k < nd ? digits[k] - '0' : 0);
  }
  std::string frac;
  if (exp < 0) frac.assign(static_cast<size_t>(-exp - 1), '0');
  for (size_t k = exp < 0 ? 0 : static_cast<size_t>(exp) + 1; k < nd; k++)
    frac.push_back(digits[k]);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  int64_t secs = negative ? -whole : whole;
  if (negative && !frac.empty()) {
    // Before the epoch the fraction counts up from the second before:
    // -1.25 is 1969-12-31T23:59:58.75Z.
    secs -= 1;
    for (size_t k = 0; k + 1 < frac.size(); k++) frac[k] = static_cast<char>('9' - (frac[k] - '0'));
    frac.back() = static_cast<char>('0' + 10 - (frac.back() - '0'));
  }
  // Days to the civil date (proleptic Gregorian calendar).
  int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  auto put = [&out](int64_t n, int width) {
    char b[8];
    for (int i = width - 1; i >= 0; i--) {
      b[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    out.append(b, static_cast<size_t>(width));
  };
  put(year, 4);
  out.push_back('-');
  put(month, 2);
  out.push_back('-');
  put(day, 2);
  out.push_back('T');
  put(sod / 3600, 2);
  out.push_back(':');
  put(sod / 60 % 60, 2);
  out.push_back(':');
  put(sod % 60, 2);
  if (!frac.empty()) {
    out.push_back('.');
    out.append(frac);
  }
  out.push_back('Z');
  return true;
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

namespace {

// Whether a mode text gives write permission to the group or to others;
// also when it is not six octal digits (no reader can tell then).
bool writableByOthers(std::string_view mode) {
  if (mode.size() != 6 ||
      !std::all_of(mode.begin(), mode.end(), [](char ch) { return ch >= '0' && ch <= '7'; })) {
    return true;
  }
  return ((mode[4] - '0') & 2) != 0 || ((mode[5] - '0') & 2) != 0;
}

// What a reviewer looks for in an added entry's record, in manifest order:
// the mode when group- or world-writable (not for a link), the set-id and
// sticky bits as gained, the device, capabilities and ACLs as gained; "-"
// for none.
void appendAddedReasons(std::string& out, const manifestEntry& e) {
  const size_t start = out.size();
  auto next = [&out, start] {
    if (out.size() > start) out.push_back(',');
  };
  if (e.Type != kTypeLink && !e.Mode.empty() && writableByOthers(e.Mode)) {
    next();
    appendFieldToken(out, kManifestFields[kModeRow], e);
  }
  if (!e.SetId.empty()) {
    next();
    if (!appendSetIdTokens(out, "", e.SetId)) appendFieldToken(out, kManifestFields[kSetIdRow], e);
  }
  if (!e.Rdev.empty()) {
    next();
    appendFieldToken(out, kManifestFields[kRdevRow], e);
  }
  if (!e.Xattrs.empty()) {
    const size_t mark = out.size();
    next();
    const size_t tokens = out.size();
    appendXattrTokens(out, "", e.Xattrs, true);
    // Nothing a reviewer looks for: the key alone would stand.
    if (std::string_view(out).substr(tokens) == "xa") out.resize(mark);
  }
  if (out.size() == start) out.push_back('-');
}

}  // namespace

void appendReasons(std::string& out, const reportChange& c) {
  if (c.kind == reportKind::notReached && c.stop != nullptr) {
    out.append("stopped=");
    out.append(c.stop->run);
    return;
  }
  if (c.kind == reportKind::added && c.end != nullptr) {
    appendAddedReasons(out, *c.end);
    return;
  }
  const bool paired = c.begin && c.end;
  const fieldSet fields = c.fields;
  if (fields == 0 && c.entries == 0 && c.similarity < 0) out.push_back('-');
  bool first = true;
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (!(fields & (fieldSet{1} << i))) continue;
    if (!first) out.push_back(',');
    first = false;
    const manifestField& f = kManifestFields[i];
    const std::string_view key = f.key;
    if (!paired) {
      out.append(key);
    } else if (key == "ms") {
      if (!appendSetIdTokens(out, c.begin->SetId, c.end->SetId)) {
        appendChangedField(out, f, *c.begin, *c.end);
      }
    } else if (key == "xa") {
      // Only the items both records cover.
      const auto cover =
          static_cast<xattrCover>(recordXattrCover(*c.begin) & recordXattrCover(*c.end));
      std::string o1, o2;
      appendXattrTokens(out, coveredXattrs(c.begin->Xattrs, cover, &o1),
                        coveredXattrs(c.end->Xattrs, cover, &o2));
    } else {
      appendChangedField(out, f, *c.begin, *c.end);
    }
  }
  if (c.entries != 0) {
    if (!first) out.push_back(',');
    out.append("entries=");
    appendJsonUint(out, c.entries);
    first = false;
  }
  if (c.similarity >= 0) {
    if (!first) out.push_back(',');
    out.append("similarity=");
    appendJsonUint(out, static_cast<uint64_t>(c.similarity));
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
    if (c.similarity >= 0) {
      out.append(",\"similarity\":");
      appendJsonUint(out, static_cast<uint64_t>(c.similarity));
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

void appendJsonRecords(std::string& out, const reportChange& c) {
  if (c.begin != nullptr) {
    out.append(",\"begin_attrs\":");
    appendFieldObject(out, recordedFields(*c.begin), *c.begin, true);
  }
  if (c.end != nullptr) {
    out.append(",\"end_attrs\":");
    appendFieldObject(out, recordedFields(*c.end), *c.end, true);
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
  appendJsonRecords(out, c);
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
