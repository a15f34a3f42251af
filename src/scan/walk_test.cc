#include "scan/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fake_fs.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

class WalkTest : public testutil::tempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tempDirTest::SetUp());
    root_ = dir_;
    settings_.root = root_;
    settings_.maxFiles = 1000000;
  }

  void file(const std::string& rel, const std::string& content = "") {
    std::string p = root_ + "/" + rel;
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  void dir(const std::string& rel) { ASSERT_EQ(mkdir((root_ + "/" + rel).c_str(), 0755), 0); }

  // Walks and returns the paths relative to the root ("" for the root).
  Status walk(std::vector<std::string>* seen,
              std::function<void(const manifestEntry&)> also = nullptr) {
    return walkTree(settings_, results_, [&](const fileInfo&, const manifestEntry& e) -> Status {
      seen->push_back(e.Path == root_ ? "" : e.Path.substr(root_.size() + 1));
      if (also) also(e);
      return {};
    });
  }

  std::string root_;
  scanSettings settings_;
  scanResults results_;
};

TEST_F(WalkTest, PreOrderBytewiseSorted) {
  file("B");
  dir("a");
  file("a/z");
  file("a-b");
  file("\xff");
  file("\xc3\xa9");
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(&seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "B", "a", "a/z", "a-b", "\xc3\xa9", "\xff"}));
  EXPECT_EQ(results_.entryCount, 7);
  EXPECT_EQ(results_.filesScanned, 5);
  EXPECT_TRUE(results_.errors.lines().empty());
}

// A listing longer than the entry guard can admit keeps only its smallest
// names; excluded names and names in subdirectories use up the kept ones, and
// the directory is read again for the names after the last one, so every
// guard gives a prefix of the unguarded walk and stops where it would.
TEST_F(WalkTest, GuardBoundsListingsWithoutLosingNames) {
  for (int i = 0; i < 40; i++) file("f" + std::to_string(100 + i));
  dir("d");
  for (int i = 0; i < 6; i++) file("d/g" + std::to_string(i));
  dir("x");
  file("x/in");
  std::vector<std::string> all;
  settings_.excludes = {root_ + "/f105", root_ + "/f106", root_ + "/f107", root_ + "/x"};
  ASSERT_TRUE(walk(&all));
  ASSERT_EQ(all.size(), 1u + 40 - 3 + 1 + 6);
  for (int64_t max : {0, 1, 2, 5, 6, 9, 13, 20, 37, 44, 45, 46, 100}) {
    SCOPED_TRACE(max);
    results_ = scanResults{};
    settings_.maxFiles = max;
    std::vector<std::string> seen;
    auto r = walk(&seen);
    size_t want = std::min<size_t>(all.size(), static_cast<size_t>(max));
    EXPECT_EQ(seen, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(want)));
    EXPECT_EQ(results_.stopped, static_cast<size_t>(max) < all.size());
    EXPECT_EQ(!r, results_.stopped);
  }
}

TEST_F(WalkTest, RecordFields) {
  file("f", "hello");
  ASSERT_EQ(symlink("no/such/target", (root_ + "/l").c_str()), 0);
  dir("d");
  ASSERT_EQ(mkfifo((root_ + "/p").c_str(), 0600), 0);
  std::vector<manifestEntry> got;
  std::vector<std::string> seen;
  settings_.hash = true;
  ASSERT_TRUE(walk(&seen, [&](const manifestEntry& e) { got.push_back(e); }));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Type, "d");
  EXPECT_EQ(got[0].Size, 0);
  EXPECT_EQ(got[1].Type, "d");  // d
  EXPECT_EQ(got[2].Type, "f");  // f
  EXPECT_EQ(got[2].Size, 5);
  EXPECT_EQ(got[2].Hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(got[3].Type, "l");
  EXPECT_EQ(got[3].Link, "no/such/target");
  EXPECT_EQ(got[3].Mode, "120777");
  EXPECT_EQ(got[3].Size, 0);
  EXPECT_EQ(got[4].Type, "p");
  EXPECT_TRUE(got[4].Hash.empty());
}

