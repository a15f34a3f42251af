// The per-entry handler: the manifest line, then the byte archive stage
// (begin with --bytes) or the classification stage (end).
#pragma once

#include <cstdint>

#include "delta/begin_index.h"
#include "output/archive_writer.h"
#include "output/manifest_writer.h"
#include "scan/walk.h"

namespace vk {

// Holds references to the run's writers, index and counters while the walk
// lasts; owns none of them.
struct entryHandlerState {
  manifestWriter* manifest = nullptr;
  archiveWriter* beginBytes = nullptr;  // begin phase with --bytes
  beginIndex* index = nullptr;          // end phase
  archiveWriter* delta = nullptr;       // end phase
  scanResults* scan = nullptr;          // the error list and the guards' state
  int64_t added = 0;
  int64_t modified = 0;
};

// Runs the stages for one admitted path. Only a failed manifest write is
// returned; archive failures go to the scan's error list.
Status handleEntry(entryHandlerState& s, const fileInfo& info, const manifestEntry& e);

}  // namespace vk
