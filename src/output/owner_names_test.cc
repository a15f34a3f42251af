/*
 * Checks how ownerNames maps numeric ids to names, using small passwd and group files in a
 * temporary directory, special files and a file system with injected failures. A lookup tries the
 * names already found, then the file, and for the running user's uid also the environment. Tests
 * therefore keep one object where caching matters and build a new one per table row where it would
 * hide a result. Environment variables are changed through scopedEnv, which puts them back when
 * the scope ends.
 */
#include "output/owner_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/fake_fs.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

// Sets or unsets an environment variable for one scope.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv or unsetenv may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; string literals do.
  const char* name_;
  // No value means the variable was unset before. That differs from an empty string, which the
  // destructor sets again.
  std::optional<std::string> old_;
};

class OwnerNamesTest : public testutil::tempDirTest {
 protected:
  void SetUp() override {
    // Stops here if the base setup failed, so that no path is built from a dir_ that is not ready.
    ASSERT_NO_FATAL_FAILURE(tempDirTest::SetUp());
    passwd_ = dir_ + "/passwd";
    group_ = dir_ + "/group";
  }

  static void put(const std::string& path, const std::string& text) {
    testutil::writeFile(path, text);
  }

  // Only paths: neither file exists until a test calls put, and a missing file gives no names.
  std::string passwd_, group_;
};

