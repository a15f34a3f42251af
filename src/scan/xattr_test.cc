#include "scan/xattr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "scan/entry.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

TEST(EntryTest, SetIdBitsAndDeviceNumbers) {
  const struct {
    mode_t mode;
    dev_t rdev;
    const char* ms;
    const char* rd;
  } cases[] = {
      {S_IFREG | 0755, 0, "", ""},
      {S_IFREG | 04755, 0, "4000", ""},
      {S_IFREG | 02755, 0, "2000", ""},
      {S_IFREG | 06755, 0, "6000", ""},
      {S_IFDIR | 01777, 0, "1000", ""},
      {S_IFDIR | 07777, 0, "7000", ""},
      {S_IFCHR | 0666, makedev(1, 3), "", "c1:3"},
      {S_IFBLK | 0660, makedev(259, 65536), "", "b259:65536"},
      {S_IFCHR | 0666, makedev(0, 0), "", "c0:0"},
      {S_IFIFO | 0644, makedev(1, 3), "", ""},  // a device number only for devices
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_rdev = c.rdev;
    manifestEntry e;
    e.SetId = "stale";
    e.Rdev = "stale";
    fillStatFields(st, e);
    EXPECT_EQ(e.SetId, c.ms) << std::oct << c.mode;
    EXPECT_EQ(e.Rdev, c.rd) << std::oct << c.mode;
  }
}

// Every case both ways: listxattrat where the kernel has it, and the
// listing through /proc that stands in for it elsewhere; each in a
// directory of its own.
class XattrTest : public testutil::tempDirTest {
 protected:
  void TearDown() override {
    listXattrsThroughProc(false);
    tempDirTest::TearDown();
  }
  template <class F>
  void bothWays(F body) {
    for (bool proc : {false, true}) {
      SCOPED_TRACE(proc ? "through /proc" : "listxattrat");
      listXattrsThroughProc(proc);
      sub_ = dir_ + (proc ? "/proc" : "/at");
      ASSERT_EQ(::mkdir(sub_.c_str(), 0755), 0);
      body();
    }
  }
  std::string path(const char* name) { return sub_ + "/" + name; }
  // The text of name, opened as the walk does.
  Status read(const char* name, std::string* out, const struct stat* as = nullptr) {
    int dfd = ::open(sub_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(dfd, 0);
    struct stat st;
    EXPECT_EQ(::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW), 0);
    Status r = reader_.read(dfd, name, path(name), as ? *as : st, *out);
    ::close(dfd);
    return r;
  }
  std::string sub_;
  xattrReader reader_;
};

TEST_F(XattrTest, SecurityNamesOnlyAndTheirForms) {
  bothWays([&] {
    testutil::writeFile(path("f"), "x");
    std::string out = "stale";
    ASSERT_TRUE(read("f", &out).has_value());
    EXPECT_EQ(out, "");
    // A user attribute is not read; security names are, in order of name.
    const std::string p = path("f");
    ASSERT_EQ(::setxattr(p.c_str(), "user.note", "hi", 2, 0), 0);
    if (::setxattr(p.c_str(), "security.vk-test", "label_t\0", 8, 0) != 0) {
      GTEST_SKIP() << "security attributes cannot be set here: " << errno;
    }
    ASSERT_EQ(::setxattr(p.c_str(), "security.vk-bin", "\x01\x02", 2, 0), 0);
    const std::string big(300, 'a');
    ASSERT_EQ(::setxattr(p.c_str(), "security.vk-big", big.data(), big.size(), 0), 0);
    ASSERT_TRUE(read("f", &out).has_value());
    EXPECT_EQ(out,
              "security.vk-big=sha256:"
              "9835fa6bf4e20a9b9ea812506302e98982721a6cf8d2cae67af57129bf21ae90\n"
              "security.vk-bin=0x0102\n"
              "security.vk-test=label_t");
  });
}

TEST_F(XattrTest, LinksAreNeverFollowedAndReplacedFilesRefused) {
  bothWays([&] {
    testutil::writeFile(path("f"), "x");
    const std::string p = path("f");
    if (::setxattr(p.c_str(), "security.vk-test", "t", 1, 0) != 0) {
      GTEST_SKIP() << "security attributes cannot be set here: " << errno;
    }
    ASSERT_EQ(::symlink("f", path("l").c_str()), 0);
    std::string out;
    ASSERT_TRUE(read("l", &out).has_value());
    EXPECT_EQ(out, "");  // the link's own attributes, not its target's
    // The file at the name is no longer the one the walk saw.
    testutil::writeFile(path("g"), "y");
    struct stat other;
    ASSERT_EQ(::lstat(path("g").c_str(), &other), 0);
    auto r = read("f", &out, &other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "open " + p + ": file was replaced after it was listed");
    EXPECT_EQ(out, kXattrUnreadable);
  });
}

}  // namespace
}  // namespace vk
