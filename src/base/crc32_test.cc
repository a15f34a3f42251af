#include "base/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vk {
namespace {

uint32_t zlibCrc(uint32_t crc, const unsigned char* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(crc, p, n));
}

std::vector<unsigned char> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

TEST(Crc32, KnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32Update(0, check.data(), check.size()), 0xCBF43926u);
  EXPECT_EQ(crc32Update(0, nullptr, 0), 0u);
  const std::string zeros(4096, '\0');
  EXPECT_EQ(crc32Update(0, zeros.data(), zeros.size()),
            zlibCrc(0, reinterpret_cast<const unsigned char*>(zeros.data()), zeros.size()));
}

// Every length around the block sizes of the folding, at every alignment,
// continuing from a random earlier CRC.
TEST(Crc32, EqualsZlibForEveryLengthAndAlignment) {
  const auto b = randomBytes(1200, 1);
  std::mt19937 rng(2);
  for (size_t off = 0; off < 16; off++) {
    for (size_t n = 0; off + n <= 1100; n++) {
      const uint32_t start = static_cast<uint32_t>(rng());
      ASSERT_EQ(crc32Update(start, b.data() + off, n), zlibCrc(start, b.data() + off, n))
          << "offset " << off << " length " << n;
    }
  }
}

// A large piece, whole or in random pieces, gives the same CRC as zlib.
TEST(Crc32, PiecesChainLikeTheWhole) {
  const auto b = randomBytes(1 << 20, 3);
  const uint32_t want = zlibCrc(0, b.data(), b.size());
  EXPECT_EQ(crc32Update(0, b.data(), b.size()), want);
  std::mt19937 rng(4);
  uint32_t crc = 0;
  for (size_t i = 0; i < b.size();) {
    size_t k = rng() % 5000;
    if (k > b.size() - i) k = b.size() - i;
    crc = crc32Update(crc, b.data() + i, k);
    i += k;
  }
  EXPECT_EQ(crc, want);
}

}  // namespace
}  // namespace vk
