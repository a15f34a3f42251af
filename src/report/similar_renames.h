// Renames with edits: the deleted and added regular files that no proof
// paired, read from the begin byte archive and the end delta and paired by
// the likeness of their contents (similarity.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "report/diff_stage.h"
#include "report/renames.h"

namespace vk {

struct similarSettings {
  // The archives, found and trusted as the diffs find and trust them; a
  // file over the diff bound (bounds.bytes), or past the spool's bound
  // (bounds.spoolBytes) for the content of one side in all, stays a
  // deletion or an addition.
  diffSettings archives;
  uint32_t threshold = 0;  // in millionths (parseRenameScore)
  uint64_t limit = 0;      // deleted x added files compared at most limit^2
  // The threshold was asked for: say on standard error when the archives
  // are not at hand.
  bool asked = false;
  // With the diffs to show: where the deleted files' content read goes, so
  // that the diffs need not read the begin archive again; null for none.
  renameSpool* keep = nullptr;
};

// Reads the content of the files `found` left unpaired (each archive once,
// in walk order, only the files whose size can reach the threshold against
// one of the other side) and pairs them in `found` (pairSimilar). Notes go
// to `notes` (may be null). An archive that is missing or not trusted
// pairs nothing; one named on the command line that cannot be opened is an
// error.
Status findSimilarRenames(Env* env, const similarSettings& s, renameFinder& found,
                          std::vector<std::string>* notes);

}  // namespace vk
