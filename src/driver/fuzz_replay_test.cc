#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "testing/fuzz_replay.h"

namespace vk {

// The bodies of this directory's fuzz targets.
int manifestLineFuzz(const uint8_t* data, size_t size);
int optionsFuzz(const uint8_t* data, size_t size);

namespace {

TEST(FuzzInputs, ManifestLine) {
  EXPECT_GT(testutil::replayFuzzInputs("manifest_line_fuzz", manifestLineFuzz), 0u);
}

TEST(FuzzInputs, Options) {
  EXPECT_GT(testutil::replayFuzzInputs("options_fuzz", optionsFuzz), 0u);
}

}  // namespace
}  // namespace vk
