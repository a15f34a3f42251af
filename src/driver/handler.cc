#include "driver/handler.h"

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

bool archivable(const manifestEntry& e) { return e.Type == "f" || e.Type == "l"; }

}  // namespace

Status handleEntry(entryHandlerState& s, const fileInfo& info, const manifestEntry& e) {
  if (auto r = s.manifest->write(e); !r) return r;
  if (s.beginBytes && archivable(e)) {
    return archive(*s.scan, *s.beginBytes, "begin-bytes ", info, e);
  }
  if (s.index) {
    switch (s.index->classify(e)) {
      case changeKind::unchanged: return {};
      case changeKind::added: s.added++; break;
      case changeKind::modified: s.modified++; break;
    }
    if (s.delta && archivable(e)) return archive(*s.scan, *s.delta, "delta ", info, e);
  }
  return {};
}

}  // namespace vk
