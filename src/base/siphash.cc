/*
 * Draws random SipHash keys and hashes raw paths with SipHash-1-3. pathKeyer saves the state after
 * each leading word of a path, so that the next path resumes after the words it shares. Each call
 * to key() updates prev_ and marks_ together, because a saved state is valid only for the words
 * now in prev_.
 */
#include "base/siphash.h"

#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vk {

namespace {

using sip::load64le;
using sip::sipFinish;
using sip::sipStart;
using sip::sipWord;

uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

}  // namespace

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
      // In little-endian order the lowest set bit of x ^ y lies in the first differing byte: a
      // difference in byte 2 gives 16 to 23 trailing zeros, and / 8 makes that 2.
      if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) i++;
  return i;
}

}  // namespace

// The states start uninitialised; prev_ is empty, so the first call shares no words and reads none
// of them.
pathKeyer::pathKeyer(const sipKey& key)
    : key_(key), marks_(std::make_unique_for_overwrite<State[]>(kMarkBytes / 8)) {}

uint64_t pathKeyer::key(std::string_view raw) {
  // States after words that raw shares with prev_ stay valid.
  size_t w = commonPrefix(prev_, raw) / 8;
  // With 13 shared bytes w is 1, and hashing resumes from marks_[0].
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
  // The shared words stay in place and only the rest is replaced; keep is at least 8 * w, since
  // the common prefix is no longer than either text.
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
