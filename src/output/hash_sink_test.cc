/*
 * Checks that digest and size describe what the sink accepted, not what was offered to it.
 * Expected digests are fixed constants, so the hashing is not compared with itself. FaultySink is
 * the destination and, with failAtByte set, produces the short write.
 */
#include "output/hash_sink.h"

#include <gtest/gtest.h>

#include "testing/fake_sink.h"

namespace vk {
namespace {

constexpr char kShaEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kShaAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(CountingHashWriter, FreshWriterReportsEmptyDigest) {
  FaultySink sink;
  countingHashWriter w(&sink);
  finishedFile f = w.sum().value();
  EXPECT_EQ(f.Sha256, kShaEmpty);
  EXPECT_EQ(f.SizeBytes, 0);
}

TEST(CountingHashWriter, HashesAndCountsAcrossWrites) {
  FaultySink sink;
  countingHashWriter w(&sink);
  size_t k = 0;
  ASSERT_TRUE(w.write("ab", 2, &k));
  EXPECT_EQ(k, 2u);
  ASSERT_TRUE(w.write("c", 1, &k));
  ASSERT_TRUE(w.write("", 0, &k));
  EXPECT_EQ(k, 0u);
  finishedFile f = w.sum().value();
  EXPECT_EQ(f.Sha256, kShaAbc);
  EXPECT_EQ(f.SizeBytes, 3);
  EXPECT_EQ(sink.data, "abc");
}

// A destination that takes only a prefix and fails: the count, the size and
// the digest cover exactly that prefix, and the error comes back unchanged.
TEST(CountingHashWriter, PartialWriteAccountsForAcceptedPrefixOnly) {
  FaultySink sink;
  sink.failAtByte = 3;
  countingHashWriter w(&sink);
  // Starts at a value that no write here can yield, so an output left unset would show.
  size_t k = 99;
  Status st = w.write("abcdef", 6, &k);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), FaultySink::writeError().message());
  EXPECT_EQ(k, 3u);

  // The sink is already at its limit: nothing more is accepted, and the digest must stay that of
  // "abc".
  st = w.write("gh", 2, &k);
  ASSERT_FALSE(st);
  EXPECT_EQ(k, 0u);

  finishedFile f = w.sum().value();
  EXPECT_EQ(f.Sha256, kShaAbc);
  EXPECT_EQ(f.SizeBytes, 3);
}

TEST(CountingHashWriter, SumLeavesStateUsable) {
  FaultySink sink;
  countingHashWriter w(&sink);
  size_t k = 0;
  ASSERT_TRUE(w.write("ab", 2, &k));
  (void)w.sum();
  // Continues after a sum; had sum finished the running state itself, adding "c" could not give
  // the digest of "abc".
  ASSERT_TRUE(w.write("c", 1, &k));
  EXPECT_EQ(w.sum()->Sha256, kShaAbc);
}

}  // namespace
}  // namespace vk
