#include "driver/handler.h"

#include <algorithm>

#include "base/saturate.h"

namespace vk {

namespace {

// Offers an entry to an archive and records what went wrong under "stage
// PATH". A copy cut short by the deadline ends the scan after this entry.
Status archive(scanResults& scan, archiveWriter& w, std::string_view stage, const fileInfo& info,
               const manifestEntry& e) {
  addNotes notes;
  auto r = w.add(info, e, &notes);
  if (!r) {
    scan.errors.record(stage, e.Path, r.error().message());
  } else if (notes.shrank) {
    scan.errors.record(stage, e.Path,
                       "file shrank while it was archived; its content was padded with zero bytes");
  }
  if (notes.timedOut) return std::unexpected(scan.stopAtDeadline());
  return {};
}

bool archivable(const manifestEntry& e) { return e.Type == kTypeFile || e.Type == kTypeLink; }

// The longest manifest line e can make: every byte of the path escaped
// (six bytes) and again in base64, the link target escaped, and the rest.
uint64_t lineBound(const manifestEntry& e) {
  return 8 * static_cast<uint64_t>(e.Path.size()) + 6 * static_cast<uint64_t>(e.Link.size()) + 1024;
}

// The most an entry can add to the outputs' reach: its line and its
// archive member at their longest, each at worst a little larger once
// compressed, counted twice.
int64_t entryCost(const manifestEntry& e, bool archived) {
  uint64_t n = lineBound(e);
  if (archived && e.Size > 0) n += static_cast<uint64_t>(e.Size);
  if (archived) n += 4096 + 2 * (e.Path.size() + e.Link.size());
  n = n > (uint64_t{1} << 60) ? (uint64_t{1} << 61) : 2 * n;
  return static_cast<int64_t>(n);
}

// Whether the outputs stay within the shared limit with e's line written;
// gives the archive the room that is left for it.
bool withinSpace(entryHandlerState& s, archiveWriter* w, const manifestEntry& e) {
  if (s.spaceLimit == INT64_MAX) return true;
  int64_t cost = entryCost(e, w != nullptr && archivable(e));
  if (s.headroom >= cost) {
    s.headroom -= cost;
    return true;
  }
  int64_t m = s.manifest->reach(lineBound(e));
  int64_t total = addSat(m, w != nullptr ? w->reach(0) : 0);
  if (total > s.spaceLimit) return false;
  // Half of what is left goes to the entries until the next reckoning,
  // less a margin for the compressors' state, which a reach counts once;
  // the archive may not use that half.
  s.headroom = std::max<int64_t>(0, (s.spaceLimit - total) / 2 - (int64_t{1} << 20));
  if (w != nullptr) w->setReachLimit(s.spaceLimit - m - s.headroom);
  return true;
}

Status stages(entryHandlerState& s, const fileInfo& info, const manifestEntry& e) {
  if (auto r = s.manifest->write(e); !r) return r;
  if (s.beginBytes && archivable(e)) {
    return archive(*s.scan, *s.beginBytes, "begin-bytes", info, e);
  }
  if (s.index) {
    switch (s.index->classify(e)) {
      case changeKind::unchanged: return {};
      case changeKind::added: s.added++; break;
      case changeKind::modified: s.modified++; break;
    }
    if (s.delta && archivable(e)) return archive(*s.scan, *s.delta, "delta", info, e);
  }
  return {};
}

}  // namespace

Status handleEntry(entryHandlerState& s, const fileInfo& info, const manifestEntry& e) {
  archiveWriter* w = s.beginBytes != nullptr ? s.beginBytes : s.delta;
  if (!withinSpace(s, w, e)) {
    s.spaceHit = true;
    s.scan->stopped = true;
    // files_scanned counts regular files with a line: this one has none.
    if (e.Type == kTypeFile) s.scan->filesScanned--;
    return std::unexpected(Error("output space limit reached"));
  }
  if (auto r = stages(s, info, e); !r) return r;
  if (s.deadline.set()) {
    uint64_t n = lineBound(e) / 4;
    if (w != nullptr && archivable(e) && e.Size > 0) n += static_cast<uint64_t>(e.Size);
    s.sinceClock += n;
    if (s.sinceClock >= kClockBytes) {
      s.sinceClock = 0;
      if (s.deadline.passed()) return std::unexpected(s.scan->stopAtDeadline());
    }
  }
  return {};
}

}  // namespace vk
