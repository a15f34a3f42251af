// SipHash (Aumasson and Bernstein) and the keys of raw paths built on it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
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

// The pieces of SipHash, inline here so that the per-entry callers (the
// begin index keys and digests a record for every path) compile them into
// their own loops.
namespace sip {

// SipHash (Aumasson and Bernstein): four 64-bit lanes, c rounds per 8-byte
// word, d rounds to finish.
constexpr uint64_t kSipInit0 = 0x736f6d6570736575ULL;
constexpr uint64_t kSipInit1 = 0x646f72616e646f6dULL;
constexpr uint64_t kSipInit2 = 0x6c7967656e657261ULL;
constexpr uint64_t kSipInit3 = 0x7465646279746573ULL;

struct sipLanes {
  uint64_t v0, v1, v2, v3;
};

template <class S>
inline S sipStart(const sipKey& k) {
  return {k.k0 ^ kSipInit0, k.k1 ^ kSipInit1, k.k0 ^ kSipInit2, k.k1 ^ kSipInit3};
}

template <class S>
inline void sipRound(S& s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

template <int C, class S>
inline void sipWord(S& s, uint64_t m) {
  s.v3 ^= m;
  for (int i = 0; i < C; i++) sipRound(s);
  s.v0 ^= m;
}

inline uint64_t load64le(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Folds in the last block (the n < 8 bytes after the last whole word and the
// total length modulo 256 in the top byte) and finishes.
template <int C, int D, class S>
inline uint64_t sipFinish(S s, const char* tail, size_t n, size_t len) {
  uint64_t b = static_cast<uint64_t>(len & 0xff) << 56;
  for (size_t i = 0; i < n; i++) {
    b |= uint64_t{static_cast<unsigned char>(tail[i])} << (8 * i);
  }
  sipWord<C>(s, b);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; i++) sipRound(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template <int C, int D>
inline uint64_t sipHash(const sipKey& k, std::string_view d) {
  sipLanes s = sipStart<sipLanes>(k);
  size_t words = d.size() / 8;
  for (size_t i = 0; i < words; i++) sipWord<C>(s, load64le(d.data() + 8 * i));
  return sipFinish<C, D>(s, d.data() + 8 * words, d.size() % 8, d.size());
}

}  // namespace sip

// SipHash-2-4 and SipHash-1-3 (64-bit output) of data under key.
inline uint64_t sipHash24(const sipKey& key, std::string_view data) {
  return sip::sipHash<2, 4>(key, data);
}
inline uint64_t sipHash13(const sipKey& key, std::string_view data) {
  return sip::sipHash<1, 3>(key, data);
}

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
