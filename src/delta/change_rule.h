// The rule by which an end record compares with the begin record of its
// path. The begin index applies it to its compact records and the report
// to whole records, so both give the same answer for the same pair.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "scan/entry.h"
#include "scan/xattr.h"

namespace vk {

// How an end-phase record compares with the begin manifest.
enum class changeKind {
  unchanged,  // a begin record of the same path with the same attributes
  added,      // no begin record of its path
  modified,   // a begin record of its path that differs
};

// The fields that two strict records compare: every field that names
// neither the path nor the content digest.
inline constexpr fieldSet kStrictFields = fieldsWithRole(fieldRole::content) |
                                          fieldsWithRole(fieldRole::property) |
                                          fieldsWithRole(fieldRole::strict);

// The items of "xa" a strict record covers: security names and the ACLs
// before the full strict set, else every kind but the namespaces "xn"
// names (those the run could not list).
inline xattrCover recordXattrCover(const manifestEntry& e) {
  if (!fullStrict(e)) return kXattrCoverOld;
  return e.XattrGaps.empty()
             ? kXattrCoverAll
             : static_cast<xattrCover>(kXattrCoverAll & ~xattrGapCover(e.XattrGaps));
}

// The values of the strict fields of e in one byte string, equal for two
// records exactly when those fields are: texts in their stored form (the
// form the manifest keeps) with their length, integers as their 8 bytes,
// floats as the bits of the value written (0 for one that is not written).
// Unless `full`, only what strict records held before the full strict set
// (fullStrict): without its keys. Of "xa", the items of the kinds in
// `cover`. Unless `racy`, without the racy digest "rh".
inline void strictImage(const manifestEntry& e, std::string* out, std::string* scratch,
                        bool full = true, bool racy = true, xattrCover cover = kXattrCoverAll) {
  out->clear();
  auto put8 = [out](uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<char>(v >> (8 * i));
    out->append(b, 8);
  };
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (!(kStrictFields & (fieldSet{1} << i))) continue;
    const manifestField& f = kManifestFields[i];
    if (!full && fullStrictKey(f.key)) continue;
    if (!racy && std::string_view(f.key) == "rh") continue;
    switch (f.kind) {
      case fieldKind::text:
      case fieldKind::word: {
        std::string filtered;
        std::string_view t = std::string_view(f.key) == "xa"
                                 ? coveredXattrs(e.*f.text, cover, &filtered)
                                 : std::string_view(e.*f.text);
        t = storedForm(t, scratch);
        put8(t.size());
        out->append(t);
        break;
      }
      case fieldKind::integer: put8(static_cast<uint64_t>(e.*f.integer)); break;
      case fieldKind::real: {
        const double v = e.*f.real;
        put8(std::isfinite(v) && v != 0 ? std::bit_cast<uint64_t>(v) : 0);
        break;
      }
    }
  }
}

// Compares the end record e with the begin record that `b` shows. `b`
// answers what the rule asks of the begin record:
//   sameType(t)            the begin type text is t
//   sameSizeAndTime(s, m)  for type "f": the begin size is s and its
//                          modification time == m
//   hasHash(), sameHash(h) for type "f": a content digest, equal to h
//   sameLink(lt)           for type "l": the begin target is lt (both may
//                          be empty)
//   strict()               the begin record is strict
//   sameStrict(e)          its strict fields equal e's, compared on what
//                          both recorded (fullStrict, recordXattrCover)
// The rule: another type is modified; a regular file with another size or
// modification time, or whose digests are both present and differ, or whose
// begin digest is present and whose end digest could not be taken, is
// modified; a link whose target differs is modified (the target compared
// in its stored form, the form in which the begin manifest keeps it);
// between two strict records, any difference in a strict field is
// modified; anything else is unchanged. Owners, mode, set-id bits and
// device numbers count only between strict records.
template <class BeginRecord>
changeKind compareRecords(const BeginRecord& b, const manifestEntry& e, std::string* scratch) {
  if (!b.sameType(e.Type)) return changeKind::modified;
  if (e.Type == kTypeFile) {
    if (!b.sameSizeAndTime(e.Size, e.Mtim)) return changeKind::modified;
    if (!e.Hash.empty() && b.hasHash() && !b.sameHash(e.Hash)) return changeKind::modified;
    if (e.Hash.empty() && e.HashFailed != 0 && b.hasHash()) return changeKind::modified;
  } else if (e.Type == kTypeLink) {
    if (!b.sameLink(storedForm(e.Link, scratch))) return changeKind::modified;
  }
  if (e.Strict && b.strict() && !b.sameStrict(e)) return changeKind::modified;
  return changeKind::unchanged;
}

// A whole begin record as the rule's begin side.
struct wholeBeginRecord {
  const manifestEntry& r;
  bool sameType(std::string_view t) const { return r.Type == t; }
  bool sameSizeAndTime(int64_t s, double m) const { return r.Size == s && r.Mtim == m; }
  bool hasHash() const { return !r.Hash.empty(); }
  bool sameHash(std::string_view h) const { return r.Hash == h; }
  bool sameLink(std::string_view lt) const { return r.Link == lt; }
  bool strict() const { return r.Strict; }
  bool sameStrict(const manifestEntry& e) const {
    std::string a, b, scratch;
    // The end run digests a path whose begin record holds "rh"; between
    // records of two paths (a rename) or of other runs, "rh" counts only
    // when both hold one. Of "xa", the items both records cover.
    const bool full = fullStrict(r) && fullStrict(e);
    const bool racy = !r.RacyHash.empty() && !e.RacyHash.empty();
    const auto cover = static_cast<xattrCover>(recordXattrCover(r) & recordXattrCover(e));
    strictImage(r, &a, &scratch, full, racy, cover);
    strictImage(e, &b, &scratch, full, racy, cover);
    return a == b;
  }
};

// The rule over two whole records.
inline changeKind compareRecords(const manifestEntry& begin, const manifestEntry& end,
                                 std::string* scratch) {
  return compareRecords(wholeBeginRecord{begin}, end, scratch);
}

}  // namespace vk