TEST_F(WalkTest, NonUtf8PathGetsBase64) {
  file("\xff");
  std::vector<manifestEntry> got;
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(&seen, [&](const manifestEntry& e) { got.push_back(e); }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].PathB64.empty());
  EXPECT_FALSE(got[1].PathB64.empty());
}

TEST_F(WalkTest, Exclusions) {
  dir("proc");
  file("proc/x");
  file("procfs");
  dir("keep");
  file("keep/y");
  settings_.excludes = {root_ + "/proc", root_ + "/keep/y", root_};
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(&seen));
  // The root equals a prefix: it is visited, everything beneath excluded.
  EXPECT_EQ(seen, (std::vector<std::string>{""}));
  settings_ = scanSettings{};
  results_ = scanResults{};
  settings_.root = root_;
  settings_.maxFiles = 100;
  settings_.excludes = {root_ + "/proc", root_ + "/keep/y", "/"};
  seen.clear();
  ASSERT_TRUE(walk(&seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "keep", "procfs"}));
  EXPECT_EQ(results_.entryCount, 3);
}

TEST_F(WalkTest, EntryGuard) {
  for (const char* n : {"a", "b", "c", "d"}) file(n);
  struct Case {
    int64_t max;
    size_t handed;
    bool stopped;
    int64_t count;
  } cases[] = {{0, 0, true, 1}, {-5, 0, true, 1}, {2, 2, true, 3}, {5, 5, false, 5}};
  for (const auto& c : cases) {
    settings_ = scanSettings{};
    results_ = scanResults{};
    settings_.root = root_;
    settings_.maxFiles = c.max;
    std::vector<std::string> seen;
    auto r = walk(&seen);
    EXPECT_EQ(seen.size(), c.handed) << c.max;
    EXPECT_EQ(results_.stopped, c.stopped) << c.max;
    EXPECT_EQ(results_.entryCount, c.count) << c.max;
    EXPECT_FALSE(results_.deadlineHit);
    if (c.stopped) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "max_files guard reached (" + std::to_string(c.max) + ")");
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST_F(WalkTest, DeadlineIsTestedEvery64Entries) {
  for (int i = 0; i < 62; i++) file("f" + std::to_string(i));
  // A deadline already past: 63 entries (root included) are scanned in full.
  settings_.deadline = Deadline::at({1, 0});
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(&seen));
  EXPECT_EQ(seen.size(), 63u);
  EXPECT_FALSE(results_.stopped);

  file("zz");
  settings_ = scanSettings{};
  results_ = scanResults{};
  settings_.root = root_;
  settings_.maxFiles = 1000000;
  settings_.deadline = Deadline::at({1, 0});
  seen.clear();
  auto r = walk(&seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "scan deadline reached after 64 entries");
  EXPECT_EQ(seen.size(), 63u);
  EXPECT_TRUE(results_.stopped);
  EXPECT_TRUE(results_.deadlineHit);
  EXPECT_EQ(results_.entryCount, 64);

  // Both guards on the same entry: the entry guard wins.
  settings_ = scanSettings{};
  results_ = scanResults{};
  settings_.root = root_;
  settings_.maxFiles = 63;
  settings_.deadline = Deadline::at({1, 0});
  seen.clear();
  r = walk(&seen);
  ASSERT_FALSE(r);
  EXPECT_FALSE(results_.deadlineHit);
  EXPECT_EQ(r.error().message(), "max_files guard reached (63)");
}

// A listing too long for one read is cut at the deadline while it is read.
TEST_F(WalkTest, DeadlineStopsALongListing) {
  dir("big");
  for (int i = 0; i < 3000; i++) file("big/" + std::string(120, 'n') + std::to_string(i));
  settings_.deadline = Deadline::at({1, 0});
  std::vector<std::string> seen;
  auto r = walk(&seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "big"}));
  EXPECT_TRUE(results_.deadlineHit);
  EXPECT_EQ(r.error().message(), "scan deadline reached after 2 entries");
}

