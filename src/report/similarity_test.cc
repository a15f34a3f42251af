#include "report/similarity.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace vk {
namespace {

constexpr sipKey kKey{0x0706050403020100, 0x0f0e0d0c0b0a0908};

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s += "line number " + std::to_string(i) + "\n";
  return s;
}

TEST(Similarity, ParsesThresholdsAsGitDoes) {
  struct row {
    const char* text;
    bool ok;
    uint32_t want;
  };
  const row rows[] = {
      {"", true, 500000},       {"90%", true, 900000}, {"9", true, 900000},
      {"05", true, 50000},      {"5", true, 500000},   {"100%", true, 1000000},
      {"100", true, 100000},    {"0", true, 0},        {"1234567", true, 123456},
      {"101%", false, 0},       {"%", false, 0},       {"x", false, 0},
      {"-5", false, 0},         {"5.5", false, 0},     {"9%%", false, 0},
  };
  for (const row& r : rows) {
    uint32_t got = 0;
    EXPECT_EQ(parseRenameScore(r.text, &got), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(got, r.want) << r.text;
    }
  }
}

TEST(Similarity, MeasuresBytesOfSharedChunksOverTheLargerSize) {
  printMaker maker(kKey);
  const std::string base = numbered(0, 100);
  // One line changed: every other line's bytes are shared.
  std::string edited = base;
  edited.replace(edited.find("line number 50\n"), 15, "a changed line, longer\n");
  const chunkPrint a = maker.make(base), b = maker.make(edited);
  const uint64_t shared = sharedBytes(a, b);
  EXPECT_EQ(shared, base.size() - 15);
  EXPECT_EQ(scoreOf(shared, a.size, b.size), (base.size() - 15) * kScoreOne / edited.size());
  // A line longer than 64 bytes is cut into chunks: a change at its end
  // keeps its first chunk.
  const std::string longLine = std::string(64, 'x') + "tail\n";
  EXPECT_EQ(sharedBytes(maker.make(longLine), maker.make(std::string(64, 'x') + "TAIL\n")), 64u);
  // Nothing in common; the order of lines does not count.
  EXPECT_EQ(sharedBytes(maker.make(numbered(0, 50)), maker.make(numbered(50, 100))), 0u);
  EXPECT_EQ(sharedBytes(maker.make("a\nb\n"), maker.make("b\na\n")), 4u);
  // The fingerprint holds one entry per distinct chunk, never the content.
  const chunkPrint same = maker.make(std::string(1000, '\n'));
  EXPECT_EQ(same.spans.size(), 1u);
  EXPECT_EQ(same.spans[0].second, 1000u);
  EXPECT_EQ(shownPercent(scoreOf(99, 100, 100), false), 99u);
  EXPECT_EQ(shownPercent(kScoreOne, false), 99u);
  EXPECT_EQ(shownPercent(kScoreOne, true), 100u);
}

TEST(Similarity, SizesThatCannotReachTheThreshold) {
  EXPECT_TRUE(sizesCanReach(50, 100, 500000));
  EXPECT_FALSE(sizesCanReach(49, 100, 500000));
  EXPECT_TRUE(sizesCanReach(100, 111, 900000));
  EXPECT_FALSE(sizesCanReach(100, 112, 900000));
  EXPECT_FALSE(sizesCanReach(0, 0, 0));
}

similarFile fileOf(printMaker& m, std::string name, const std::string& content) {
  similarFile f;
  f.digest = sha256Hex(content);
  f.print = m.make(content);
  static std::deque<std::string> names;  // the views stay valid
  names.push_back(std::move(name));
  f.name = names.back();
  return f;
}

