/*
 * Turns the text of rules files into one ordered list of rules and finds the rule that decides a
 * change. readFile hands a whole file to parse, which collects its rules aside, then appends them
 * to rules_ and files each index in the lead_ tree. judge takes a narrowed set of indices from
 * candidates, tests kinds, keys and pattern, and keeps the last match and the last deny. A rule's
 * index is its precedence, also across files, so the order of the parse calls counts.
 */
#include "report/rules.h"

#include <sys/stat.h>

#include <algorithm>

#include "scan/xattr.h"

namespace vk {

namespace {

// The parts sit above the field bits, so field and part keys share one set: "acl" is part 1, bit
// kManifestFieldCount + 1.
constexpr reasonKeys xattrPartBit(size_t i) { return reasonKeys{1} << (kManifestFieldCount + i); }
constexpr reasonKeys kXattrParts = [] {
  reasonKeys k = 0;
  for (size_t i = 0; i < std::size(kXattrPartKeys); i++) k |= xattrPartBit(i);
  return k;
}();

// Fields that can be a reason of a change: not the path, nor what a record
// says it covered.
bool reasonField(const manifestField& f) {
  // Rows refused here still count as rows: the loops skip them without renumbering the bits after
  // them.
  return f.role != fieldRole::path && f.role != fieldRole::scope;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string where(std::string_view name, size_t line) {
  std::string s(name);
  s.push_back(':');
  s.append(std::to_string(line));
  return s;
}

}  // namespace

// The bit is the row's number in the schema, which keeps it equal to the bit of a fieldSet. No key
// has an empty set, so 0 is free to mean "unknown", and parse relies on that.
reasonKeys reasonKeyBit(std::string_view key) {
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (reasonField(kManifestFields[i]) && key == kManifestFields[i].key) {
      return reasonKeys{1} << i;
    }
  }
  for (size_t i = 0; i < std::size(kXattrPartKeys); i++) {
    if (key == kXattrPartKeys[i]) return xattrPartBit(i);
  }
  return 0;
}

std::string reasonKeyNames() {
  std::string s;
  for (const manifestField& f : kManifestFields) {
    if (!reasonField(f)) continue;
    if (!s.empty()) s.push_back(',');
    s.append(f.key);
  }
  for (std::string_view k : kXattrPartKeys) {
    s.push_back(',');
    s.append(k);
  }
  return s;
}

// Decides field by field from the schema's presence rule, then adds the parts of "xa" from the
// text itself.
reasonKeys carriedKeys(const manifestEntry& e) {
  reasonKeys k = 0;
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    const manifestField& f = kManifestFields[i];
    if (!reasonField(f)) continue;
    bool has;
    if (f.when == presence::always) {
      has = true;
    } else if (f.when == presence::strict) {
      has = e.Strict;
    } else if (f.text) {
      // The member pointer that is set tells the field's type. A row with neither text nor integer
      // is read through `real`, so it must have that one.
      has = !(e.*f.text).empty();
    } else if (f.integer) {
      has = e.*f.integer != 0;
    } else {
      const double v = e.*f.real;
      // For an infinity or a NaN, v - v is NaN, which never equals 0.
      has = v != 0 && v - v == 0;  // finite and not zero
    }
    if (has) k |= reasonKeys{1} << i;
  }
  // The parts of "xa": one item a line, its name before the first "=".
  std::string_view s = e.Xattrs;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view item = s.substr(0, nl);
    std::string_view name = item.substr(0, item.find('='));
    // The numbers 0, 1 and 2 are positions in kXattrPartKeys (cap, acl, dacl) and must follow its
    // order.
    if (name == kCapabilityName) k |= xattrPartBit(0);
    if (name == kAclAccessName) k |= xattrPartBit(1);
    if (name == kAclDefaultName) k |= xattrPartBit(2);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return k;
}

