// The begin index: what the end phase keeps of the begin manifest, keyed by
// a secret-keyed SipHash of each raw path, and the classification against it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "base/io.h"
#include "base/siphash.h"
#include "delta/change_rule.h"
#include "delta/manifest_reader.h"
#include "scan/entry.h"

namespace vk {

// The raw path of a record: decoded PathB64 when it decodes, else Path.
// `scratch` holds the decoded bytes; the view points into it or into e.Path.
std::string_view rawPath(const manifestEntry& e, std::string* scratch);

// The secrets of one index. Paths are keyed under `path`. Texts that are
// only compared for equality (link targets, type texts longer than one
// byte, digests that are not 64 hex digits) are kept as a 128-bit digest:
// one SipHash-1-3 under `lo` and one under `hi`.
struct indexKeys {
  sipKey path, lo, hi;
};

// Keys drawn from the kernel's random source (randomSipKey). Error:
// "getrandom: reason"; the end run then fails rather than fall back to
// guessable keys.
Result<indexKeys> randomIndexKeys();

class beginIndex {
 public:
  // An index keyed with `keys` that takes at most maxRecords distinct keys
  // (capped at what its 32-bit record numbers can address), for an end run
  // whose strict records cover the attribute items runCover names (a run
  // that could not list trusted.* covers the rest): strict records compare
  // on the items both cover.
  explicit beginIndex(const indexKeys& keys, size_t maxRecords = SIZE_MAX,
                      xattrCover runCover = kXattrCoverAll);
  ~beginIndex();
  beginIndex(beginIndex&&) noexcept;
  beginIndex& operator=(beginIndex&&) noexcept;

  const indexKeys& keys() const;

  // Stores what the comparison needs of e under the key of its raw path
  // (or the given key), replacing an earlier value with the same key. The
  // stored size does not depend on the lengths of e's texts. A new key
  // beyond the record limit is not stored; status() reports it from then on.
  void put(const manifestEntry& e);
  void put(uint64_t key, const manifestEntry& e);
  // "begin manifest has too many records" once a put was refused, else ok.
  Status status() const;

  // Compares e with the record of its path by compareRecords and records
  // the match.
  changeKind classify(const manifestEntry& e);
  // Whether the record of e's path is strict and holds a racy digest ("rh")
  // or its mark ("rx"), so that e needs the content digest to compare.
  bool wantsContent(const manifestEntry& e);

  // Keys never matched.
  int64_t deletedCount() const;
  // Distinct keys.
  int64_t size() const;
  // Bytes held by the index's tables and buffers.
  size_t memoryBytes() const;

  // The raw path of the manifest's first record (its root), or null when
  // the loader saw no record.
  const std::string* firstPath() const { return hasFirst_ ? &firstPath_ : nullptr; }
  void setFirstPath(std::string_view raw) {
    firstPath_.assign(raw);
    hasFirst_ = true;
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string firstPath_;
  bool hasFirst_ = false;
};

// Loads the begin manifest at path under fresh random keys. Errors: the
// getrandom, open or read error, "EOF", "unexpected EOF", "gzip: ...",
// "begin manifest line: ...", a corrupt-data or "token too long" error, the
// record limit, or kLoadDeadlineText once the deadline has passed (checked
// for every block read from the file, every block of decompressed data and
// every 4096 lines). runCover: as for the constructor.
Result<beginIndex> loadBeginIndex(const std::string& path, const Deadline& deadline = Deadline(),
                                  Env* env = defaultEnv(), xattrCover runCover = kXattrCoverAll);
// The same over an already open source, under the given keys (fuzzing, tests).
Result<beginIndex> loadBeginIndexFrom(Source* src, const indexKeys& keys,
                                      const Deadline& deadline = Deadline(),
                                      xattrCover runCover = kXattrCoverAll);

}  // namespace vk
