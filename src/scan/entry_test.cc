/*
 * Checks how a stat result becomes manifest fields, how entries are examined through statEntryAt,
 * and how hashFile digests content. The first tests use hand-filled stat structs and plain
 * arithmetic; the later ones make real entries in the temporary directory dir_. hashFile is given
 * a stat record along with the path, so its tests change the file or the record in between and
 * look at the digest, the error text and the calls made. An Env subclass or the fake file system
 * takes over where attributes must be chosen, or reads counted.
 */
#include "scan/entry.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/text.h"
#include "testing/digest.h"
#include "testing/fake_fs.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

// The string keeps the file type bits for regular files, directories and links; for sockets, pipes
// and devices those digits are zero. The set-user-ID and sticky bits are dropped: S_IFREG | 04755
// gives "100755" and S_IFDIR | 01777 gives "040777". Character and block devices share the type
// "b", and a mode without a known type gives "?".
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
    fillStatFields(st, e);
    EXPECT_STREQ(entryType(c.mode), c.type) << c.str;
    EXPECT_EQ(e.Mode, c.str);
  }
}

TEST(EntryTest, OwnerIdsAreUnsigned) {
  struct stat st {};
  st.st_mode = S_IFREG;
  // Both IDs are above INT32_MAX: taken as signed 32-bit numbers they would come out as -2 and
  // -2147483648.
  st.st_uid = 4294967294u;
  st.st_gid = 2147483648u;
  manifestEntry e;
  fillStatFields(st, e);
  EXPECT_EQ(e.UID, 4294967294LL);
  EXPECT_EQ(e.GID, 2147483648LL);
}

TEST(EntryTest, MtimeArithmetic) {
  // The integer nanosecond count is formed first, then divided.
  EXPECT_EQ(mtimeSeconds(0, 0), 0.0);
  // This count is above 2^53, so the conversion to double rounds it. The expected value takes the
  // same steps in the same order, since adding a fraction to the seconds could round differently
  // and the comparison is exact.
  EXPECT_EQ(mtimeSeconds(1700000000, 123456789), static_cast<double>(1700000000123456789LL) / 1e9);
  EXPECT_EQ(mtimeSeconds(-1, 0), -1.0);
  // Nanoseconds count forward even from a negative second: -2000000000 + 500000000 = -1500000000
  // ns, which is -1.5 s.
  EXPECT_EQ(mtimeSeconds(-2, 500000000), -1.5);  // before 1970
  EXPECT_EQ(mtimeSeconds(0, 999999999), 0.999999999);
  // Far times wrap modulo 2^64 instead of overflowing.
  int64_t big = 9223372037;  // seconds just past what int64 ns can hold
  // Unsigned multiplication wraps by definition where the signed one would be undefined.
  // 9223372037000000000 is past INT64_MAX, so as a signed count it becomes -9223372036709551616,
  // about -9223372036.7 s.
  uint64_t ns = static_cast<uint64_t>(big) * 1000000000ULL;
  EXPECT_EQ(mtimeSeconds(big, 0), static_cast<double>(static_cast<int64_t>(ns)) / 1e9);
  EXPECT_LT(mtimeSeconds(big, 0), 0.0);
}

using StatEntryTest = testutil::tempDirTest;

