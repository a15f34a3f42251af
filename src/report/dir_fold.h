// Folding: a directory whose only change is its times, because entries were
// added, deleted or renamed directly in it, says nothing those entries' own
// lines do not say. The lists for people leave it out and count it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/keyed_map.h"
#include "base/siphash.h"
#include "report/compare.h"

namespace vk {

// The fields a directory's times are: the modification time, and between
// strict records the status-change time and the link count.
inline constexpr fieldSet kDirTimeFields = fieldBit("m") | fieldBit("c") | fieldBit("nl");

// The fields that tell another file under the same name: the type, and
// between strict records the inode and the birth time.
inline constexpr fieldSet kReplacedFields = fieldBit("t") | fieldBit("i") | fieldBit("bt");

// Whether c is a directory on both sides that changed in its times alone.
bool timesOnlyDir(const reportChange& c);

// The directory a raw path lies directly in, as dirKey gives it ("/a" for
// "/a/b", "" for "/a", "." for "./a"); false for a path with no "/" but at
// its end (a root: "/", "a", "/tmp/x/").
bool parentDir(std::string_view raw, std::string_view* dir);
// A directory's raw path as parentDir gives it for its entries: without
// one "/" at its end ("" for "/", "/tmp/x" for "/tmp/x/").
std::string_view dirKey(std::string_view raw);

// What the first pass tells of folding, and the decision after it. Holds
// the directories with an entry added, deleted or replaced directly in them
// (a rename's halves pass the first pass as added and deleted), and the
// directories changed in their times alone that the list would show;
// memory grows with the number of changes, not the tree.
class dirFolds {
 public:
  explicit dirFolds(const sipKey& key) : dirs_(key) {}

  // First pass, every change: an added, deleted or replaced path (another
  // type, inode or birth time), or a rename's two paths, marks its
  // directory. A path not reached marks nothing: no run saw it come or go.
  void note(const reportChange& c);
  // First pass, a change the list would show: kept when it may fold.
  void offer(const reportChange& c);
  // After the first pass: whether a change offered folds. Drops the
  // offers.
  bool settle();
  // Whether c, a directory changed in its times alone, had an entry added,
  // deleted or renamed directly in it.
  bool folds(const reportChange& c) const;
  // Whether an entry was added, deleted or renamed directly in the
  // directory of key `dir` (dirKey).
  bool changedIn(std::string_view dir) const { return dirs_.contains(dir); }
  // Drops everything (a first pass that starts over).
  void clear();

 private:
  void mark(std::string_view raw);
  keyedSet<std::string> dirs_;
  std::string last_;  // the directory marked last: siblings come in a row
  bool haveLast_ = false;
  std::vector<std::string> offered_;
};

}  // namespace vk