namespace {

// The value of the item `name` of an "xa" text ("NAME=VALUE" a line), or
// nullopt-like `found` false.
std::string_view xattrValue(std::string_view s, std::string_view name, bool* found) {
  *found = false;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view item = s.substr(0, nl);
    size_t eq = item.find('=');
    if (item.substr(0, eq) == name) {
      *found = true;
      // Only the first "=" separates: "security.capability=cap_setuid=ep" has the value
      // "cap_setuid=ep". An item without "=" is found, with an empty value.
      return eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    }
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace

reasonKeys changedXattrParts(std::string_view begin, std::string_view end) {
  // Must stand in the order of kXattrPartKeys; the assertion compares only the lengths.
  constexpr std::string_view kNames[] = {kCapabilityName, kAclAccessName, kAclDefaultName};
  static_assert(std::size(kNames) == std::size(kXattrPartKeys));
  reasonKeys k = 0;
  for (size_t i = 0; i < std::size(kNames); i++) {
    bool inB, inE;
    std::string_view b = xattrValue(begin, kNames[i], &inB);
    std::string_view e = xattrValue(end, kNames[i], &inE);
    // A part that is present but empty and a part that is absent both give an empty view; only the
    // found flags tell them apart.
    if (inB != inE || b != e) k |= xattrPartBit(i);
  }
  return k;
}

std::string_view verdictName(verdict v) {
  switch (v) {
    case verdict::ignore: return "ignore";
    case verdict::allow: return "allow";
    case verdict::deny: return "deny";
  }
  return "deny";
}

Status ruleSet::readFile(Env* env, const std::string& path) {
  auto fd = env->openRead(path);
  if (!fd) return std::unexpected(fd.error());
  // Declared once the open has succeeded, so every later return closes the descriptor.
  struct fdCloser {
    Env* env;
    int fd;
    ~fdCloser() { env->closeFd(fd); }
  } closer{env, *fd};
  struct stat st {};
  if (int e = env->statFd(*fd, &st); e != 0) return failSys("stat", path, e);
  // Checked before the first read, since reading a FIFO could wait for a writer without end.
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kRulesFileMaxBytes) {
    return fail(path + ": larger than 16 MiB");
  }
  std::string text;
  // The spare byte lets a file of the stated size reach its end without growing the buffer: for 8
  // bytes the buffer has 9, and the read after the eighth byte returns 0.
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == text.size()) {
      // The file may have grown since the stat. The buffer stops at the limit plus one byte, so a
      // full buffer of that size proves the file too large, while exactly 16 MiB still passes.
      if (text.size() > kRulesFileMaxBytes) return fail(path + ": larger than 16 MiB");
      text.resize(std::min<size_t>(text.size() * 2 + 4096, kRulesFileMaxBytes + 1));
    }
    auto n = env->read(*fd, text.data() + got, text.size() - got, path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  // Cuts the unused tail, whose zero bytes parse would report as NUL bytes.
  text.resize(got);
  return parse(path, text);
}

// Works on `added` alone until the whole text has passed, so an error return leaves files_, rules_
// and lead_ untouched.
Status ruleSet::parse(std::string_view name, std::string_view text) {
  std::vector<rule> added;
  const uint32_t fileIndex = static_cast<uint32_t>(files_.size());
  size_t lineNo = 0;
  while (!text.empty()) {
    lineNo++;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto bad = [&](std::string_view what) {
      return fail(where(name, lineNo) + ": " + std::string(what));
    };
    // Stripped before the length check, so a CR does not count towards the 4096 bytes.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kRulesLineMaxBytes) return bad("a line longer than 4096 bytes");
    if (line.find('\0') != std::string_view::npos) return bad("a NUL byte");
    // Fields, split at blanks no "\" escapes; the escapes stay for the
    // pattern to read.
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isBlank(line[i])) i++;
      if (i == line.size()) break;
      size_t start = i;
      while (i < line.size() && !isBlank(line[i]))
        i += line[i] == '\\' && i + 1 < line.size() ? size_t{2} : size_t{1};
      fields.push_back(line.substr(start, i - start));
    }
    // Only a "#" that leads the line starts a comment; one after the pattern is taken as an option
    // and refused.
    if (fields.empty() || fields[0].starts_with('#')) continue;
    rule r;
    r.file = fileIndex;
    r.line = static_cast<uint32_t>(lineNo);
    if (fields[0] == "ignore") {
      r.what = verdict::ignore;
    } else if (fields[0] == "allow") {
      r.what = verdict::allow;
    } else if (fields[0] == "deny") {
      r.what = verdict::deny;
    } else {
      return bad("unknown verdict \"" + std::string(fields[0]) + "\" (ignore, allow or deny)");
    }
    if (fields.size() < 2) return bad("a rule needs a pattern after its verdict");
    if (fields[1].starts_with('!')) {
      return bad("a rule's pattern cannot be negated (write \\! for a name that begins with !)");
    }
    auto p = pathPattern::compile(fields[1]);
    if (!p) return bad(p.error().message());
    r.pattern = std::move(*p);
    bool haveKinds = false, haveKeys = false;
    for (size_t f = 2; f < fields.size(); f++) {
      std::string_view opt = fields[f];
      if (opt.starts_with("kinds=")) {
        if (haveKinds) return bad("kinds= given twice");
        haveKinds = true;
        std::string_view v = opt.substr(6);
        if (v.empty()) return bad("kinds= without a kind");
        // Commas between letters are optional: "AMP" equals "A,M,P". True at the start and after a
        // comma, so "A," ends in the error below, and the second comma of "A,,M" is looked up as a
        // letter and refused.
        bool wantLetter = true;
        for (char ch : v) {
          if (ch == ',' && !wantLetter) {
            wantLetter = true;
            continue;
          }
          const char* at =
              std::find(std::begin(kChangeKindLetters), std::end(kChangeKindLetters), ch);
          if (at == std::end(kChangeKindLetters)) {
            return bad("unknown kind \"" + std::string(1, ch) + "\" in " + std::string(opt) +
                       " (A, D, M, P, R)");
          }
          // The letter's position is the value of its reportKind: "A,M" sets bits 0 and 2, which
          // makes 5.
          r.kinds |= 1u << static_cast<unsigned>(at - std::begin(kChangeKindLetters));
          wantLetter = false;
        }
        if (wantLetter) return bad("an empty kind in " + std::string(opt));
      } else if (opt.starts_with("keys=")) {
        if (haveKeys) return bad("keys= given twice");
        haveKeys = true;
        std::string_view v = opt.substr(5);
        while (true) {
          size_t comma = v.find(',');
          std::string_view k = v.substr(0, comma);
          reasonKeys bit = reasonKeyBit(k);
          // An empty piece, as in "keys=" or "keys=ms,", also ends here, because no key is empty.
          if (bit == 0) {
            return bad("unknown key \"" + std::string(k) + "\" in " + std::string(opt) + " (" +
                       reasonKeyNames() + ")");
          }
          r.keys |= bit;
          if (comma == std::string_view::npos) break;
          v.remove_prefix(comma + 1);
        }
      } else {
        return bad("unknown option \"" + std::string(opt) + "\" (kinds= or keys=)");
      }
    }
    added.push_back(std::move(r));
  }
  // Takes the slot fileIndex was computed for; nothing has been added to files_ in between.
  files_.emplace_back(name);
  for (rule& r : added) {
    leadNode* n = &lead_;
    for (std::string& c : r.pattern.literalLead()) {
      auto it = n->next.find(c);
      if (it == n->next.end()) {
        it = n->next.emplace(std::move(c), std::make_unique<leadNode>()).first;
      }
      n = it->second.get();
    }
    // The size before the push is the index the rule is about to get.
    n->rules.push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(std::move(r));
  }
  return {};
}

