#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "testing/fuzz_replay.h"

namespace vk {

// The body of this directory's fuzz target.
int reportCompareFuzz(const uint8_t* data, size_t size);

namespace {

TEST(FuzzInputs, Compare) {
  EXPECT_GT(testutil::replayFuzzInputs("compare_fuzz", reportCompareFuzz), 0u);
}

}  // namespace
}  // namespace vk