TEST_F(WalkTest, RootShapes) {
  file("f");
  ASSERT_EQ(symlink(".", (root_ + "/l").c_str()), 0);
  struct Case {
    std::string root;
    const char* type;
  } cases[] = {{root_ + "/f", "f"}, {root_ + "/l", "l"}};
  for (const auto& c : cases) {
    settings_ = scanSettings{};
    results_ = scanResults{};
    settings_.root = c.root;
    settings_.maxFiles = 10;
    std::vector<std::string> types;
    ASSERT_TRUE(
        walkTree(settings_, results_, [&](const fileInfo&, const manifestEntry& e) -> Status {
          types.push_back(e.Type);
          return {};
        }));
    EXPECT_EQ(types, std::vector<std::string>{c.type});
  }
  settings_ = scanSettings{};
  results_ = scanResults{};
  settings_.root = root_ + "/missing";
  auto r = walkTree(settings_, results_,
                    [](const fileInfo&, const manifestEntry&) -> Status { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "stat root: lstat " + root_ + "/missing: no such file or directory");
  ASSERT_NE(r.error().cause(), nullptr);
}

TEST_F(WalkTest, EntriesVanishingDuringTheWalk) {
  file("a");
  file("b");
  dir("c");
  file("c/x");
  file("d");
  std::vector<std::string> seen;
  // When "a" is handed on, "b" and "c" disappear before their visit.
  ASSERT_TRUE(walk(&seen, [&](const manifestEntry& e) {
    if (e.Path == root_ + "/a") std::system(("rm -rf " + root_ + "/b " + root_ + "/c").c_str());
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "d"}));
  ASSERT_EQ(results_.errors.lines().size(), 3u);
  EXPECT_EQ(results_.errors.lines()[0],
            root_ + "/b: lstat " + root_ + "/b: no such file or directory");
  EXPECT_EQ(results_.errors.lines()[1],
            root_ + "/c: lstat " + root_ + "/c: no such file or directory");
  EXPECT_EQ(results_.errors.lines()[2],
            root_ + "/c: open " + root_ + "/c: no such file or directory");
}

TEST_F(WalkTest, HandlerErrorStopsTheWalk) {
  file("a");
  file("b");
  int calls = 0;
  auto r = walkTree(settings_, results_, [&](const fileInfo&, const manifestEntry&) -> Status {
    if (++calls == 2) return fail("disk full");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(results_.stopped);
}

TEST_F(WalkTest, PathsLongerThanPathMax) {
  // Nested 200-byte names: full paths exceed 4096 bytes.
  std::string name(200, 'n');
  std::string rel;
  int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 25; i++) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = sub;
    rel += (rel.empty() ? "" : "/") + name;
  }
  int f = openat(fd, "leaf", O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(write(f, "x", 1), 1);
  close(f);
  close(fd);
  settings_.hash = true;
  std::vector<std::string> seen;
  std::string leafHash;
  ASSERT_TRUE(walk(&seen, [&](const manifestEntry& e) {
    if (e.Type == "f") leafHash = e.Hash;
  }));
  EXPECT_EQ(seen.size(), 27u);
  EXPECT_EQ(seen.back(), rel + "/leaf");
  EXPECT_GT(seen.back().size(), 4096u);
  EXPECT_EQ(leafHash, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_TRUE(results_.errors.lines().empty());
}

// Directories open in this process, counted in /proc/self/fd.
int openDirectories() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    struct stat st;
    if (e->d_name[0] != '.' && fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
      n++;
    }
  }
  closedir(d);
  return n - 1;  // the listing's own descriptor
}

TEST_F(WalkTest, DeepTreesKeepFewDescriptorsOpen) {
  // 150 levels, each with a file after its subdirectory, so every ancestor
  // is needed again after its subtree: closed ancestors must be reopened.
  std::string rel;
  for (int i = 0; i < 150; i++) {
    rel += (rel.empty() ? "" : "/") + std::string("d");
    dir(rel);
    file(rel + "-z");
  }
  std::vector<std::string> seen;
  int most = 0;
  ASSERT_TRUE(walk(&seen, [&](const manifestEntry&) { most = std::max(most, openDirectories()); }));
  EXPECT_EQ(seen.size(), 301u);
  EXPECT_EQ(seen.back(), "d-z");
  EXPECT_TRUE(results_.errors.lines().empty()) << results_.errors.lines()[0];
  EXPECT_LE(most, 65);
  EXPECT_GE(most, 60);  // the cache is used, not one descriptor at a time
}

TEST_F(WalkTest, ReplacedDirectoriesAreNotEntered) {
  // "b" is swapped for a link to "t" after the listing (seen at "a"), and
  // "c" for another directory after its own record was made.
  file("a");
  dir("b");
  file("b/inside");
  dir("c");
  file("c/inside");
  dir("t");
  file("t/secret");
  std::vector<std::string> seen;
  std::vector<std::string> types;
  ASSERT_TRUE(walk(&seen, [&](const manifestEntry& e) {
    types.push_back(e.Type);
    if (e.Path == root_ + "/a") {
      ASSERT_EQ(rename((root_ + "/b").c_str(), (root_ + "/b.old").c_str()), 0);
      ASSERT_EQ(symlink("t", (root_ + "/b").c_str()), 0);
    }
    if (e.Path == root_ + "/c") {
      ASSERT_EQ(rename((root_ + "/c").c_str(), (root_ + "/c.old").c_str()), 0);
      ASSERT_EQ(mkdir((root_ + "/c").c_str(), 0755), 0);
    }
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "b", "c", "t", "t/secret"}));
  EXPECT_EQ(types[2], "l");
  ASSERT_EQ(results_.errors.lines().size(), 2u);
  EXPECT_EQ(results_.errors.lines()[0],
            root_ + "/b: open " + root_ + "/b: file was replaced after it was listed");
  EXPECT_EQ(results_.errors.lines()[1],
            root_ + "/c: open " + root_ + "/c: file was replaced after it was listed");
}

TEST_F(WalkTest, DirectoryPathsBeyondTheBoundAreNotEntered) {
  // 200-byte names: the directory whose path passes 32 KiB is handed on but
  // not entered.
  std::string name(200, 'n');
  int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 170; i++) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = sub;
  }
  close(fd);
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(&seen));
  size_t deepest = root_.size() + seen.back().size() + 1;
  EXPECT_GT(deepest, 32u * 1024);
  EXPECT_LE(deepest, 32u * 1024 + 201);
  ASSERT_EQ(results_.errors.lines().size(), 1u);
  std::string p = root_ + "/" + seen.back();
  EXPECT_EQ(results_.errors.lines()[0], p + ": open " + p + ": file name too long");
}

