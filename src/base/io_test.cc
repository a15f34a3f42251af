#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace vk {
namespace {

using testutil::readFile;
using testutil::writeFile;

class IoFiles : public testutil::tempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tempDirTest::SetUp());
    victim_ = dir_ + "/victim";
    out_ = dir_ + "/out.gz";
  }

  std::string victim_, out_;
};

// Whatever was planted at an output name is refused before anything is
// truncated or written, and the plant and what it points at stay as they
// were. Nothing blocks: a FIFO without a reader is opened without waiting.
TEST_F(IoFiles, CreateOutputRefusesPlantedNames) {
  struct plantCase {
    const char* what;
    std::function<int(const std::string& out, const std::string& victim)> plant;
    const char* reason;
  };
  const plantCase cases[] = {
      {"symbolic link", [](auto& o, auto& v) { return ::symlink(v.c_str(), o.c_str()); },
       "too many levels of symbolic links"},
      {"dangling symbolic link",
       [](auto& o, auto& v) { return ::symlink((v + ".new").c_str(), o.c_str()); },
       "too many levels of symbolic links"},
      {"hard link", [](auto& o, auto& v) { return ::link(v.c_str(), o.c_str()); },
       "file has other hard links"},
      {"fifo", [](auto& o, auto&) { return ::mkfifo(o.c_str(), 0644); }, "not a regular file"},
      {"directory", [](auto& o, auto&) { return ::mkdir(o.c_str(), 0755); }, "is a directory"},
      {"character device",
       [](auto& o, auto&) { return ::mknod(o.c_str(), S_IFCHR | 0600, makedev(1, 3)); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::remove(victim_ + ".new");
    writeFile(victim_, "precious");
    if (c.plant(out_, victim_) != 0) {
      ASSERT_EQ(errno, EPERM) << "cannot plant";  // devices need privilege
      continue;
    }
    struct stat before;
    ASSERT_EQ(::lstat(out_.c_str(), &before), 0);

    auto f = defaultEnv()->createOutput(out_);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "open " + out_ + ": " + c.reason);
    EXPECT_EQ(readFile(victim_), "precious");
    EXPECT_FALSE(std::filesystem::exists(victim_ + ".new"));
    struct stat after;
    ASSERT_EQ(::lstat(out_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

// A regular file of its own is emptied in place: same inode, same
// permission bits; a new file gets 0666 less the umask.
TEST_F(IoFiles, CreateOutputEmptiesOrCreatesRegularFile) {
  writeFile(out_, std::string(100000, 'x'), 0640);
  struct stat old;
  ASSERT_EQ(::stat(out_.c_str(), &old), 0);
  {
    auto f = defaultEnv()->createOutput(out_);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->writeAll("new"));
    ASSERT_TRUE((*f)->sync());
    ASSERT_TRUE((*f)->close());
  }
  struct stat st;
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, old.st_ino);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(out_), "new");

  const std::string fresh = dir_ + "/fresh.gz";
  mode_t mask = ::umask(027);
  auto f = defaultEnv()->createOutput(fresh);
  ::umask(mask);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);
}

// A FIFO without a writer opens at once and reads as empty; the descriptor
// is left blocking, so a pipe with a writer is read as usual.
TEST_F(IoFiles, OpenReadDoesNotWaitForAWriter) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto fd = defaultEnv()->openRead(fifo);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  char buf[16];
  auto k = defaultEnv()->read(*fd, buf, sizeof buf, fifo);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, 0u);
  defaultEnv()->closeFd(*fd);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  const std::string viaFd = "/proc/self/fd/" + std::to_string(p[0]);
  fd = defaultEnv()->openRead(viaFd);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  k = defaultEnv()->read(*fd, buf, sizeof buf, viaFd);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(std::string(buf, *k), "abc");
  defaultEnv()->closeFd(*fd);
  ::close(p[0]);
  ::close(p[1]);
}

// The whole-file read: a file within the cap whole, one byte more refused
// with cap + 1 bytes read; a read error comes back with the bytes before it.
TEST_F(IoFiles, ReadWholeWithinTheCap) {
  const std::string path = dir_ + "/f";
  struct row {
    size_t size, cap;
    bool fits;
  };
  const row rows[] = {
      {0, 0, true},         {0, 10, true},         {10, 10, true},
      {11, 10, false},      {70000, 70000, true},  {70001, 70000, false},
      {200000, 65536, false}, {200000, SIZE_MAX, true},
  };
  Env* env = defaultEnv();
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.size) + " bytes, cap " + std::to_string(r.cap));
    std::string content(r.size, 'a');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + i % 26);
    writeFile(path, content);
    auto fd = env->openRead(path);
    ASSERT_TRUE(fd) << fd.error().message();
    std::string got = "old";
    auto whole = env->readWhole(*fd, path, r.cap, &got);
    env->closeFd(*fd);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, r.fits);
    EXPECT_EQ(got, r.fits ? content : content.substr(0, r.cap + 1));
  }
  auto fd = env->openRead(dir_);
  ASSERT_TRUE(fd);
  std::string got = "old";
  auto whole = env->readWhole(*fd, dir_, 100, &got);
  env->closeFd(*fd);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(got, "");
}

// The unnamed file: read-write, mode 0600, and no name for it in its
// directory; a directory that is not there is the open's errno.
TEST_F(IoFiles, OpenTempFileLeavesNoName) {
  Env* env = defaultEnv();
  int fd = -1;
  ASSERT_EQ(env->openTempFile(dir_.c_str(), &fd), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  ASSERT_EQ(::write(fd, "spool", 5), 5);
  struct stat st;
  ASSERT_EQ(env->statFd(fd, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  ASSERT_EQ(env->rewind(fd), 0);
  std::string back;
  ASSERT_TRUE(env->readWhole(fd, "spool", 100, &back));
  EXPECT_EQ(back, "spool");
  env->closeFd(fd);
  EXPECT_EQ(env->openTempFile((dir_ + "/none").c_str(), &fd), ENOENT);
}

}  // namespace
}  // namespace vk