TEST(Similarity, PairsTheSameBytesFirstThenBestScoreFirstOneToOne) {
  printMaker m(kKey);
  const std::string base = numbered(0, 40);
  std::string near = base;
  near.replace(0, 14, "a changed line\n");  // 39 of 40 lines kept
  const std::string far = numbered(12, 40);  // 28 of 40 lines kept
  std::vector<similarFile> deleted, added;
  deleted.push_back(fileOf(m, "/r/old/src.c", base));   // 0
  deleted.push_back(fileOf(m, "/r/dup", numbered(500, 520)));  // 1
  deleted.push_back(fileOf(m, "/r/other", numbered(900, 940)));  // 2: like nothing
  added.push_back(fileOf(m, "/r/a/far.c", far));        // 0
  added.push_back(fileOf(m, "/r/b/near.c", near));      // 1
  added.push_back(fileOf(m, "/r/c/one", numbered(500, 520)));  // 2
  added.push_back(fileOf(m, "/r/c/two", numbered(500, 520)));  // 3
  similarSkip skip = similarSkip::overLimit;
  auto got = pairSimilarFiles(deleted, added, kDefaultRenameScore, kRenameLimit, &skip);
  EXPECT_EQ(skip, similarSkip::none);
  ASSERT_EQ(got.size(), 2u);
  // The same bytes: the first added file takes the deleted one.
  EXPECT_EQ(got[0].deleted, 1u);
  EXPECT_EQ(got[0].added, 2u);
  EXPECT_TRUE(got[0].identical);
  // Of two candidates for src.c, the nearer.
  EXPECT_EQ(got[1].deleted, 0u);
  EXPECT_EQ(got[1].added, 1u);
  EXPECT_FALSE(got[1].identical);
  EXPECT_EQ(shownPercent(got[1].score, false), 97u);

  // Of two added files with the same bytes, the one with the deleted
  // file's base name.
  std::vector<similarFile> d2, a2;
  d2.push_back(fileOf(m, "/r/x/one", numbered(0, 5)));
  a2.push_back(fileOf(m, "/r/y/a", numbered(0, 5)));
  a2.push_back(fileOf(m, "/r/y/one", numbered(0, 5)));
  got = pairSimilarFiles(d2, a2, kDefaultRenameScore, kRenameLimit, &skip);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].added, 1u);

  // A stricter threshold leaves far and near unpaired below it.
  got = pairSimilarFiles(deleted, added, 990000, kRenameLimit, &skip);
  EXPECT_EQ(got.size(), 1u);
}

TEST(Similarity, TooManyCandidatesSkipTheSearchByScoreButNotTheSameBytes) {
  printMaker m(kKey);
  std::vector<similarFile> deleted, added;
  for (int i = 0; i < 3; i++) {
    deleted.push_back(fileOf(m, "/d" + std::to_string(i), numbered(i * 10, i * 10 + 10) + "x\n"));
    added.push_back(fileOf(m, "/a" + std::to_string(i), numbered(i * 10, i * 10 + 10) + "y\n"));
  }
  deleted.push_back(fileOf(m, "/same", "same\n"));
  added.push_back(fileOf(m, "/same2", "same\n"));
  similarSkip skip = similarSkip::none;
  // 3 x 3 left after the same bytes: more than 2 x 2.
  auto got = pairSimilarFiles(deleted, added, kDefaultRenameScore, 2, &skip);
  EXPECT_EQ(skip, similarSkip::overLimit);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].identical);
  got = pairSimilarFiles(deleted, added, kDefaultRenameScore, 3, &skip);
  EXPECT_EQ(skip, similarSkip::none);
  EXPECT_EQ(got.size(), 4u);
  // Nine comparisons of 11 entries a side: 198 merged entries in all.
  got = pairSimilarFiles(deleted, added, kDefaultRenameScore, 3, &skip, 197);
  EXPECT_EQ(skip, similarSkip::overBudget);
  EXPECT_EQ(got.size(), 1u);
  got = pairSimilarFiles(deleted, added, kDefaultRenameScore, 3, &skip, 198);
  EXPECT_EQ(skip, similarSkip::none);

  // Many files of one content pair one to one, in order, without comparing
  // every deleted one with every added one.
  std::vector<similarFile> manyD, manyA;
  for (int i = 0; i < 20000; i++) {
    manyD.push_back(fileOf(m, "/d/" + std::to_string(i), "same\n"));
    manyA.push_back(fileOf(m, "/a/" + std::to_string(i % 2 ? i : 40000 + i), "same\n"));
  }
  got = pairSimilarFiles(manyD, manyA, kDefaultRenameScore, 1, &skip);
  ASSERT_EQ(got.size(), 20000u);
  EXPECT_EQ(skip, similarSkip::none);
  // The odd ones by their base names first, then the even ones in order.
  EXPECT_EQ(got[0].deleted, 1u);
  EXPECT_EQ(got[0].added, 1u);
  EXPECT_EQ(got[10000].deleted, 0u);
  EXPECT_EQ(got[10000].added, 0u);
}

}  // namespace
}  // namespace vk
