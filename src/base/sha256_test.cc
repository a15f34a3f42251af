/*
 * Compares the digest functions with known vectors, first over whole messages and then through a
 * running digest fed in uneven pieces. The same table serves both tests, and one digest object is
 * reused throughout so that restarting it is covered too.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace vk {
namespace {

// The published test vectors (FIPS 180-2 and its examples).
struct vector {
  std::string data;
  const char* hex;
};

// The empty message must stay first: RunningDigest takes kVectors[0] as the digest of nothing.
const vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, Vectors) {
  for (const vector& v : kVectors) {
    EXPECT_EQ(sha256Hex(v.data), v.hex);
    unsigned char md[kSha256Size];
    ASSERT_TRUE(sha256Digest(v.data, md));
    std::string hex;
    appendHex(hex, md, kSha256Size);
    EXPECT_EQ(hex, v.hex);
    // The prefix shows that the digest is appended and does not replace what out held.
    std::string out = "x:";
    ASSERT_TRUE(appendSha256Hex(out, v.data));
    EXPECT_EQ(out, std::string("x:") + v.hex);
  }
}

// Pieces of any size give the digest of the whole; peekHex leaves the
// digest running, and start() after finishHex begins a new one.
TEST(Sha256, RunningDigest) {
  sha256 h;
  for (int round = 0; round < 2; round++) {
    for (const vector& v : kVectors) {
      ASSERT_TRUE(h.start());
      std::string peek;
      ASSERT_TRUE(h.peekHex(peek));
      EXPECT_EQ(peek, kVectors[0].hex);
      size_t step = 1;
      // Steps grow as 1, 4, 13, 40 and so on, so pieces start at uneven offsets; the 56-byte
      // message goes in as 1, 4, 13 and 38 bytes.
      for (size_t i = 0; i < v.data.size(); i += step, step = step * 3 + 1) {
        ASSERT_TRUE(h.add(v.data.data() + i, std::min(step, v.data.size() - i)));
      }
      peek.clear();
      ASSERT_TRUE(h.peekHex(peek));
      EXPECT_EQ(peek, v.hex);
      std::string out;
      ASSERT_TRUE(h.finishHex(out));
      EXPECT_EQ(out, v.hex);
    }
  }
}

TEST(Sha256, NothingBeforeStart) {
  // No context exists until start(), so each call returns false and leaves out untouched.
  sha256 h;
  std::string out;
  EXPECT_FALSE(h.add("a", 1));
  EXPECT_FALSE(h.finishHex(out));
  EXPECT_FALSE(h.peekHex(out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vk
