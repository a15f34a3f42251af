// CRC-32 by folding: on x86 processors with PCLMULQDQ, 64 bytes at a time
// are folded into four 128-bit remainders with carry-less multiplication,
// these are folded into one, and a Barrett reduction gives the 32-bit CRC;
// the bit-reflected constants are powers of x modulo the gzip polynomial.
// Pieces shorter than 64 bytes, the last few bytes of a piece and other
// processors take zlib's table-driven crc32_z.
#include "base/crc32.h"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VK_CRC32_FOLD 1
#endif

namespace vk {

namespace {

#ifdef VK_CRC32_FOLD

#define VK_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

VK_FOLD_TARGET inline __m128i load(const unsigned char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// a moved forward by the distance that k stands for, plus b.
VK_FOLD_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i b) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// The CRC state (the CRC inverted) after folding len bytes into state; len
// is at least 64 and a multiple of 16.
VK_FOLD_TARGET uint32_t foldState(const unsigned char* p, size_t len, uint32_t state) {
  // x^(4*128+32) and x^(4*128-32), x^(128+32) and x^(128-32), x^64, each
  // modulo the polynomial; then the polynomial itself and the Barrett
  // constant x^64 divided by it.
  alignas(16) static const uint64_t kFold4[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t kFold1[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t kFold64[] = {0x0163cd6124, 0};
  alignas(16) static const uint64_t kBarrett[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  len -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  while (len >= 64) {
    x1 = fold(x1, k, load(p));
    x2 = fold(x2, k, load(p + 16));
    x3 = fold(x3, k, load(p + 32));
    x4 = fold(x4, k, load(p + 48));
    p += 64;
    len -= 64;
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  while (len >= 16) {
    x1 = fold(x1, k, load(p));
    p += 16;
    len -= 16;
  }

  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x1 =
      _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

#undef VK_FOLD_TARGET

bool canFold() {
  static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return ok;
}

#endif

}  // namespace

uint32_t crc32Update(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef VK_CRC32_FOLD
  if (n >= 64 && canFold()) {
    const size_t whole = n & ~size_t{15};
    crc = ~foldState(p, whole, ~crc);
    p += whole;
    n -= whole;
  }
#endif
  return static_cast<uint32_t>(crc32_z(crc, p, n));
}

}  // namespace vk
