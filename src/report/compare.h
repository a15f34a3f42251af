// Comparing two manifests path by path: the merged pass over two manifests
// in walk order, and the index pass for manifests that are not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "scan/entry.h"

namespace vk {

// The order in which the walk hands out paths: pre-order, the names of a
// directory in byte order. As a comparison of two raw paths: byte by byte,
// "/" before every other byte, a path before the longer paths it begins.
// Returns <0, 0 or >0.
int walkOrder(std::string_view a, std::string_view b);

enum class reportKind {
  added,       // no begin record of the path
  deleted,     // no end record of the path
  modified,    // modified by the rule the end phase applies
  properties,  // unchanged by that rule, but mode, owner, group, set-id bits or device differ
  renamed,     // a deleted and an added path proven to be one file (never from a pass)
  notReached,  // an added or deleted path past the last path of a run that was stopped early:
               // that run never looked at it (never from a pass)
};

// A run whose scan was stopped early (a guard, the deadline or the output
// space), as its summary line tells, and the last path its manifest holds:
// a path after it in walk order was never looked at by that run.
struct runStop {
  const char* run = nullptr;  // "begin" or "end"; null: the run was not stopped
  bool empty = true;          // the manifest holds no path at all
  std::string raw;            // the last path, raw
  std::string path, pathB64;  // its "p" and "pb" as the manifest holds them
  uint64_t notReached = 0;    // the paths listed as not reached for it
  // Whether a path of the other manifest lies past the stop.
  bool past(std::string_view p) const { return run != nullptr && (empty || walkOrder(p, raw) > 0); }
};

struct gitLineCounts;

// One change, the record every output format is written from. `begin` is
// null for added, `end` null for deleted; the records hold the values of
// both sides. `raw` is the raw path; `fields`, for modified and properties,
// is differingFields of the pair (the reasons). A rename has both records,
// `raw` the new path, `oldRaw` the old one and, for a directory that moved
// with everything under it, the number of those entries in `entries`.
// `alongDir` marks an entry below such a directory that moved with it and
// has no line of its own in the text form; the lists that name every path
// (`--name-only`, `-z`) write it as a rename of its own.
// `diff`, with --diff, is what changed inside the file or the lines that
// say why it cannot be shown; empty for none. With rules, `verdict` is the
// change's verdict ("ignore", "allow" or "deny") and `rule` what gave it
// ("FILE:LINE", "default" or "not-reached"), set once by the verdict stage;
// both empty without rules. `folded` marks a directory changed in its times
// alone by entries added, deleted, renamed or replaced directly in it, which the
// lists for people leave out (dir_fold.h); set in the second pass, only when
// the plan folds. Valid during the call that hands it on.
struct reportChange {
  reportKind kind;
  const manifestEntry* begin;
  const manifestEntry* end;
  std::string_view raw;
  fieldSet fields = 0;
  std::string_view oldRaw = {};
  uint64_t entries = 0;
  std::string_view diff = {};
  std::string_view verdict = {};
  std::string_view rule = {};
  bool violation() const { return verdict == "deny"; }
  bool alongDir = false;
  bool folded = false;
  // A rename paired by the likeness of its contents (not proven): the
  // similarity in percent; -1 for every other change.
  int similarity = -1;
  // For notReached: the run that stopped before the path.
  const runStop* stop = nullptr;
  // With --stat or --numstat, what git's --numstat says of the change.
  const gitLineCounts* lines = nullptr;
};

// The manifest fields in which begin and end differ, as a set over the rows
// of kManifestFields: the type; size and modification time when either side
// is a regular file; mode, owner and group, set-id bits and device number;
// the link target in its stored form; the content digest when both sides
// have one, and the digest and its failure ("h", "he") when the begin side
// has one and the end side could not take it; between two strict records,
// also the modification time of any type and every strict key. Paths are
// not compared.
fieldSet differingFields(const manifestEntry& begin, const manifestEntry& end);

// The error of a later pass over the manifests that does not give what the
// first gave.
inline constexpr const char* kManifestsChanged = "the manifests changed while they were read";

// Receives the changes of a pass in order.
class changeSink {
 public:
  virtual ~changeSink() = default;
  // The raw path of the first record of the pass (the end manifest's, or the
  // begin manifest's when the end manifest is empty), before any change.
  virtual void root(std::string_view /*raw*/) {}
  // The raw path of the begin manifest's first record, when it has one.
  virtual void beginRoot(std::string_view /*raw*/) {}
  virtual Status take(const reportChange& c) = 0;
};

struct changeCounts {
  uint64_t added = 0, deleted = 0, modified = 0, properties = 0;
  uint64_t beginPaths = 0;  // distinct paths of the begin manifest
  // Added and deleted paths past a stopped run's last path, listed as not
  // reached and not counted in `added` and `deleted`.
  uint64_t unreachedAdded = 0, unreachedDeleted = 0;
  uint64_t notReached() const { return unreachedAdded + unreachedDeleted; }
  uint64_t total() const { return added + deleted + modified + properties + notReached(); }
  bool operator==(const changeCounts&) const = default;
};

// Outcome of a pass. When `ordered` is false, a manifest was found out of
// walk order (or with a path twice) and the pass stopped there: what the
// sink received must be thrown away.
struct passResult {
  bool ordered = true;
  changeCounts counts;
};

// The merged pass: reads both manifests once, side by side, holding one
// record of each. Read errors are wrapped "load begin manifest" and "load
// end manifest"; an error of the sink is returned as it is.
Result<passResult> mergePass(Source* begin, Source* end, changeSink* sink);

// The begin manifest held whole, for manifests that are not in walk order:
// each distinct path once (a later line of a path replaces the earlier one
// and keeps its place), under a keyed hash of its raw path as the end
// phase's index keys it.
class beginTable {
 public:
  ~beginTable();
  beginTable(beginTable&&) noexcept;
  beginTable& operator=(beginTable&&) noexcept;

  static Result<beginTable> load(Source* begin);

  // Classifies every end record in its order, then hands on the begin
  // records that no end record matched, in begin order.
  Result<changeCounts> pass(Source* end, changeSink* sink);

 private:
  beginTable();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk
