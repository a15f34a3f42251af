#include "report/dir_fold.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/entries.h"

namespace vk {
namespace {

// An entry's directory and a directory's own key meet for every form of
// root the walk may start at.
TEST(DirFold, KeysOfEveryRoot) {
  struct row {
    const char* dir;    // a directory's raw path
    const char* entry;  // an entry directly in it
  };
  const row rows[] = {
      {"/", "/etc"},           {"/etc", "/etc/passwd"}, {".", "./a"},   {"./a", "./a/b"},
      {"/tmp/x/", "/tmp/x/a"}, {"rel", "rel/a"},        {"..", "../a"}, {"/a\nb", "/a\nb/c d"},
  };
  for (const row& r : rows) {
    std::string_view got;
    ASSERT_TRUE(parentDir(r.entry, &got)) << r.entry;
    EXPECT_EQ(got, dirKey(r.dir)) << r.entry;
  }
  // A root has no directory of its own in the pass.
  for (const char* root : {"/", "rel", "/tmp/x/", ""}) {
    std::string_view got;
    EXPECT_FALSE(parentDir(root, &got)) << root;
  }
}

// Which directories fold: changed in their times alone, with an entry
// added, deleted or renamed directly in them; a path not reached explains
// nothing.
TEST(DirFold, TimesAloneAndAnEntryDirectlyIn) {
  auto dir = [](const char* p, double m) {
    manifestEntry e = testutil::entry(p, kTypeDir, 0, m);
    e.Strict = true;
    e.Ino = 1;
    e.Ctim = m;
    return e;
  };
  const manifestEntry b = dir("/r/d", 1), e = dir("/r/d", 2), f = testutil::entry("/r/d/f", "f");
  manifestEntry moded = e;
  moded.Mode = "040700";
  struct row {
    const char* what;
    reportChange dirChange;
    reportChange entry;
    bool folds;
  };
  const reportChange times{reportKind::modified, &b, &e, "/r/d", differingFields(b, e)};
  const row rows[] = {
      {"added", times, {reportKind::added, nullptr, &f, "/r/d/f"}, true},
      {"deleted", times, {reportKind::deleted, &f, nullptr, "/r/d/f"}, true},
      {"renamed out", times, {reportKind::renamed, &f, &f, "/r/e/f", 0, "/r/d/f"}, true},
      {"below, not in", times, {reportKind::added, nullptr, &f, "/r/d/x/f"}, false},
      {"not reached", times, {reportKind::notReached, nullptr, &f, "/r/d/f"}, false},
      {"modified", times, {reportKind::modified, &f, &f, "/r/d/f", fieldBit("s")}, false},
      {"replaced",
       times,
       {reportKind::modified, &f, &f, "/r/d/f", fieldBit("i") | fieldBit("c")},
       true},
      {"another type", times, {reportKind::modified, &f, &f, "/r/d/f", fieldBit("t")}, true},
      {"mode too",
       {reportKind::modified, &b, &moded, "/r/d", differingFields(b, moded)},
       {reportKind::added, nullptr, &f, "/r/d/f"},
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    dirFolds folds(sipKey{});
    folds.offer(r.dirChange);  // the directory comes first in walk order
    folds.note(r.dirChange);
    folds.note(r.entry);
    EXPECT_EQ(folds.settle(), r.folds);
    EXPECT_EQ(folds.folds(r.dirChange), r.folds);
    folds.clear();
    EXPECT_FALSE(folds.folds(r.dirChange));
  }
}

}  // namespace
}  // namespace vk
