// Renames: a deleted and an added path that are provably one file read as
// one change.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/siphash.h"
#include "report/compare.h"

namespace vk {

// Gathers the added and deleted paths of a pass, handing every change on
// as it is, and afterwards pairs those that are provably one file:
//  - two strict records of one type with the same inode, device and birth
//    time (a file renamed and also modified pairs too, with its fields);
//  - else two regular files with equal digests of non-empty content, or two
//    links with equal targets when both manifests carry digests, where
//    exactly one deleted and one added path have that content.
// A directory pair whose every deleted entry below the old path pairs with
// the same name below the new one reads as one rename with the number of
// those entries; the ones that changed besides moving keep their lines.
// Memory grows with the number of added and deleted paths, not the tree.
class renameFinder : public changeSink {
 public:
  // Names are hashed under `key` (randomSipKey).
  renameFinder(changeSink* inner, const sipKey& key);
  ~renameFinder() override;
  renameFinder(const renameFinder&) = delete;
  renameFinder& operator=(const renameFinder&) = delete;

  void root(std::string_view raw) override;
  void beginRoot(std::string_view raw) override;
  Status take(const reportChange& c) override;

  // Drops what was gathered (a pass that starts over).
  void clear();
  // Pairs what was gathered; returns the number of renames.
  size_t settle();
  // After settle: the regular files of non-empty content that no proof
  // paired, each side in the order of the pass, for a search by content.
  struct unpairedFile {
    size_t id;
    bool added;
    std::string_view raw;
    const manifestEntry* e;
  };
  std::vector<unpairedFile> unpairedFiles() const;
  // With `on`, the first pass also keeps the path and begin record of each
  // modified regular file (content the diffs will read from the begin
  // archive), for modifiedFiles.
  void keepModified(bool on);
  struct beginFile {
    std::string raw;
    manifestEntry e;
  };
  const std::vector<beginFile>& modifiedFiles() const;
  // Pairs two of them (ids from unpairedFiles) as a rename with an edit of
  // this similarity in percent.
  void pairSimilar(size_t deletedId, size_t addedId, unsigned percent);
  // The renames with a line of their own, after settle and pairSimilar.
  size_t renameCount() const;

  // After settle: the added paths that read as renames, those that moved
  // with a directory included (as many deleted paths do).
  uint64_t pairedPaths() const;

  // A sink for a later pass over the same manifests: hands on its changes
  // with each pair as one rename, at the place of the added path; an entry
  // that moved with a directory read as one rename comes marked `alongDir`.
  // A pass that does not give the changes of the first fails.
  std::unique_ptr<changeSink> apply(changeSink* inner) const;

  // Every pair, in no set order: both paths and records, and whether it
  // has no line of its own (moved with a directory that reads as one
  // rename). What the diffs need to show each file below a moved
  // directory. Valid until the next clear() or take().
  struct pairing {
    std::string_view oldRaw, newRaw;
    const manifestEntry* old = nullptr;
    const manifestEntry* now = nullptr;
    bool moved = false;
  };
  std::vector<pairing> pairs() const;

  struct Impl;

 private:
  changeSink* inner_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk
