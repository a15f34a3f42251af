#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "testing/fuzz_replay.h"

namespace vk {

// The bodies of this directory's fuzz targets.
int beginIndexFuzz(const uint8_t* data, size_t size);
int gzipReaderFuzz(const uint8_t* data, size_t size);

namespace {

TEST(FuzzInputs, BeginIndex) {
  EXPECT_GT(testutil::replayFuzzInputs("begin_index_fuzz", beginIndexFuzz), 0u);
}

TEST(FuzzInputs, GzipReader) {
  EXPECT_GT(testutil::replayFuzzInputs("gzip_reader_fuzz", gzipReaderFuzz), 0u);
}

}  // namespace
}  // namespace vk
