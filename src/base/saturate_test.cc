/*
 * Checks addSat against tables of sums that fit, that land exactly on a limit and that overflow
 * it. Both orders of the operands are tried, because the function picks the limit from the sign of
 * its second argument alone.
 */
#include "base/saturate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vk {
namespace {

// Operands of opposite signs cannot overflow: kMax + kMin fits as -1.
TEST(Saturate, AddSigned) {
  constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  struct c {
    int64_t a, b, want;
  } cases[] = {
      {1, 2, 3},          {kMax - 1, 1, kMax},  {kMax, 1, kMax},
      {kMax, kMax, kMax}, {kMin + 1, -1, kMin}, {kMin, -1, kMin},
      {kMin, kMin, kMin}, {kMax, kMin, -1},     {-5, 3, -2},
      {0, kMax, kMax},
  };
  for (const c& t : cases) {
    EXPECT_EQ(addSat(t.a, t.b), t.want) << t.a << " + " << t.b;
    EXPECT_EQ(addSat(t.b, t.a), t.want) << t.b << " + " << t.a;
  }
}

TEST(Saturate, AddUnsigned) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct c {
    uint64_t a, b, want;
  } cases[] = {
      {1, 2, 3}, {kMax - 1, 1, kMax}, {kMax, 1, kMax}, {kMax, kMax, kMax}, {0, 0, 0},
  };
  for (const c& t : cases) {
    EXPECT_EQ(addSat(t.a, t.b), t.want) << t.a << " + " << t.b;
    EXPECT_EQ(addSat(t.b, t.a), t.want) << t.b << " + " << t.a;
  }
}

}  // namespace
}  // namespace vk
