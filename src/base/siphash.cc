#include "base/siphash.h"

#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vk {

namespace {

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
uint64_t sipHash(const sipKey& k, std::string_view d) {
  sipLanes s = sipStart<sipLanes>(k);
  size_t words = d.size() / 8;
  for (size_t i = 0; i < words; i++) sipWord<C>(s, load64le(d.data() + 8 * i));
  return sipFinish<C, D>(s, d.data() + 8 * words, d.size() % 8, d.size());
}

uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

}  // namespace

uint64_t sipHash24(const sipKey& key, std::string_view data) { return sipHash<2, 4>(key, data); }
uint64_t sipHash13(const sipKey& key, std::string_view data) { return sipHash<1, 3>(key, data); }

Result<sipKey> randomSipKey() {
  unsigned char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t k = getrandom(buf + got, sizeof buf - got, 0);
    if (k > 0) {
      got += static_cast<size_t>(k);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else {
      return fail("getrandom: " + (k < 0 ? errnoText(errno) : std::string("no bytes")));
    }
  }
  return sipKey{le64(buf), le64(buf + 8)};
}

uint64_t pathKey(const sipKey& key, std::string_view raw) { return sipHash13(key, raw); }

namespace {

// Length of the common prefix of a and b.
size_t commonPrefix(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) i++;
  return i;
}

}  // namespace

pathKeyer::pathKeyer(const sipKey& key)
    : key_(key), marks_(std::make_unique_for_overwrite<State[]>(kMarkBytes / 8)) {}

uint64_t pathKeyer::key(std::string_view raw) {
  // States after words that raw shares with prev_ stay valid.
  size_t w = commonPrefix(prev_, raw) / 8;
  State s = w > 0 ? marks_[w - 1] : sipStart<State>(key_);
  const char* p = raw.data();
  size_t words = raw.size() / 8;
  size_t marked = std::min(words, kMarkBytes / 8);
  size_t i = w;
  for (; i < marked; i++) {
    sipWord<1>(s, load64le(p + 8 * i));
    marks_[i] = s;
  }
  for (; i < words; i++) sipWord<1>(s, load64le(p + 8 * i));
  size_t keep = std::min(raw.size(), kMarkBytes);
  prev_.resize(8 * w);
  prev_.append(p + 8 * w, keep - 8 * w);
  return sipFinish<1, 3>(s, p + 8 * words, raw.size() % 8, raw.size());
}

size_t pathKeyer::memoryBytes() const {
  size_t n = kMarkBytes / 8 * sizeof(State);
  // A short text lives inside the string object.
  if (prev_.capacity() > 15) n += prev_.capacity() + 1;
  return n;
}

}  // namespace vk
