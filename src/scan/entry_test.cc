#include "scan/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace vk {
namespace {

TEST(EntryTest, ModeStringsAndTypes) {
  struct Case {
    mode_t mode;
    const char* type;
    const char* str;
  } cases[] = {
      {S_IFREG | 0644, "f", "100644"},  {S_IFDIR | 0755, "d", "040755"},
      {S_IFLNK | 0777, "l", "120777"},  {S_IFSOCK | 0755, "s", "000755"},
      {S_IFIFO | 0600, "p", "000600"},  {S_IFBLK | 0660, "b", "000660"},
      {S_IFCHR | 0666, "b", "000666"},  {S_IFREG | 04755, "f", "100755"},
      {S_IFDIR | 01777, "d", "040777"}, {0, "?", "000000"},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    manifestEntry e;
    statOwner(st, e);
    EXPECT_STREQ(entryType(c.mode), c.type) << c.str;
    EXPECT_EQ(e.Mode, c.str);
  }
}

TEST(EntryTest, OwnerIdsAreUnsigned) {
  struct stat st {};
  st.st_mode = S_IFREG;
  st.st_uid = 4294967294u;
  st.st_gid = 2147483648u;
  manifestEntry e;
  statOwner(st, e);
  EXPECT_EQ(e.UID, 4294967294LL);
  EXPECT_EQ(e.GID, 2147483648LL);
}

TEST(EntryTest, MtimeArithmetic) {
  // The integer nanosecond count is formed first, then divided.
  EXPECT_EQ(mtimeSeconds(0, 0), 0.0);
  EXPECT_EQ(mtimeSeconds(1700000000, 123456789),
            static_cast<double>(1700000000123456789LL) / 1e9);
  EXPECT_EQ(mtimeSeconds(-1, 0), -1.0);
  EXPECT_EQ(mtimeSeconds(-2, 500000000), -1.5);  // before 1970
  EXPECT_EQ(mtimeSeconds(0, 999999999), 0.999999999);
  // Far times wrap modulo 2^64 instead of overflowing.
  int64_t big = 9223372037;  // seconds just past what int64 ns can hold
  uint64_t ns = static_cast<uint64_t>(big) * 1000000000ULL;
  EXPECT_EQ(mtimeSeconds(big, 0), static_cast<double>(static_cast<int64_t>(ns)) / 1e9);
  EXPECT_LT(mtimeSeconds(big, 0), 0.0);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vk-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

using HashFileTest = TempDir;

TEST_F(HashFileTest, DigestsAndRefusesReplacedFiles) {
  std::string p = dir_ + "/f";
  {
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
  }
  struct stat st;
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  std::string hex;
  ASSERT_TRUE(hashFile(defaultEnv(), AT_FDCWD, p.c_str(), p, st, &hex));
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Replaced by a named pipe after the stat: an error, never a hang.
  ASSERT_EQ(unlink(p.c_str()), 0);
  ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
  auto r = hashFile(defaultEnv(), AT_FDCWD, p.c_str(), p, st, &hex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("open " + p + ": ", 0), 0u) << r.error().message();
  EXPECT_TRUE(hex.empty());

  // Replaced by a link: not followed.
  ASSERT_EQ(unlink(p.c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0);
  r = hashFile(defaultEnv(), AT_FDCWD, p.c_str(), p, st, &hex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + p + ": too many levels of symbolic links");

  // Gone.
  ASSERT_EQ(unlink(p.c_str()), 0);
  r = hashFile(defaultEnv(), AT_FDCWD, p.c_str(), p, st, &hex);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + p + ": no such file or directory");
}

TEST_F(HashFileTest, EmptyFile) {
  std::string p = dir_ + "/e";
  close(open(p.c_str(), O_CREAT | O_WRONLY, 0644));
  struct stat st;
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  std::string hex;
  ASSERT_TRUE(hashFile(defaultEnv(), AT_FDCWD, p.c_str(), p, st, &hex));
  EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace vk
