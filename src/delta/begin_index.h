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
#include "delta/change_rule.h"
#include "delta/manifest_reader.h"
#include "scan/entry.h"

namespace vk {

// The raw path of a record: decoded PathB64 when it decodes, else Path.
// `scratch` holds the decoded bytes; the view points into it or into e.Path.
std::string_view rawPath(const manifestEntry& e, std::string* scratch);

// A 128-bit SipHash key: k0 from key bytes 0-7, k1 from bytes 8-15, each
// read little-endian.
struct sipKey {
  uint64_t k0 = 0, k1 = 0;
};

// SipHash-2-4 and SipHash-1-3 (64-bit output) of data under key.
uint64_t sipHash24(const sipKey& key, std::string_view data);
uint64_t sipHash13(const sipKey& key, std::string_view data);

// The secrets of one index. Paths are keyed under `path`. Texts that are
// only compared for equality (link targets, type texts longer than one
// byte, digests that are not 64 hex digits) are kept as a 128-bit digest:
// one SipHash-1-3 under `lo` and one under `hi`.
struct indexKeys {
  sipKey path, lo, hi;
};

// Keys drawn from the kernel's random source (getrandom, retried on EINTR;
// it waits only while the kernel's pool is not yet initialised at boot).
// Error: "getrandom: reason"; the end run then fails rather than fall back
// to guessable keys.
Result<indexKeys> randomIndexKeys();

// The 64-bit key of a raw path: SipHash-1-3 under `key`. Without the key,
// nobody can make two paths collide on purpose; by accident, n paths share
// a key with a chance of about n*n/2^65.
uint64_t pathKey(const sipKey& key, std::string_view raw);

// pathKey over a sequence of raw paths, cheaper when consecutive paths share
// leading bytes: each key resumes from the SipHash state after the last whole
// 8-byte word that the path shares with the one before it (within the first
// kMarkBytes bytes). Results equal pathKey's.
class pathKeyer {
 public:
  explicit pathKeyer(const sipKey& key);
  uint64_t key(std::string_view raw);
  // Heap bytes held for the previous path and its word states; at most
  // about 5 * kMarkBytes, whatever the paths.
  size_t memoryBytes() const;

  static constexpr size_t kMarkBytes = 4096;

 private:
  struct State {
    uint64_t v0, v1, v2, v3;
  };
  sipKey key_;
  std::string prev_;  // the previous path, up to kMarkBytes bytes
  // marks_[i]: the state after words 0..i of prev_, one per whole word.
  std::unique_ptr<State[]> marks_;
};

class beginIndex {
 public:
  // An index keyed with `keys` that takes at most maxRecords distinct keys
  // (capped at what its 32-bit record numbers can address).
  explicit beginIndex(const indexKeys& keys, size_t maxRecords = SIZE_MAX);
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
// every 4096 lines).
Result<beginIndex> loadBeginIndex(const std::string& path, const Deadline& deadline = Deadline(),
                                  Env* env = defaultEnv());
// The same over an already open source, under the given keys (fuzzing, tests).
Result<beginIndex> loadBeginIndexFrom(Source* src, const indexKeys& keys,
                                      const Deadline& deadline = Deadline());

}  // namespace vk