TEST_F(WalkTest, OutputDirectoryIsLeftOutByIdentity) {
  dir("out");
  file("out/x");
  file("y");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/out").c_str(), &st), 0);
  settings_.outputDirKnown = true;
  settings_.outputDirDev = st.st_dev;
  settings_.outputDirIno = st.st_ino;
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(&seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "y"}));
  EXPECT_EQ(results_.entryCount, 2);
  EXPECT_TRUE(results_.errors.lines().empty());
}

// The walk over a file system that changes at an exact call: the tree is
// real, and the fake makes a name vanish, stand for another file, swap with
// another name or run out of descriptors between two of the walk's calls.
class FakeFsWalkTest : public WalkTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WalkTest::SetUp());
    // The tree under r/, what replaces its names under s/.
    root_ = dir_ + "/r";
    scratch_ = dir_ + "/s";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch_.c_str(), 0755), 0);
    settings_.root = root_;
    settings_.env = &fs_;
  }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  std::vector<std::string> errors() const { return results_.errors.lines(); }

  testutil::FakeFileSystem fs_;
  std::string scratch_;
};

TEST_F(FakeFsWalkTest, VanishingNames) {
  file("a");
  file("b", "bb");
  dir("c");
  file("c/x");
  ASSERT_EQ(symlink("somewhere", at("l").c_str()), 0);
  const std::string gone = ": no such file or directory";
  struct Case {
    const char* what;
    const char* name;
    testutil::fsCall call;
    std::vector<std::string> seen;
    std::vector<std::string> errors;
  } cases[] = {
      {"a file before its attribute record",
       "b",
       testutil::fsCall::stat,
       {"", "a", "c", "c/x", "l"},
       {at("b") + ": lstat " + at("b") + gone}},
      {"a directory before its attribute record",
       "c",
       testutil::fsCall::any,
       {"", "a", "b", "l"},
       {at("c") + ": lstat " + at("c") + gone, at("c") + ": open " + at("c") + gone}},
      {"a directory after its record, before it is opened",
       "c",
       testutil::fsCall::openDir,
       {"", "a", "b", "c", "l"},
       {at("c") + ": open " + at("c") + gone}},
      {"a directory while it is listed",
       "c",
       testutil::fsCall::list,
       {"", "a", "b", "c", "l"},
       {at("c") + ": readdirent " + at("c") + gone}},
      {"a file before it is hashed",
       "b",
       testutil::fsCall::openFile,
       {"", "a", "b", "c", "c/x", "l"},
       {at("b") + ": open " + at("b") + gone}},
      {"a link before its target is read",
       "l",
       testutil::fsCall::readLink,
       {"", "a", "b", "c", "c/x", "l"},
       {at("l") + ": readlink " + at("l") + gone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    results_ = scanResults{};
    fs_.rules.clear();
    fs_.vanish(c.name, c.call);
    settings_.hash = true;
    std::vector<std::string> seen;
    std::vector<manifestEntry> got;
    ASSERT_TRUE(walk(&seen, [&](const manifestEntry& e) { got.push_back(e); }));
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(errors(), c.errors);
    for (const manifestEntry& e : got) {
      // The record says what could not be read, and nothing it could not.
      const bool unhashed = c.call == testutil::fsCall::openFile;
      if (e.Path == at("b")) {
        EXPECT_EQ(e.HashFailed, unhashed ? 1 : 0);
        EXPECT_EQ(e.Hash.empty(), unhashed);
      }
      if (e.Path == at("l")) {
        EXPECT_EQ(e.Link, c.call == testutil::fsCall::readLink ? "" : "somewhere");
      }
    }
  }
}

// A name that stands for another file than the one listed (or than the one
// its attribute record describes) is never read as if it were the first:
// no directory is entered and no file hashed but the one the record names.
TEST_F(FakeFsWalkTest, ReplacedNames) {
  file("a");
  dir("c");
  file("c/inside");
  file("f", "content");
  ASSERT_EQ(mkdir((scratch_ + "/other").c_str(), 0755), 0);
  testutil::writeFile(scratch_ + "/other/secret", "");
  testutil::writeFile(scratch_ + "/file", "other content");
  ASSERT_EQ(symlink("other", (scratch_ + "/link").c_str()), 0);
  const std::string replaced = ": file was replaced after it was listed";
  struct Case {
    const char* what;
    const char* name;
    std::string target;
    testutil::fsCall call;
    std::vector<std::string> seen;
    std::vector<std::string> errors;
    const char* cType;  // the type c's record carries
  } cases[] = {
      {"a directory by a link before its record",
       "c",
       scratch_ + "/link",
       testutil::fsCall::any,
       {"", "a", "c", "f"},
       {at("c") + ": open " + at("c") + replaced},
       "l"},
      {"a directory by another after its record",
       "c",
       scratch_ + "/other",
       testutil::fsCall::openDir,
       {"", "a", "c", "f"},
       {at("c") + ": open " + at("c") + replaced},
       "d"},
      {"a directory by a link after its record",
       "c",
       scratch_ + "/link",
       testutil::fsCall::openDir,
       {"", "a", "c", "f"},
       {at("c") + ": open " + at("c") + replaced},
       "d"},
      {"a file by another before it is hashed",
       "f",
       scratch_ + "/file",
       testutil::fsCall::openFile,
       {"", "a", "c", "c/inside", "f"},
       {at("f") + ": open " + at("f") + replaced},
       "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    results_ = scanResults{};
    fs_.rules.clear();
    fs_.replace(c.name, c.target, c.call);
    settings_.hash = true;
    std::vector<std::string> seen;
    std::vector<manifestEntry> got;
    ASSERT_TRUE(walk(&seen, [&](const manifestEntry& e) { got.push_back(e); }));
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(errors(), c.errors);
    for (const manifestEntry& e : got) {
      if (e.Path == at("c")) {
        EXPECT_EQ(e.Type, c.cType);
        EXPECT_EQ(e.Link, e.Type == "l" ? "other" : "");
      }
      if (e.Path != at("f")) continue;
      bool hashed = c.call != testutil::fsCall::openFile;
      EXPECT_EQ(e.HashFailed, hashed ? 0 : 1);
      EXPECT_EQ(e.Hash,
                hashed ? "ed7002b439e9ac845f22357d822bac1444730fbdb6016d3ec9432297b9ec9f73" : "");
    }
  }
}

TEST_F(FakeFsWalkTest, SwappedNames) {
  dir("p");
  file("p/from-p");
  dir("q");
  file("q/from-q");
  file("x", "1");
  file("y", "22");
  settings_.hash = true;

  // Swapped after their records: neither directory is entered, neither file
  // hashed, since each name now opens the other's file.
  fs_.swap("p", "q", testutil::fsCall::openDir);
  fs_.swap("x", "y", testutil::fsCall::openFile);
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(&seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "p", "q", "x", "y"}));
  const std::string replaced = ": file was replaced after it was listed";
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          at("p") + ": open " + at("p") + replaced,
                          at("q") + ": open " + at("q") + replaced,
                          at("x") + ": open " + at("x") + replaced,
                          at("y") + ": open " + at("y") + replaced,
                      }));

  // Swapped before their records: each name is walked as what it now
  // names, its record and its content taken from the same file.
  results_ = scanResults{};
  fs_.rules.clear();
  fs_.swap("p", "q");
  fs_.swap("x", "y");
  seen.clear();
  std::vector<manifestEntry> got;
  ASSERT_TRUE(walk(&seen, [&](const manifestEntry& e) { got.push_back(e); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "p", "p/from-q", "q", "q/from-p", "x", "y"}));
  EXPECT_TRUE(errors().empty()) << errors()[0];
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[5].Size, 2);
  EXPECT_EQ(got[5].Hash, "785f3ec7eb32f30b90cd0fcf3657d388b5ff4297f2f9716ff66e9b69c05ddd09");
  EXPECT_EQ(got[6].Size, 1);
  EXPECT_EQ(got[6].Hash, "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b");
}

