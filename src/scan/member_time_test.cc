#include "scan/member_time.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "scan/entry.h"

namespace vk {
namespace {

// A member made from a time (rounded by roundMtime) matches the record made
// from the same time (mtimeSeconds), and the seconds beside it do not:
// times of today, before 1970, and past the 64-bit nanosecond count
// (after 2262 and before 1678), where the record's count wraps. (Within a
// few hundred nanoseconds of a half second the record, a double, cannot
// tell the two seconds apart, and both match.)
TEST(MemberTime, MatchesTheRecordOfTheSameTime) {
  struct t {
    int64_t sec, nsec;
  } times[] = {
      {1700000000, 0},
      {1700000000, 499990000},
      {1700000000, 500010000},
      {1700000000, 999999999},
      {0, 0},
      {-1, 0},
      {-1000000000, 250000000},
      {-1000000000, 750000000},
      {10413792000, 0},  // 2300-01-01
      {10413792000, 600000000},
      {9223372036, 854775807},
      {9223372036, 854775808},
      {-9223372037, 0},
      {253402300799, 999999999},
      {-62135596800, 1},
  };
  for (const t& c : times) {
    const int64_t second = roundMtime(c.sec, c.nsec);
    const double rec = mtimeSeconds(c.sec, c.nsec);
    EXPECT_TRUE(memberTimeMatches(second, rec)) << c.sec << " s " << c.nsec << " ns";
    EXPECT_FALSE(memberTimeMatches(second + 1, rec)) << c.sec << " s " << c.nsec << " ns";
    EXPECT_FALSE(memberTimeMatches(second - 1, rec)) << c.sec << " s " << c.nsec << " ns";
  }
}

// The half second on each side: included before, excluded after; and a
// record that is no number matches nothing.
TEST(MemberTime, HalfSecondBounds) {
  EXPECT_TRUE(memberTimeMatches(10, 9.5));
  EXPECT_FALSE(memberTimeMatches(10, 10.5));
  EXPECT_TRUE(memberTimeMatches(11, 10.5));
  EXPECT_TRUE(memberTimeMatches(10, 10.499999999));
  EXPECT_FALSE(memberTimeMatches(10, 9.499999999));
  EXPECT_FALSE(memberTimeMatches(10, __builtin_nan("")));
}

}  // namespace
}  // namespace vk
