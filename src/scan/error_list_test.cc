/*
 * Checks the text that each form of record produces, and that the list stops at its cap and is
 * empty once its lines are taken.
 */
#include "scan/error_list.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

TEST(ErrorList, StageAndPathMakeTheLabel) {
  errorList l;
  l.record("delta", "/srv/a", "open /srv/a: permission denied");
  l.record("/srv/b", "m");
  l.record("/srv/c", Error("e"));
  EXPECT_EQ(l.lines(), (std::vector<std::string>{"delta /srv/a: open /srv/a: permission denied",
                                                 "/srv/b: m", "/srv/c: e"}));
}

// The cap holds for every form of record, and take leaves the list empty.
TEST(ErrorList, KeepsTheFirstHundredLines) {
  errorList l;
  // These 99 lines leave one place: "last" takes it as the hundredth, and the three records after
  // it, one of each form, are dropped.
  for (int i = 0; i < 99; i++) l.record("p" + std::to_string(i), "m");
  l.record("delta", "last", "m");
  l.record("delta", "dropped", "m");
  l.record("dropped", "m");
  l.record("dropped", Error("m"));
  ASSERT_EQ(l.lines().size(), errorList::kCap);
  EXPECT_EQ(l.lines().back(), "delta last: m");
  EXPECT_EQ(l.take().size(), 100u);
  EXPECT_TRUE(l.lines().empty());
}

}  // namespace
}  // namespace vk
