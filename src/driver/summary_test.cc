/*
 * Pins the exact bytes of the summary line, using one fully populated record and one nearly empty
 * one. The populated record is built by a helper and paired with a literal of its expected JSON,
 * so a change to either needs the matching change in the other. The encoder is compared with that
 * literal directly, and the emitter is checked through a pipe for tag and line feed, then on a
 * descriptor that can't be written.
 */
#include "driver/summary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace vk {
namespace {

trailer endTrailer() {
  trailer t;
  t.Phase = "end";
  // Inserted ahead of "end-delta.tar.gz", yet expected after it, which shows the output follows
  // key order.
  t.Files["end-manifest.jsonl.gz"] = {std::string(64, 'a'), 1234};
  t.Files["end-delta.tar.gz"] = {std::string(64, 'b'), 45};
  for (const char* k : {"modified", "added", "entries", "deleted", "files_scanned",
                        "delta_budget_bytes", "begin_entries"}) {
    // Each value is the length of its key, so "added" gives 5 and a value paired with the wrong
    // key tends to show.
    t.Stats[k] = static_cast<int64_t>(std::string(k).size());
  }
  // Replaces the 18 set by the loop with the largest int64_t, which a detour through double would
  // not preserve.
  t.Stats["delta_budget_bytes"] = 9223372036854775807;
  t.SkippedMounts = {"/a", "/b"};
  t.Truncated = true;
  t.Dropped = {"/big&<file>"};
  t.DroppedCount = 3;
  t.Errors = {"/x: open /x: permission denied", "/\xff: \"quoted\""};
  t.HashMode = "sha256";
  return t;
}

const char kEndJson[] =
    "{\"schema\":\"vexal.korvane-trailer/1\",\"phase\":\"end\","
    "\"files\":{\"end-delta.tar.gz\":{\"sha256\":"
    "\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\","
    "\"size_bytes\":45},"
    "\"end-manifest.jsonl.gz\":{\"sha256\":"
    "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\","
    "\"size_bytes\":1234}},"
    "\"stats\":{\"added\":5,\"begin_entries\":13,\"deleted\":7,"
    "\"delta_budget_bytes\":9223372036854775807,\"entries\":7,\"files_scanned\":13,"
    "\"modified\":8},"
    "\"skipped_mounts\":[\"/a\",\"/b\"],\"truncated\":true,"
    "\"dropped\":[\"/big\\u0026\\u003cfile\\u003e\"],\"dropped_count\":3,"
    "\"errors\":[\"/x: open /x: permission denied\",\"/\\ufffd: \\\"quoted\\\"\"],"
    "\"hash_mode\":\"sha256\"}";

TEST(Trailer, EncodesEveryField) {
  auto json = encodeTrailer(endTrailer());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, kEndJson);
}

TEST(Trailer, EmptyListsAreNullAndEmptyMapsAreObjects) {
  trailer t;
  t.Phase = "begin";
  t.HashMode = "fast";
  auto json = encodeTrailer(t);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"schema\":\"vexal.korvane-trailer/1\",\"phase\":\"begin\",\"files\":{},\"stats\":{},"
            "\"skipped_mounts\":null,\"truncated\":false,\"dropped\":null,\"dropped_count\":0,"
            "\"errors\":null,\"hash_mode\":\"fast\"}");
}

TEST(Trailer, EmitWritesOneTaggedLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto st = emitTrailer(endTrailer(), fds[1]);
  // The write end must be closed before the loop, or read would block instead of returning 0 at
  // the end.
  close(fds[1]);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, std::string("VKRN1 ") + kEndJson + "\n");
}

TEST(Trailer, EmitReportsWriteFailure) {
  // Opened read-only, so write fails with EBADF.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto st = emitTrailer(endTrailer(), fd);
  close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write /dev/stdout: bad file descriptor");
  EXPECT_EQ(st.error().errnum(), EBADF);
}

}  // namespace
}  // namespace vk
