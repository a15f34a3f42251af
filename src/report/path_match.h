// Root-relative path patterns with the rules of git's ignore files
// (gitignore(5)): "*", "?", "[...]" with ranges, classes and negation, "\"
// escapes, "**" in every position, a leading "/" that anchors, a trailing
// "/" for directories only, a pattern without a slash that matches a name at
// any depth, and "!" that negates. A directory that matches covers
// everything below it, and in a list nothing below an excluded directory can
// be included again.
//
// Paths are raw bytes relative to the root, components joined by single
// "/", no leading or trailing "/"; "" is the root itself. Matching takes
// steps linear in the lengths of pattern and path: a glob's start and end
// are anchored, the pieces of plain bytes between its stars found by a
// Knuth-Morris-Pratt search, and the segments between "**" each put at the
// first place it fits. The constant grows only with a piece between two
// stars that holds "?" or "[...]" (its length) and with the components
// between two "**" (their number), both tried again at each place.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vk {

// A path split at its "/" once, for matching it against many patterns.
class splitPath {
 public:
  explicit splitPath(std::string_view path);
  std::string_view path() const { return path_; }
  // Number of components (0 for the root).
  size_t size() const { return comps_.size(); }
  // Component i (0-based).
  std::string_view component(size_t i) const { return comps_[i]; }
  const std::vector<std::string_view>& components() const { return comps_; }
  // The first n components as one path (an ancestor for n < size()).
  std::string_view prefix(size_t n) const;

 private:
  std::string_view path_;
  std::vector<std::string_view> comps_;
};

class pathPattern {
 public:
  // Compiles a pattern as git reads a line of an ignore file, except that a
  // leading "#" is a name and not a comment: unescaped trailing blanks are
  // dropped, a leading "!" negates, a trailing "/" means directories only.
  // Errors ("malformed pattern P: why"): empty, an unclosed "[", an unknown
  // "[:class:]", a trailing "\", an empty component ("a//b", "/" alone after
  // "!"), a NUL byte. The pattern "/" alone names the root directory.
  static Result<pathPattern> compile(std::string_view text);

  const std::string& text() const { return text_; }
  bool negated() const { return negated_; }
  bool dirOnly() const { return dirOnly_; }

  // Whether the pattern matches the path itself (a directory when isDir),
  // as git matches one pattern against one path. `steps`, when given, is
  // increased by the work done (one per byte compared or component tried).
  bool matches(const splitPath& p, bool isDir, uint64_t* steps = nullptr) const;
  bool matches(std::string_view path, bool isDir, uint64_t* steps = nullptr) const {
    return matches(splitPath(path), isDir, steps);
  }
  // Whether the pattern matches the path or a directory above it: what a
  // single positive pattern in an ignore file excludes.
  bool covers(const splitPath& p, bool isDir, uint64_t* steps = nullptr) const;
  bool covers(std::string_view path, bool isDir, uint64_t* steps = nullptr) const {
    return covers(splitPath(path), isDir, steps);
  }

  // The components every path the pattern matches or covers begins with:
  // its leading components of plain bytes when it is anchored (empty for
  // a pattern that may match at any depth, and for the root's).
  std::vector<std::string> literalLead() const;

 private:
  friend class pathPatternList;
  enum class tokKind : uint8_t { lit, any, cls, star, sep, globstar };
  struct token {
    tokKind kind;
    unsigned char ch = 0;  // lit: the byte; globstar: 1 when it takes at least one component
    uint32_t cls = 0;      // cls: index into classes_
  };
  // A run of tokens matching one component (no sep, no globstar).
  struct span {
    uint32_t begin = 0, end = 0;
    bool globstar = false;
    bool minOne = false;  // a "**" that takes at least one component
    bool hasStar = false;
    uint32_t pieceBegin = 0, pieceEnd = 0;  // its pieces in pieces_, when hasStar
  };
  // The tokens of a glob between two "*" (or its start or end). A piece of
  // plain bytes between two "*" has the failure table of its
  // Knuth-Morris-Pratt search at fails_[fail].
  struct piece {
    uint32_t begin = 0, end = 0;
    bool literal = false;
    uint32_t fail = 0;
  };
  bool pieceAt(const piece& pc, std::string_view name, size_t at, uint64_t* steps) const;
  size_t findPiece(const piece& pc, std::string_view name, size_t from, size_t to,
                   uint64_t* steps) const;

  bool globMatch(const span& s, std::string_view name, uint64_t* steps) const;
  template <class Take>
  bool eachPrefixMatch(const std::vector<std::string_view>& names, size_t low, uint64_t* steps,
                       Take take) const;
  template <class Take>
  bool eachLevel(const splitPath& p, size_t low, bool isDir, uint64_t* steps, Take take) const;

  std::string text_;
  bool negated_ = false;
  bool dirOnly_ = false;
  bool basename_ = false;  // no "/": matched against the last component
  bool root_ = false;      // "/" alone: the root directory
  bool all_ = false;       // "**" alone, which also takes the root
  // A literal start that git compares before the rest and after which a
  // "**" counts as one that stands between slashes ("a**/b" matches "ab"
  // and "a/x/b"); empty when the pattern has no such start.
  std::string quirkLead_;
  bool quirkTail_ = false;  // the "**" after quirkLead_ ends the pattern
  std::vector<token> toks_;
  std::vector<span> comps_;  // the components, after quirkLead_ and its "**/"
  std::vector<piece> pieces_;
  std::vector<uint32_t> fails_;
  std::vector<std::bitset<256>> classes_;
};

// An ordered list of patterns, decided as git decides an ignore file: the
// last pattern that matches a path decides, "!" patterns including it again,
// except that a path below a directory the list excludes stays excluded.
class pathPatternList {
 public:
  // Adds a pattern; errors as pathPattern::compile.
  Status add(std::string_view text);
  size_t size() const { return patterns_.size(); }
  bool empty() const { return patterns_.empty(); }
  const pathPattern& at(size_t i) const { return patterns_[i]; }

  struct decision {
    bool matched = false;  // excluded, in git's terms: selected
    int index = -1;        // the pattern that decided, or -1 when none matched
  };
  decision decide(const splitPath& p, bool isDir, uint64_t* steps = nullptr) const;
  decision decide(std::string_view path, bool isDir, uint64_t* steps = nullptr) const {
    return decide(splitPath(path), isDir, steps);
  }

 private:
  std::vector<pathPattern> patterns_;
};

}  // namespace vk
