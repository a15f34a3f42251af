/*
 * Checks the diffstat and numstat text against fixed rows of expected output. The tests call the
 * free functions of the header directly and compare what these append to an empty string, so
 * statWriter takes no part. They go from the marks of one graph and the name of one file up to a
 * whole listing of mixed forms.
 */
#include "report/stat_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk {
namespace {

TEST(Diffstat, GraphScaling) {
  struct row {
    uint64_t added, deleted, width, most;
    uint64_t plus, minus;
  };
  // The scaled rows agree with 1 + n * (width - 1) / most in whole numbers, taken for the total
  // and for the smaller count, a 0 staying 0: 200 and 149 in 21 columns give 21 marks in all, 1 +
  // 149 * 20 / 349 = 9 minus and the other 12 plus.
  const row rows[] = {
      {0, 0, 10, 20, 0, 0},
      {3, 2, 50, 10, 3, 2},        // fits: as it is
      {5, 5, 10, 10, 5, 5},        // as wide as the largest: scaled, to the same
      {200, 149, 21, 349, 12, 9},  // the largest change fills the graph
      {30, 0, 21, 349, 2, 0},
      {0, 6, 21, 349, 0, 1},  // a count that is not 0 keeps one mark
      {4, 1, 21, 349, 1, 1},  // both kept, the total raised to 2
      {10, 10, 10, 20, 5, 5},
      {1, 1000, 10, 1001, 1, 9},  // the smaller side scaled, the larger takes the rest
      {1000, 1, 10, 1001, 9, 1},
      {3000, 3000, 6, 6000, 3, 3},
  };
  for (const row& r : rows) {
    const graphMarks g = scaleGraph(r.added, r.deleted, r.width, r.most);
    EXPECT_EQ(g.plus, r.plus) << r.added << " " << r.deleted << " " << r.width << " " << r.most;
    EXPECT_EQ(g.minus, r.minus) << r.added << " " << r.deleted << " " << r.width << " " << r.most;
  }
}

TEST(Diffstat, RenameNames) {
  // Old path, new path, expected name. From a/b to a/c/b the single '/' of the old path serves
  // both the shared front and the shared end, so its own part is empty.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> rows = {
      {{"", "plain"}, "plain"},
      {{"abc", "abd"}, "abc => abd"},
      {{"x/three", "x/four"}, "x/{three => four}"},
      {{"d/sub/two", "e/sub/two"}, "{d => e}/sub/two"},
      {{"p/q/r", "p/q2/r"}, "p/{q => q2}/r"},
      {{"a/b", "a/c/b"}, "a/{ => c}/b"},
      {{"s/t/u/v", "s/v"}, "s/{t/u => }/v"},
      {{"m/n", "m/n/o"}, "m/{n => n/o}"},
      {{"k", "k/k"}, "k => k/k"},
      {{"sp ace/f", "sp ace/g"}, "sp ace/{f => g}"},
      {{"q\"x/f", "q\"x/g"}, "\"q\\\"x/f\" => \"q\\\"x/g\""},  // quoted: nothing shared
  };
  for (const auto& [paths, want] : rows) {
    std::string out;
    // statFile has the new path first, so the pair is turned round.
    appendStatName(out, {paths.second, paths.first});
    EXPECT_EQ(out, want);
  }
}

TEST(Diffstat, SummaryLineForms) {
  using form = gitLineCounts::form;
  struct row {
    std::vector<statFile> files;
    std::string last;
  };
  // A side that is 0 is left out unless both are. Binary sizes, here 5 and 3, are not lines and
  // add nothing.
  const row rows[] = {
      {{{"a", "", form::text, 1, 0}}, " 1 file changed, 1 insertion(+)\n"},
      {{{"a", "", form::text, 0, 2}}, " 1 file changed, 2 deletions(-)\n"},
      {{{"a", "", form::text, 2, 1}, {"b", "", form::text, 0, 0}},
       " 2 files changed, 2 insertions(+), 1 deletion(-)\n"},
      {{{"a", "", form::binary, 5, 3}}, " 1 file changed, 0 insertions(+), 0 deletions(-)\n"},
      {{{"a", "", form::unknown, 0, 0}}, " 1 file changed, 0 insertions(+), 0 deletions(-)\n"},
  };
  for (const row& r : rows) {
    std::string out;
    appendDiffstat(out, r.files, 80, false);
    // For a shorter output the subtraction below would wrap and substr would throw.
    ASSERT_GE(out.size(), r.last.size());
    EXPECT_EQ(out.substr(out.size() - r.last.size()), r.last) << out;
  }
  std::string none;
  appendDiffstat(none, {}, 80, false);
  EXPECT_EQ(none, "");
}

TEST(Diffstat, LinesOfEachForm) {
  using form = gitLineCounts::form;
  // The last name, quoted, takes 13 columns and so sets the padding of the others. The 12 of "bin"
  // is its new size and stays out of the insertions.
  const std::vector<statFile> files = {{"bin", "", form::binary, 12, 0},
                                       {"gone?", "", form::unknown, 0, 0},
                                       {"same-bin", "", form::binary, 0, 0},
                                       {"t\xC3\xA9xt", "", form::text, 2, 1}};
  std::string out;
  appendDiffstat(out, files, 80, true);
  EXPECT_EQ(out,
            " bin           | Bin \x1b[31m0\x1b[m -> \x1b[32m12\x1b[m bytes\n"
            " gone?         |   -\n"
            " same-bin      | Bin\n"
            " \"t\\303\\251xt\" |   3 \x1b[32m++\x1b[m\x1b[31m-\x1b[m\n"
            " 4 files changed, 2 insertions(+), 1 deletion(-)\n");
  std::string num;
  appendNumstat(num, files);
  EXPECT_EQ(num, "-\t-\tbin\n-\t-\tgone?\n-\t-\tsame-bin\n2\t1\t\"t\\303\\251xt\"\n");
}

}  // namespace
}  // namespace vk
