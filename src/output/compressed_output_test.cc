/*
 * Checks the finishing sequence against a FaultySink that records its data and its sync and close
 * counts, and that can be told to fail at one step. The stack owns the sink, so each test takes a
 * raw pointer before the move and reads through it while the stack is still alive.
 */
#include "output/compressed_output.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/text.h"
#include "testing/digest.h"
#include "testing/fake_sink.h"
#include "testing/tar_reader.h"

namespace vk {
namespace {

using testutil::sha256Hex;

TEST(CompressedOutput, FinishReportsTheBytesOnDisk) {
  auto file = std::make_unique<FaultySink>();
  FaultySink* sink = file.get();
  compressedOutput out(std::move(file));
  const std::string content = "line one\nline two\n";
  ASSERT_TRUE(out.gzip().write(content.data(), content.size()));
  auto f = out.finish();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(tartest::gunzipWhole(sink->data), content);
  EXPECT_EQ(sink->data.substr(0, 10), tartest::kHeader);
  // Digest and size cover the compressed bytes, header and trailer included, not the content.
  EXPECT_EQ(f->Sha256, sha256Hex(sink->data));
  EXPECT_EQ(f->SizeBytes, static_cast<int64_t>(sink->data.size()));
  EXPECT_EQ(sink->syncs, 1);
  EXPECT_EQ(sink->closes, 1);
}

// Each step runs only after the one before it succeeded, and the first
// failure comes back as it is.
TEST(CompressedOutput, FirstFailingStepEndsTheFinish) {
  struct finishCase {
    const char* name;
    // -1 lets the writes through, so that the failure comes from sync or close.
    int64_t failAtByte;
    bool failSync, failClose;
    std::string want;
    int syncs, closes;
  };
  const finishCase cases[] = {
      {"gzip close cannot write", 0, false, false, FaultySink::writeError().message(), 0, 0},
      {"sync fails", -1, true, false, FaultySink::syncError().message(), 1, 0},
      {"close fails", -1, false, true, FaultySink::closeError().message(), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_unique<FaultySink>();
    file->failAtByte = c.failAtByte;
    file->failSync = c.failSync;
    file->failClose = c.failClose;
    FaultySink* sink = file.get();
    compressedOutput out(std::move(file));
    // Nothing was written, so the gzip header is still buffered and a limit of byte 0 is first met
    // by the gzip close.
    auto f = out.finish();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.want);
    EXPECT_EQ(sink->syncs, c.syncs);
    EXPECT_EQ(sink->closes, c.closes);
  }
}

}  // namespace
}  // namespace vk
