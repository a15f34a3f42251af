// Rules of expected changes and the verdict on each change.
//
// A rules file holds one rule a line:
//   VERDICT PATTERN [kinds=A,D,M,P,R] [keys=K,...]
// split at blanks (space, tab) that no "\" escapes. VERDICT is "ignore",
// "allow" or "deny"; PATTERN a root-relative path pattern (path_match.h)
// that does not begin with "!"; kinds the change letters, keys the reason
// keys (reasonKeyBit). A line whose first non-blank byte is "#" is a
// comment; blank lines are passed over; a line may end in CR LF.
//
// Precedence, in one sentence: a change takes the verdict of the last rule
// that matches it, except that a matching deny rule wins over every allow
// and ignore rule. A change no rule matches is a violation (allowed under
// the default "allow"); a path a stopped run did not reach is always one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "report/compare.h"
#include "report/path_match.h"
#include "scan/entry.h"

namespace vk {

// ---- Reason keys -----------------------------------------------------------

// A set of reason keys: the keys of the change list's reasons. Bit i for
// i < kManifestFieldCount is row i of kManifestFields (the same bits as a
// fieldSet; the path's rows "p" and "pb" are no reason keys), then the parts
// of "xa" the list spells out, in the order of kXattrPartKeys.
using reasonKeys = uint64_t;
inline constexpr std::string_view kXattrPartKeys[] = {"cap", "acl", "dacl"};
static_assert(kManifestFieldCount + std::size(kXattrPartKeys) <= 64, "widen reasonKeys");

// The bit of a reason key; 0 for a text that is none.
reasonKeys reasonKeyBit(std::string_view key);
// All reason keys, comma-separated, in bit order (for messages and docs).
std::string reasonKeyNames();
// The reason keys of differing fields (a fieldSet), without the parts of
// "xa", which the caller adds from what changed in it.
constexpr reasonKeys fieldReasonKeys(fieldSet fields) { return fields; }
// The keys an added or deleted record carries: every field it has (those
// written always, those that are not empty, the strict keys of a strict
// record), and of "xa" the parts it holds (a capability set, an access or a
// default ACL).
reasonKeys carriedKeys(const manifestEntry& e);
// The parts of "xa" whose value differs between two "xa" texts (a part
// present on one side only differs).
reasonKeys changedXattrParts(std::string_view begin, std::string_view end);

// ---- Kinds -----------------------------------------------------------------

// The letters of the kinds of change, as the list and --filter write them,
// in the order of reportKind: A D M P R.
inline constexpr char kChangeKindLetters[] = {'A', 'D', 'M', 'P', 'R'};
constexpr unsigned changeKindBit(reportKind k) { return 1u << static_cast<unsigned>(k); }

// ---- Rules -----------------------------------------------------------------

enum class verdict : uint8_t { ignore, allow, deny };  // in the order of strictness
std::string_view verdictName(verdict v);

struct rule {
  verdict what = verdict::deny;
  pathPattern pattern;
  unsigned kinds = 0;   // changeKindBit set; 0 for every kind
  reasonKeys keys = 0;  // 0 for any change, else one of them must be among the change's
  uint32_t file = 0;    // index into ruleSet::files()
  uint32_t line = 0;    // 1-based
};

// The limits of a rules file.
inline constexpr uint64_t kRulesFileMaxBytes = 16u << 20;
inline constexpr size_t kRulesLineMaxBytes = 4096;

class ruleSet {
 public:
  // Reads a rules file through env and appends its rules. Errors:
  // "open FILE: reason", "read FILE: reason", "FILE: not a regular file",
  // "FILE: larger than 16 MiB", and the errors of parse.
  Status readFile(Env* env, const std::string& path);
  // Appends the rules of a file's text; `name` names the file in errors and
  // in origin(). Errors "FILE:LINE: what": a NUL byte, a line longer than
  // 4096 bytes, an unknown verdict, a rule without a pattern, a malformed or
  // negated pattern, an unknown or repeated option, an unknown kind or key.
  // Nothing is appended on an error.
  Status parse(std::string_view name, std::string_view text);

  size_t size() const { return rules_.size(); }
  const rule& at(size_t i) const { return rules_[i]; }
  const std::vector<std::string>& files() const { return files_; }
  // "FILE:LINE" of rule i.
  std::string origin(size_t i) const;

  // The indices, in order, of the rules that may match a path: those whose
  // pattern's leading plain components (pathPattern::literalLead) the path
  // begins with, and those whose pattern has none.
  void candidates(const splitPath& p, std::vector<uint32_t>& out) const;

 private:
  // The rules by the leading plain components of their patterns, one level
  // of the tree per component (ordered maps: no hashing of names).
  struct leadNode {
    std::map<std::string, std::unique_ptr<leadNode>, std::less<>> next;
    std::vector<uint32_t> rules;
  };
  std::vector<std::string> files_;
  std::vector<rule> rules_;
  leadNode lead_;
};

// ---- The verdict -----------------------------------------------------------

// What the verdict looks at in one change (or one half of a rename).
struct changeFacts {
  std::string_view path;  // root-relative: no leading "/", "" for the root
  bool isDir = false;     // the record's type is a directory (the begin record's when deleted)
  reportKind kind = reportKind::modified;  // added, deleted, modified or properties
  // The reason keys: for modified and properties those of the differing
  // fields, for added and deleted those the record carries (carriedKeys).
  reasonKeys keys = 0;
  bool notReached = false;  // a path a stopped run did not reach
};

struct judgement {
  verdict what = verdict::deny;
  enum class source : uint8_t { rule, byDefault, notReached } from = source::byDefault;
  int rule = -1;  // the rule's index, for source::rule
  bool violation() const { return what == verdict::deny; }
};

struct verdictSettings {
  bool defaultAllow = false;  // a change no rule matches is allowed, not a violation
};

// The verdict on one change: see the precedence at the top of this file.
// `renameHalf` makes kinds=R match too.
judgement judge(const ruleSet& rules, const verdictSettings& s, const changeFacts& c,
                bool renameHalf = false);
// A rename, judged as its deletion and its addition (kind R matching both):
// the stricter verdict wins, the addition's on a tie.
judgement judgeRename(const ruleSet& rules, const verdictSettings& s, const changeFacts& deletion,
                      const changeFacts& addition);
// "deny@FILE:LINE", "allow@default", "deny@not-reached", ...: the verdict
// field of a list line.
std::string verdictField(const ruleSet& rules, const judgement& j);
// "FILE:LINE", "default" or "not-reached": the rule field of a JSON record.
std::string ruleField(const ruleSet& rules, const judgement& j);

}  // namespace vk