void ruleSet::candidates(const splitPath& p, std::vector<uint32_t>& out) const {
  out.clear();
  const leadNode* n = &lead_;
  // Rules whose pattern has no plain lead hang at the root and are candidates for every path.
  out.insert(out.end(), n->rules.begin(), n->rules.end());
  for (size_t i = 0; i < p.size(); i++) {
    auto it = n->next.find(p.component(i));
    if (it == n->next.end()) break;
    n = it->second.get();
    out.insert(out.end(), n->rules.begin(), n->rules.end());
  }
  // The tree yields rules by depth, not by index: with rule 0 "a/b" and rule 1 "*.swp", the path
  // "a/b" collects 1, 0. judge needs them ascending to know which match is last.
  std::sort(out.begin(), out.end());
}

std::string ruleSet::origin(size_t i) const {
  return where(files_[rules_[i].file], rules_[i].line);
}

judgement judge(const ruleSet& rules, const verdictSettings& s, const changeFacts& c,
                bool renameHalf) {
  // Comes before any rule or default is looked at, so neither can allow such a path.
  if (c.notReached) return {verdict::deny, judgement::source::notReached, -1};
  unsigned kinds = changeKindBit(c.kind);
  if (renameHalf) kinds |= changeKindBit(reportKind::renamed);
  reasonKeys keys = c.keys;
  // A changed part satisfies keys=xa as well. The reverse does not hold: a change of "xa" alone
  // does not match keys=cap.
  if (keys & kXattrParts) keys |= reasonKeyBit("xa");
  const splitPath path(c.path);
  std::vector<uint32_t> cand;
  rules.candidates(path, cand);
  int lastDeny = -1, last = -1;
  for (uint32_t i : cand) {
    const rule& r = rules.at(i);
    if (r.kinds != 0 && (r.kinds & kinds) == 0) continue;
    if (r.keys != 0 && (r.keys & keys) == 0) continue;
    // Uses covers, not matches, so that a rule on a directory also takes what lies below it.
    if (!r.pattern.covers(path, c.isDir)) continue;
    last = static_cast<int>(i);
    // Kept apart from `last`, so a later allow cannot displace it: a deny at index 6 and an allow
    // at index 7 give last 7, lastDeny 6, and the deny is returned.
    if (r.what == verdict::deny) lastDeny = last;
  }
  if (lastDeny >= 0) return {verdict::deny, judgement::source::rule, lastDeny};
  if (last >= 0) {
    return {rules.at(static_cast<size_t>(last)).what, judgement::source::rule, last};
  }
  return {s.defaultAllow ? verdict::allow : verdict::deny, judgement::source::byDefault, -1};
}

judgement judgeRename(const ruleSet& rules, const verdictSettings& s, const changeFacts& deletion,
                      const changeFacts& addition) {
  judgement d = judge(rules, s, deletion, true);
  judgement a = judge(rules, s, addition, true);
  // Relies on the enum running from ignore to deny. The strict ">" gives the addition on a tie.
  return d.what > a.what ? d : a;
}

// j.rule is an index, so `rules` must be the set the judgement was made with.
std::string ruleField(const ruleSet& rules, const judgement& j) {
  switch (j.from) {
    case judgement::source::rule: return rules.origin(static_cast<size_t>(j.rule));
    case judgement::source::byDefault: return "default";
    case judgement::source::notReached: return "not-reached";
  }
  return "default";
}

std::string verdictField(const ruleSet& rules, const judgement& j) {
  std::string s(verdictName(j.what));
  s.push_back('@');
  s.append(ruleField(rules, j));
  return s;
}

}  // namespace vk