// statEntryAt gives what lstat gives, for every kind of entry and for the
// link itself, plus the mount ID of the file system the entry is on.
TEST_F(StatEntryTest, AgreesWithLstat) {
  ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0750), 0);
  // The umask, or the write clearing the set-user-ID bit, may change the mode asked for. The
  // checks compare with lstat and not with this constant, so they hold either way.
  int fd = open((dir_ + "/f").c_str(), O_CREAT | O_WRONLY, 04640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);
  ASSERT_EQ(symlink("f", (dir_ + "/l").c_str()), 0);
  // The target does not exist, so a stat that followed the link would fail with ENOENT here.
  ASSERT_EQ(symlink("missing", (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/p").c_str(), 0600), 0);
  int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  for (const char* name : {"d", "f", "l", "dangling", "p"}) {
    struct stat want;
    ASSERT_EQ(lstat((dir_ + "/" + name).c_str(), &want), 0);
    fileInfo got;
    ASSERT_EQ(statEntryAt(defaultEnv(), dfd, name, got), 0) << name;
    EXPECT_EQ(got.st.st_dev, want.st_dev) << name;
    EXPECT_EQ(got.st.st_ino, want.st_ino) << name;
    EXPECT_EQ(got.st.st_mode, want.st_mode) << name;
    EXPECT_EQ(got.st.st_nlink, want.st_nlink) << name;
    EXPECT_EQ(got.st.st_uid, want.st_uid) << name;
    EXPECT_EQ(got.st.st_gid, want.st_gid) << name;
    EXPECT_EQ(got.st.st_rdev, want.st_rdev) << name;
    EXPECT_EQ(got.st.st_size, want.st_size) << name;
    EXPECT_EQ(got.st.st_mtim.tv_sec, want.st_mtim.tv_sec) << name;
    EXPECT_EQ(got.st.st_mtim.tv_nsec, want.st_mtim.tv_nsec) << name;
    EXPECT_EQ(got.st.st_ctim.tv_sec, want.st_ctim.tv_sec) << name;
    EXPECT_EQ(got.st.st_ctim.tv_nsec, want.st_ctim.tv_nsec) << name;
    EXPECT_TRUE(got.mountIdKnown) << name;
  }
  fileInfo a, b;
  ASSERT_EQ(statEntryAt(defaultEnv(), dfd, "d", a), 0);
  // The directory and its child "d" are on one mount, so their IDs must agree, whether the entry
  // is named relative to a descriptor or by an absolute path.
  ASSERT_EQ(statEntryAt(defaultEnv(), AT_FDCWD, dir_.c_str(), b), 0);
  EXPECT_EQ(a.mountId, b.mountId);
  // A failure comes back as the errno value itself; 0 means success.
  EXPECT_EQ(statEntryAt(defaultEnv(), dfd, "nothing", a), ENOENT);
  close(dfd);
}

// The file flags are those statx reports within stx_attributes_mask and
// among kFileFlagBits, in lsattr's letters; no other call is made.
TEST_F(StatEntryTest, FileFlagsWithinTheMask) {
  struct flagEnv : Env {
    uint64_t attrs = 0, mask = 0;
    int statxAt(int dirfd, const char* name, int flags, unsigned m, struct statx* out) override {
      const int e = Env::statxAt(dirfd, name, flags, m, out);
      // The real call has filled the rest of the record, so only the two attribute fields are made
      // up and the result does not depend on the file system under dir_.
      out->stx_attributes = attrs;
      out->stx_attributes_mask = mask;
      return e;
    }
  };
  testutil::writeFile(dir_ + "/f", "x");
  constexpr uint64_t kMountRoot = 0x2000;  // a statx attribute that is no file flag
  // In the second case 0x20 is set in attrs but not in mask, so "iadcEVx" loses its a. kMountRoot
  // is within the mask in the first and last cases, yet adds no letter.
  const struct {
    uint64_t attrs, mask;
    const char* letters;
  } cases[] = {
      {kFileFlagBits | kMountRoot, ~uint64_t{0}, "iadcEVx"},
      {kFileFlagBits, kFileFlagBits & ~uint64_t{0x20}, "idcEVx"},  // append outside the mask
      {0x20 | 0x10, ~uint64_t{0}, "ia"},
      {kMountRoot, ~uint64_t{0}, ""},
  };
  for (const auto& c : cases) {
    flagEnv env;
    env.attrs = c.attrs;
    env.mask = c.mask;
    fileInfo info;
    ASSERT_EQ(statEntryAt(&env, AT_FDCWD, (dir_ + "/f").c_str(), info), 0);
    std::string text;
    flagsText(info.flags, text);
    EXPECT_EQ(text, c.letters);
  }
}

using HashFileTest = testutil::tempDirTest;

TEST_F(HashFileTest, DigestsAndRefusesReplacedFiles) {
  std::string p = dir_ + "/f";
  {
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
  }
  // Taken once and passed to each hashFile call below, so the later calls see a path that no
  // longer matches its record.
  struct stat st;
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  std::string hex;
  ASSERT_TRUE(hashFile(defaultEnv(), AT_FDCWD, p.c_str(), p, st, &hex));
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Replaced by a named pipe after the stat: an error, never a hang.
  ASSERT_EQ(unlink(p.c_str()), 0);
  // The pipe has no writer, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
  // hex still holds the digest of "abc" here; the check that it is empty afterwards shows that a
  // failure clears it.
  auto r = hashFile(defaultEnv(), AT_FDCWD, p.c_str(), p, st, &hex);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(r.error().message().rfind("open " + p + ": ", 0), 0u) << r.error().message();
  EXPECT_TRUE(hex.empty());

  // Replaced by a link: not followed.
  ASSERT_EQ(unlink(p.c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0);
  r = hashFile(defaultEnv(), AT_FDCWD, p.c_str(), p, st, &hex);
  ASSERT_FALSE(r);
  // This is the text of ELOOP, which open gives for a final link under O_NOFOLLOW.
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
  // No content is no error: this is the SHA-256 of zero bytes.
  EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

using testutil::sha256Hex;

// Files of 'x' bytes read through the fake file system, which counts the
// reads: a file longer than its record ("growing") or shorter. A reader
// that does not stop fails at its 65th read instead of hanging the test.
using HashFileReads = testutil::tempDirTest;

// Size 3 * block + 5 takes three full blocks and a fourth read for the last 5 bytes, though the
// growing file has more. The shrunk file gives block, then 7 bytes, then end of file: three reads.
// The deadline stops a file only when bytes remain after a read, so a one-block file still
// succeeds with its deadline past.
TEST_F(HashFileReads, BoundedByTheRecordedSizeAndTheDeadline) {
  const int64_t block = 256 * 1024;  // the size of one read
  // Only the record claims 50 GiB; the file read is the growing one of about 1 MiB.
  const int64_t big = int64_t{50} << 30;
  const struct timespec past = {1, 0}, future = {INT32_MAX, 0};
  const std::string growing = dir_ + "/growing", shrunk = dir_ + "/shrunk";
  testutil::writeFile(growing, std::string(static_cast<size_t>(4 * block + 1), 'x'));
  testutil::writeFile(shrunk, std::string(static_cast<size_t>(block + 7), 'x'));
  struct {
    const char* what;
    int64_t size;  // as the walk recorded it
    const std::string& file;
    std::optional<struct timespec> deadline;
    int reads;
    int64_t hashed;  // bytes in the digest; -1: the deadline stops it
  } cases[] = {
      {"growing file", 3 * block + 5, growing, std::nullopt, 4, 3 * block + 5},
      {"shrunk file", 3 * block + 5, shrunk, std::nullopt, 3, block + 7},
      {"empty file", 0, growing, past, 0, 0},
      {"one read past the deadline", block, growing, past, 1, block},
      {"deadline ahead", 3 * block + 5, growing, future, 4, 3 * block + 5},
      {"long file past the deadline", 3 * block + 5, growing, past, 1, -1},
      {"huge file past the deadline", big, growing, past, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::FakeFileSystem env;
    env.failWith(c.file, testutil::fsCall::read, EIO, 65);
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    st.st_size = c.size;
    // A leftover value, so that a failure which did not clear hex would show.
    std::string hex = "stale";
    bool timedOut = false;
    Deadline d = c.deadline ? Deadline::at(*c.deadline) : Deadline();
    // The path opened and the name used in messages are separate arguments; the error below
    // carries "/r/f".
    auto r = hashFile(&env, AT_FDCWD, c.file.c_str(), "/r/f", st, &hex, d, &timedOut);
    EXPECT_EQ(env.calls(testutil::fsCall::read), c.reads);
    // Equal counts mean that each opened descriptor was closed, on the deadline path too.
    EXPECT_EQ(env.calls(testutil::fsCall::close), env.calls(testutil::fsCall::openFile));
    if (c.hashed >= 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(timedOut);
      EXPECT_EQ(hex, sha256Hex(std::string(static_cast<size_t>(c.hashed), 'x')));
      continue;
    }
    ASSERT_FALSE(r);
    // For the long file this reads "after 262144 of 786437 bytes": the one block read, against the
    // recorded size.
    EXPECT_EQ(r.error().message(), "read /r/f: deadline passed after " + std::to_string(block) +
                                       " of " + std::to_string(c.size) + " bytes");
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(hex, "");
  }
}

}  // namespace
}  // namespace vk
