// The per-entry handler: the manifest line, then the byte archive stage
// (begin with --bytes) or the classification stage (end).
#pragma once

#include <cstdint>

#include "base/deadline.h"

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
  // The clock is read after every kClockBytes of output handed on, so an
  // expensive entry (a long path, a big file) cannot carry the walk far
  // past the deadline between the walk's own readings.
  Deadline deadline;
  uint64_t sinceClock = 0;
  // The manifest and the archive together stay below this many bytes (half
  // the output file system's free space at the start); spaceHit tells that
  // the scan stopped for it.
  int64_t spaceLimit = INT64_MAX;
  bool spaceHit = false;
  // What the outputs can still take for certain since the last exact
  // reckoning: each entry takes off more than it can add, and only when
  // this runs out are the outputs reckoned again.
  int64_t headroom = 0;
};

// Bytes of output between two readings of the clock by the handler.
inline constexpr uint64_t kClockBytes = uint64_t{1} << 20;

// Runs the stages for one admitted path. Only a failed manifest write is
// returned; archive failures go to the scan's error list.
Status handleEntry(entryHandlerState& s, const fileInfo& info, const manifestEntry& e);

}  // namespace vk