// Running out of descriptors closes a cached ancestor and tries again; with
// none left to close, the walk ends with the error rather than silently
// leaving out a subtree.
TEST_F(FakeFsWalkTest, OutOfDescriptors) {
  dir("a");
  dir("a/b");
  file("a/b/f");
  file("z");
  struct Case {
    const char* what;
    const char* name;
    int err;
    int times;
    std::vector<std::string> seen;
    std::string error;  // empty: the walk succeeds
  } cases[] = {
      {"once, with an ancestor to close", "b", EMFILE, 1, {"", "a", "a/b", "a/b/f", "z"}, ""},
      {"once, in the system", "b", ENFILE, 1, {"", "a", "a/b", "a/b/f", "z"}, ""},
      {"with nothing left to close",
       "a",
       EMFILE,
       -1,
       {"", "a"},
       "open " + at("a") + ": too many open files"},
      {"in the system, with nothing left to close",
       "a",
       ENFILE,
       -1,
       {"", "a"},
       "open " + at("a") + ": too many open files in system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    results_ = scanResults{};
    fs_.rules.clear();
    fs_.redirected = 0;
    fs_.failWith(c.name, testutil::fsCall::openDir, c.err, 1, c.times);
    std::vector<std::string> seen;
    auto r = walk(&seen);
    EXPECT_EQ(seen, c.seen);
    EXPECT_TRUE(errors().empty()) << errors()[0];
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(fs_.redirected, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(results_.stopped);
    }
  }
}

// A tree deeper than the descriptor cache: the shallowest ancestors are
// closed on the way down and opened again on the way back.
class DeepFakeFsWalkTest : public FakeFsWalkTest {
 protected:
  static constexpr int kDepth = 80;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeFsWalkTest::SetUp());
    // Each level holds a directory "d" and after it a file "d-z", so every
    // ancestor is needed again after its subtree.
    std::string rel;
    for (int i = 0; i < kDepth; i++) {
      rel += (rel.empty() ? "" : "/") + std::string("d");
      dir(rel);
      file(rel + "-z");
    }
    deepest_ = rel + "-z";
  }

  // Walks; when the deepest file is handed on, calls change.
  Status walkChanging(std::vector<std::string>* seen, const std::function<void()>& change) {
    return walk(seen, [&](const manifestEntry& e) {
      if (e.Path == at(deepest_)) change();
    });
  }

  std::string deepest_;
};

