// The rule by which an end record compares with the begin record of its
// path. The begin index applies it to its compact records and the report
// to whole records, so both give the same answer for the same pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "scan/entry.h"

namespace vk {

// How an end-phase record compares with the begin manifest.
enum class changeKind {
  unchanged,  // a begin record of the same path with the same attributes
  added,      // no begin record of its path
  modified,   // a begin record of its path that differs
};

// Compares the end record e with the begin record that `b` shows. `b`
// answers what the rule asks of the begin record:
//   sameType(t)            the begin type text is t
//   sameSizeAndTime(s, m)  for type "f": the begin size is s and its
//                          modification time == m
//   hasHash(), sameHash(h) for type "f": a content digest, equal to h
//   sameLink(lt)           for type "l": the begin target is lt (both may
//                          be empty)
// The rule: another type is modified; a regular file with another size or
// modification time, or whose digests are both present and differ, is
// modified; a link whose target differs is modified (the target compared
// in its stored form, the form in which the begin manifest keeps it);
// anything else is unchanged. Owners and mode never count.
template <class BeginRecord>
changeKind compareRecords(const BeginRecord& b, const manifestEntry& e, std::string* scratch) {
  if (!b.sameType(e.Type)) return changeKind::modified;
  if (e.Type == "f") {
    if (!b.sameSizeAndTime(e.Size, e.Mtim)) return changeKind::modified;
    if (!e.Hash.empty() && b.hasHash() && !b.sameHash(e.Hash)) return changeKind::modified;
  } else if (e.Type == "l") {
    if (!b.sameLink(storedForm(e.Link, scratch))) return changeKind::modified;
  }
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
};

// The rule over two whole records.
inline changeKind compareRecords(const manifestEntry& begin, const manifestEntry& end,
                                 std::string* scratch) {
  return compareRecords(wholeBeginRecord{begin}, end, scratch);
}

}  // namespace vk
