// Test helper: reproducible random bytes. Used by tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace vk::testutil {

// n bytes from a Mersenne Twister seeded with seed: the same bytes for the
// same seed on every run.
inline std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace vk::testutil