TEST_F(OwnerNamesTest, PasswdLinesAndFirstMatch) {
  // "second" loses because the table keeps the first entry of an id, while "late" gets id 5
  // because the rejected "tooshort" line never claimed it. The id 4294967296 is 2^32, one more
  // than parseId accepts. The last line has no newline, so the parser must take the rest of the
  // text as a line.
  put(passwd_,
      "# comment:x:1:1:c:/:/bin/sh\n"
      "\n"
      "+nis:x:2:2:n:/:/bin/sh\n"
      "-minus:x:3:3:m:/:/bin/sh\n"
      "short:x:4:4:s:/\n"   // six fields are enough
      "tooshort:x:5:5:t\n"  // five are not
      ":x:6:6:empty name:/:/bin/sh\n"
      "sign:x:+7:7::/:/bin/sh\n"
      "huge:x:4294967296:8::/:/bin/sh\n"
      "max:x:4294967295:8::/:/bin/sh\n"
      "first:x:1000:1000::/home/first:/bin/sh\n"
      "second:x:1000:1000::/home/second:/bin/sh\n"
      "crlf:x:1001:1001::/:/bin/sh\r\n"
      "late:x:5:5::/:/bin/sh\n"
      "nonl:x:1002:1002::/:/bin/sh");
  ownerNames names(passwd_, group_);
  struct {
    int64_t uid;
    const char* want;
  } cases[] = {
      {1, ""},        {2, ""},        {3, ""},          {4, "short"},        {5, "late"},
      {6, ""},        {7, ""},        {4294967296, ""}, {4294967295, "max"}, {1000, "first"},
      {1001, "crlf"}, {1002, "nonl"}, {424242, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(names.user(c.uid), c.want) << c.uid;
}

TEST_F(OwnerNamesTest, GroupLines) {
  // The trailing colon of "nomembers" makes an empty fourth field, which counts towards the
  // minimum of four; "three" has only three.
  put(group_,
      "wheel:x:10:alice,bob\n"
      "nomembers:x:11:\n"
      "three:x:12\n"
      "bad:x:1x:\n"
      "wheel2:x:10:\n");
  ownerNames names(passwd_, group_);
  EXPECT_EQ(names.group(10), "wheel");
  EXPECT_EQ(names.group(11), "nomembers");
  EXPECT_EQ(names.group(12), "");
  // "1x" must be rejected as a whole and not read as 1.
  EXPECT_EQ(names.group(1), "");
}

TEST_F(OwnerNamesTest, MissingFilesGiveEmptyNames) {
  ownerNames names(dir_ + "/none", dir_ + "/none");
  EXPECT_EQ(names.user(0), "");
  EXPECT_EQ(names.group(0), "");
}

TEST_F(OwnerNamesTest, RunningUserFallsBackToUserVariable) {
  // The file is readable but has no entry for the running user, so the lookup gets as far as the
  // environment.
  put(passwd_, "other:x:4242424:1::/:/bin/sh\n");
  put(group_, "");
  const int64_t me = ::getuid();
  struct {
    const char* user;
    const char* home;
    int64_t uid;
    const char* want;
  } cases[] = {
      {"fallback", "/home/fallback", me, "fallback"},
      {"fallback", "", me, ""},
      {"fallback", nullptr, me, ""},
      {"", "/home/fallback", me, ""},
      {nullptr, "/home/fallback", me, ""},
      {"fallback", "/home/fallback", me + 1, ""},  // only for the running user
  };
  for (const auto& c : cases) {
    scopedEnv user("USER", c.user);
    scopedEnv home("HOME", c.home);
    // A name taken from USER is cached like one from the file, so each row needs its own object.
    // The variables are read during user(), not in the constructor, and must still be set then.
    ownerNames names(passwd_, group_);
    EXPECT_EQ(names.user(c.uid), c.want)
        << (c.user ? c.user : "(unset)") << " " << (c.home ? c.home : "(unset)");
    EXPECT_EQ(names.group(::getgid()), "");  // no fallback for groups
  }
}

TEST_F(OwnerNamesTest, PasswdEntryBeatsUserVariable) {
  const int64_t me = ::getuid();
  put(passwd_, "fromfile:x:" + std::to_string(me) + ":0::/:/bin/sh\n");
  scopedEnv user("USER", "fromenv");
  scopedEnv home("HOME", "/home/x");
  ownerNames names(passwd_, group_);
  EXPECT_EQ(names.user(me), "fromfile");
}

TEST_F(OwnerNamesTest, FoundNamesStayMissesAreRetried) {
  put(passwd_, "alice:x:1000:1000::/:/bin/sh\n");
  put(group_, "staff:x:50:\n");
  ownerNames names(passwd_, group_);
  EXPECT_EQ(names.user(1000), "alice");
  // A miss is not stored, which is what lets the same id be found later.
  EXPECT_EQ(names.user(1001), "");
  EXPECT_EQ(names.group(50), "staff");
  EXPECT_EQ(names.group(51), "");

  // The files change: found names are kept, misses see the new entries.
  put(passwd_, "renamed:x:1000:1000::/:/bin/sh\nbob:x:1001:1001::/:/bin/sh\n");
  // Both new texts are longer than the old ones, here 23 bytes instead of 12, so refresh sees a
  // different size even if the modification time did not advance between the writes.
  put(group_, "other:x:50:\nlate:x:51:\n");
  EXPECT_EQ(names.user(1000), "alice");
  EXPECT_EQ(names.user(1001), "bob");
  EXPECT_EQ(names.group(50), "staff");
  EXPECT_EQ(names.group(51), "late");

  // Removed files: cached names remain, everything else is a miss.
  std::filesystem::remove(passwd_);
  EXPECT_EQ(names.user(1000), "alice");
  // The failed stat clears the table read earlier; only the separate cache of found names is left.
  EXPECT_EQ(names.user(1002), "");
}

// Only a regular file of at most the cap is read. A FIFO (with or without a
// writer), a device that never ends, a directory or a longer file gives no
// names, and none of them blocks the lookup.
TEST_F(OwnerNamesTest, OnlyRegularFilesWithinTheCapGiveNames) {
  const std::string passwdText = "alice:x:1000:1000::/:/bin/sh\n";
  const std::string groupText = "staff:x:50:\n";
  put(passwd_, passwdText);
  put(group_, groupText);
  const std::string fifo = dir_ + "/fifo", fed = dir_ + "/fed", link = dir_ + "/link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(fed.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(passwd_.c_str(), link.c_str()), 0);
  // A FIFO with a writer and a database's worth of data in it.
  int feeder = ::open(fed.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feeder, 0);
  // The descriptor stays open until after the loop, so a reader of this FIFO would find data and
  // not end of file. Rejection must come from the file type.
  ASSERT_EQ(::write(feeder, passwdText.data(), passwdText.size()),
            static_cast<ssize_t>(passwdText.size()));
  // If the tests run as uid 1000, a set USER could supply a name where a row expects none.
  scopedEnv user("USER", nullptr);

  const size_t big = ownerNames::kMaxBytes;
  // The passwd text has 29 bytes and the group text 12. A cap of 29 admits both, 28 only the group
  // file, and 11 neither. The device needs the file type check, as its reported size of 0 is
  // within any cap.
  struct capCase {
    const char* what;
    std::string passwd, group;
    size_t cap;
    const char* wantUser;
    const char* wantGroup;
  } cases[] = {
      {"regular files", passwd_, group_, big, "alice", "staff"},
      {"link to a regular file", link, group_, big, "alice", "staff"},
      {"passwd exactly at the cap", passwd_, group_, passwdText.size(), "alice", "staff"},
      {"passwd one byte over the cap", passwd_, group_, passwdText.size() - 1, "", "staff"},
      {"both over the cap", passwd_, group_, groupText.size() - 1, "", ""},
      {"fifo without writer", fifo, fifo, big, "", ""},
      {"fifo with writer and data", fed, fed, big, "", ""},
      {"endless device", "/dev/zero", "/dev/zero", big, "", ""},
      {"directory", dir_, dir_, big, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ownerNames names(c.passwd, c.group, c.cap);
    EXPECT_EQ(names.user(1000), c.wantUser);
    EXPECT_EQ(names.group(50), c.wantGroup);
  }
  ::close(feeder);
}

// The databases are opened, checked and read through the Env: a failed
// open or stat gives no names, a read that fails part-way the names of the
// lines before it.
TEST_F(OwnerNamesTest, FailuresThroughTheEnv) {
  // Uid 0 is looked up below, and when running as root the USER fallback would hide the failure.
  scopedEnv noUser("USER", nullptr);
  const std::string line1 = "root:x:0:0:root:/root:/bin/sh\n";
  put(passwd_, line1 + "daemon:x:1:1::/:/bin/sh\n");
  put(group_, "wheel:x:10:\n");
  struct row {
    const char* what;
    testutil::fsCall call;
    int64_t afterBytes;  // for a read cut; -1: the call fails
    const char* root;
    const char* daemon;
  };
  // The cut after line1.size() bytes leaves exactly the root line, because refresh parses what
  // arrived before a read error. With a cut at 0 there is nothing to parse.
  const row rows[] = {
      {"open", testutil::fsCall::openRead, -1, "", ""},
      {"stat of the open file", testutil::fsCall::statFd, -1, "", ""},
      {"read after the first line", testutil::fsCall::read,
       static_cast<int64_t>(line1.size()), "root", ""},
      {"read at once", testutil::fsCall::read, 0, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    testutil::FakeFileSystem env;
    if (r.afterBytes >= 0) {
      env.failReadAfter(passwd_, r.afterBytes);
    } else {
      env.failWith(passwd_, r.call, EMFILE);
    }
    ownerNames names(passwd_, group_, ownerNames::kMaxBytes, &env);
    EXPECT_EQ(names.user(0), r.root);
    EXPECT_EQ(names.user(1), r.daemon);
    // The failure is set for the passwd path alone, and the group file must not be affected by it.
    EXPECT_EQ(names.group(10), "wheel");
    // Guards against an empty name that came about without the injected failure.
    EXPECT_GT(env.failures(r.call), 0);
    // Each successful open needs one close, also when the stat after it fails. In the "open" row
    // both user lookups try again and fail, so three opens less two failures leave one close, for
    // the group file.
    EXPECT_EQ(env.calls(testutil::fsCall::close),
              env.calls(testutil::fsCall::openRead) - env.failures(testutil::fsCall::openRead));
  }
}

}  // namespace
}  // namespace vk
