/*
 * Checks surrogate pairing and the reading of four hexadecimal digits against tables of inputs and
 * expected results, with rows at the edges of the surrogate ranges and rows that are too short or
 * hold a wrong digit.
 */
#include "delta/json_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace vk::json {
namespace {

TEST(JsonScan, EscapedRune) {
  struct c {
    uint32_t u;
    int32_t next;
    uint32_t want;
    bool paired;
  } cases[] = {
      {0x41, -1, 0x41, false},          {0x41, 0xDC00, 0x41, false},  // not a surrogate
      {0xD7FF, 0xDC00, 0xD7FF, false},  {0xE000, 0xDC00, 0xE000, false},
      {0xD83D, 0xDE00, 0x1F600, true},  {0xD800, 0xDC00, 0x10000, true},
      {0xDBFF, 0xDFFF, 0x10FFFF, true},                                 // the pairs' ends
      {0xD800, -1, 0xFFFD, false},      {0xD800, 0x41, 0xFFFD, false},  // a lone high half
      {0xD800, 0xD800, 0xFFFD, false},  {0xD800, 0xE000, 0xFFFD, false},
      {0xDC00, 0xDC00, 0xFFFD, false},  {0xDFFF, -1, 0xFFFD, false},  // a low half first
  };
  for (const c& t : cases) {
    // Starts as the opposite of the expected value, so that a call that leaves the flag unwritten
    // fails the check below.
    bool paired = !t.paired;
    // For the pair D83D DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(escapedRune(t.u, t.next, &paired), t.want) << std::hex << t.u << " " << t.next;
    EXPECT_EQ(paired, t.paired) << std::hex << t.u << " " << t.next;
  }
}

TEST(JsonScan, Hex4) {
  const std::pair<std::string, int32_t> cases[] = {
      {"0000", 0},      {"ffff", 0xFFFF}, {"FFFF", 0xFFFF}, {"12aB", 0x12AB}, {"d83dx", 0xD83D},
      {"123", -1},      {"", -1},         {"12G4", -1},     {"g123", -1},     {"123 ", -1},
  };
  for (const auto& [text, want] : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(hex4(p, 0, text.size()), want) << text;
  }
  // From the middle, within the bytes given.
  const std::string s = "\\u00e9";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  EXPECT_EQ(hex4(p, 2, s.size()), 0xE9);
  // With n one less, three bytes remain from index 2 on, so the result is -1 although the fourth
  // digit is there in memory.
  EXPECT_EQ(hex4(p, 2, s.size() - 1), -1);
}

}  // namespace
}  // namespace vk::json