TEST_F(DeepFakeFsWalkTest, ParentMovedAwayIsOpenedAgainByItsNames) {
  // From here on ".." leads elsewhere, as after the directory was moved:
  // the parent is opened again from the root by its names and identity.
  std::vector<std::string> seen;
  ASSERT_TRUE(walkChanging(&seen, [&] { fs_.replace("..", scratch_, testutil::fsCall::openDir); }));
  EXPECT_EQ(seen.size(), 1u + 2 * kDepth);
  EXPECT_EQ(seen.back(), "d-z");
  EXPECT_TRUE(errors().empty()) << errors()[0];
  EXPECT_GT(fs_.redirected, 0);
}

TEST_F(DeepFakeFsWalkTest, AncestorsReplacedWhileClosedAreNotListedAgain) {
  // ".." and every "d" now lead elsewhere: no closed ancestor can be opened
  // again, each one is reported and its remaining names left out; the root,
  // opened by its path, still is.
  std::vector<std::string> seen;
  ASSERT_TRUE(walkChanging(&seen, [&] {
    fs_.replace("..", scratch_, testutil::fsCall::openDir);
    fs_.replace("d", scratch_, testutil::fsCall::openDir);
  }));
  EXPECT_EQ(seen.back(), "d-z");
  ASSERT_FALSE(errors().empty());
  EXPECT_LT(seen.size(), 1u + 2 * kDepth);
  EXPECT_EQ(seen.size() + errors().size(), 1u + 2 * kDepth);
  // The closed ancestors are reported deepest first, each by the first
  // directory on its way down that could not be opened again.
  const std::string replaced = ": open " + at("d") + ": file was replaced after it was listed";
  std::string path = root_;
  for (size_t i = errors().size(); i > 0; i--) path += "/d";
  EXPECT_EQ(errors()[0], path + replaced);
  EXPECT_EQ(errors().back(), at("d") + replaced);
}

TEST_F(DeepFakeFsWalkTest, OutOfDescriptorsWhileReopeningEndsTheWalk) {
  std::vector<std::string> seen;
  auto r = walkChanging(&seen, [&] { fs_.failWith("*", testutil::fsCall::openDir, EMFILE); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + root_ + ": too many open files");
  EXPECT_LT(seen.size(), 1u + 2 * kDepth);
  EXPECT_TRUE(errors().empty()) << errors()[0];
}

// More problems than the error list holds: the first hundred are kept, in
// walk order, and the walk goes on to the end.
TEST_F(FakeFsWalkTest, ErrorListIsCappedAtTheFirstHundred) {
  for (int i = 0; i < 150; i++) file("f" + std::to_string(1000 + i));
  file("g");
  fs_.vanish("f*", testutil::fsCall::stat);
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(&seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "g"}));
  ASSERT_EQ(errors().size(), 100u);
  EXPECT_EQ(errors()[0], at("f1000") + ": lstat " + at("f1000") + ": no such file or directory");
  EXPECT_EQ(errors()[99], at("f1099") + ": lstat " + at("f1099") + ": no such file or directory");
}

}  // namespace
}  // namespace vk
