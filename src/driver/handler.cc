#include "driver/handler.h"

namespace vk {

namespace {

// Offers an entry to an archive and records what went wrong under "stage
// PATH". A copy cut short by the deadline ends the scan after this entry.
Status archive(scanConfig& cfg, deltaWriter& w, const char* stage, const fileInfo& info,
               const manifestEntry& e) {
  addNotes notes;
  auto r = w.add(info, e, &notes);
  if (!r) {
    if (cfg.errs.size() < 100) cfg.recordErr(std::string(stage) + e.Path, r.error());
  } else if (notes.shrank) {
    if (cfg.errs.size() < 100) {
      cfg.recordErr(std::string(stage) + e.Path,
                    "file shrank while it was archived; its content was padded with zero bytes");
    }
  }
  if (notes.timedOut) return std::unexpected(cfg.stopAtDeadline());
  return {};
}

bool archivable(const manifestEntry& e) { return e.Type == "f" || e.Type == "l"; }

}  // namespace

Status handleEntry(entryHandlerState& s, const fileInfo& info, const manifestEntry& e) {
  if (auto r = s.manifest->write(e); !r) return r;
  if (s.bytes && archivable(e)) return archive(*s.cfg, *s.bytes, "begin-bytes ", info, e);
  if (s.index) {
    switch (s.index->classify(e)) {
      case changeKind::unchanged:
        return {};
      case changeKind::added:
        s.added++;
        break;
      case changeKind::modified:
        s.modified++;
        break;
    }
    if (s.delta && archivable(e)) return archive(*s.cfg, *s.delta, "delta ", info, e);
  }
  return {};
}

}  // namespace vk
