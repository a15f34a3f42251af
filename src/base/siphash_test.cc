#include "base/siphash.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vk {
namespace {

// The key bytes 00 01 .. 0f.
constexpr sipKey kKey = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

uint64_t pathKey(std::string_view raw) { return vk::pathKey(kKey, raw); }

// The bytes 0, 1, ..., n-1.
std::string counting(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, ReferenceVectors) {
  // SipHash-2-4 under the key 00 01 .. 0f over the messages 00 01 .. n-1,
  // as published with the algorithm (output bytes little-endian).
  const struct {
    size_t n;
    uint64_t want;
  } vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {9, 0x9e0082df0ba9e4b0ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
      {63, 0x958a324ceb064572ULL},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(sipHash24(kKey, counting(v.n)), v.want) << v.n;
  }
}

TEST(SipHash, OneThreeDiffersFromTwoFourAndFromOtherKeys) {
  // The two variants share all but their round counts; both depend on every
  // key half and every message byte, including the length byte.
  const std::string m = counting(15);
  EXPECT_NE(sipHash13(kKey, m), sipHash24(kKey, m));
  EXPECT_NE(sipHash13(kKey, m), sipHash13({kKey.k0, 0}, m));
  EXPECT_NE(sipHash13(kKey, m), sipHash13({0, kKey.k1}, m));
  EXPECT_NE(sipHash13(kKey, m), sipHash13(kKey, m.substr(0, 14)));
  EXPECT_NE(sipHash13(kKey, ""), sipHash13(kKey, std::string(256, '\0')));
}

TEST(RandomSipKey, DrawsFreshKeys) {
  auto a = randomSipKey();
  auto b = randomSipKey();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  const uint64_t w[] = {a->k0, a->k1, b->k0, b->k1};
  for (size_t i = 0; i < 4; i++) {
    for (size_t j = 0; j < i; j++) EXPECT_NE(w[i], w[j]) << i << " " << j;
  }
}

TEST(PathKeyer, EqualsPathKeyOverSequences) {
  // Prefixes of each other, shared and diverging directories, empty paths,
  // empty components, and bytes that are not UTF-8.
  const std::vector<std::string> fixed = {"",
                                          "a",
                                          "a/",
                                          "a/b",
                                          "a/b/c",
                                          "a/b",
                                          "a/bc/d",
                                          "a/b/c",
                                          "a",
                                          "",
                                          "/",
                                          "//",
                                          "/x//y/",
                                          "/x//y/z",
                                          "/x/",
                                          std::string("d\xff/\0e/f", 7),
                                          std::string("d\xff/\0e", 5),
                                          "d\xfe/e",
                                          "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p",
                                          "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/q",
                                          ""};
  pathKeyer k(kKey);
  for (const std::string& p : fixed) EXPECT_EQ(k.key(p), pathKey(p)) << p;

  // Random walks: each path keeps a random prefix of the one before it.
  const char alphabet[] = {'a', 'b', '/', '/', '\xff', '\x80', '\0', '\xc3'};
  std::mt19937 rng(12345);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
  std::string p;
  for (int i = 0; i < 20000; i++) {
    p.resize(pick(p.size()));
    for (size_t n = pick(i % 7 == 0 ? 40 : 6); n > 0; n--) p.push_back(alphabet[pick(7)]);
    ASSERT_EQ(k.key(p), pathKey(p)) << i;
  }

  // Paths longer than the resumable part, sharing more or less of it.
  const size_t m = pathKeyer::kMarkBytes;
  for (int i = 0; i < 300; i++) {
    p.resize(pick(std::min(p.size(), m + 24)));
    if (p.size() < m - 16) p.append(m - 16 - p.size(), 'a');
    for (size_t n = pick(48); n > 0; n--) p.push_back(alphabet[pick(7)]);
    ASSERT_EQ(k.key(p), pathKey(p)) << i;
  }
  EXPECT_LE(k.memoryBytes(), 5 * m + 64);
}

}  // namespace
}  // namespace vk
