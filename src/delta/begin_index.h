// The begin index: what the end phase keeps of the begin manifest, keyed by
// the FNV-1a hash of each raw path, and the classification against it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "scan/entry.h"

namespace vk {

// The raw path of a record: decoded PathB64 when it decodes, else Path.
// `scratch` holds the decoded bytes; the view points into it or into e.Path.
std::string_view rawPath(const manifestEntry& e, std::string* scratch);

// 64-bit FNV-1a.
uint64_t pathKey(std::string_view raw);

// pathKey over a sequence of raw paths, cheaper when consecutive paths share
// leading directories: each key resumes from the hash state at the last "/"
// that the path shares with the one before it. Results equal pathKey's.
class pathKeyer {
 public:
  uint64_t key(std::string_view raw);
  // Heap bytes held for the previous path and its "/" states.
  size_t memoryBytes() const;

 private:
  struct Mark {
    size_t end;  // bytes hashed, the "/" included
    uint64_t state;
  };
  std::string prev_;
  std::vector<Mark> marks_;  // one per "/" of prev_, in order
};

class beginIndex {
 public:
  beginIndex();
  // An index that takes at most maxRecords distinct keys (capped at what its
  // 32-bit record numbers can address).
  explicit beginIndex(size_t maxRecords);
  ~beginIndex();
  beginIndex(beginIndex&&) noexcept;
  beginIndex& operator=(beginIndex&&) noexcept;

  // Stores what the comparison needs of e under key, replacing an earlier
  // value with the same key. A new key beyond the record limit is not stored;
  // status() reports it from then on.
  void put(uint64_t key, const manifestEntry& e);
  // "begin manifest has too many records" once a put was refused, else ok.
  Status status() const;

  // "added", "modified" or "" (unchanged); records the match.
  const char* classify(const manifestEntry& e);

  // Keys never matched.
  int64_t deletedCount() const;
  // Distinct keys.
  int64_t size() const;
  // Bytes held by the index's tables and buffers.
  size_t memoryBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Loads the begin manifest at path. Errors: the open or read error, "EOF",
// "unexpected EOF", "gzip: ...", "begin manifest line: ...", a corrupt-data
// or "token too long" error, or the record limit.
Result<beginIndex> loadBeginIndex(const std::string& path, Env* env = defaultEnv());
// The same over an already open source (fuzzing, tests).
Result<beginIndex> loadBeginIndexFrom(Source* src);

}  // namespace vk
