// SipHash (Aumasson and Bernstein) and the keys of raw paths built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vk {

// A 128-bit SipHash key: k0 from key bytes 0-7, k1 from bytes 8-15, each
// read little-endian.
struct sipKey {
  uint64_t k0 = 0, k1 = 0;
};

// SipHash-2-4 and SipHash-1-3 (64-bit output) of data under key.
uint64_t sipHash24(const sipKey& key, std::string_view data);
uint64_t sipHash13(const sipKey& key, std::string_view data);

// A key drawn from the kernel's random source (getrandom, retried on EINTR;
// it waits only while the kernel's pool is not yet initialised at boot).
// Error: "getrandom: reason". Callers fail rather than fall back to a
// guessable key.
Result<sipKey> randomSipKey();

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

}  // namespace vk
