#include "scan/mounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_fs.h"

namespace vk {
namespace {

std::vector<std::string> under(std::string_view text, std::string_view root) {
  std::vector<std::string> out;
  mountTable::parse(text, root, [&](std::string_view rel) { out.emplace_back(rel); });
  return out;
}

TEST(MountTable, MountPointsBeneathTheRoot) {
  const std::string table =
      "22 1 0:21 / / rw - overlay overlay rw\n"
      "23 22 0:22 / /proc rw,nosuid - proc proc rw\n"
      "24 22 8:1 /data /srv/a\\040b rw - ext4 /dev/sda1 rw\n"
      "25 22 8:1 /x /srv/tab\\011and\\012lf\\134 rw - ext4 /dev/sda1 rw\n"
      "26 22 0:40 / /srvx rw - tmpfs tmpfs rw\n"
      "27 22 0:41 / /srv rw - tmpfs tmpfs rw\n"
      "28 22 0:42 / /srv/deep/er rw - fuse.x x rw\n"
      "short line\n"
      "29 22 0:43 / /etc/hosts rw - ext4 /dev/sda1 rw";  // no final line feed
  EXPECT_EQ(under(table, "/"),
            (std::vector<std::string>{"proc", "srv/a b", "srv/tab\tand\nlf\\", "srvx", "srv",
                                      "srv/deep/er", "etc/hosts"}));
  // The root itself and its neighbours with a longer name are no mount
  // points beneath it.
  EXPECT_EQ(under(table, "/srv"), (std::vector<std::string>{"a b", "tab\tand\nlf\\", "deep/er"}));
  EXPECT_EQ(under(table, "/nowhere"), std::vector<std::string>{});
  // A bad escape stays as it is.
  EXPECT_EQ(under("1 1 0:1 / /m\\09x rw - t t rw\n", "/"), std::vector<std::string>{"m\\09x"});
}

TEST(MountTable, QueriesAgainstTheKernelTable) {
  mountTable t;
  if (!t.open("/", "/proc/self/mountinfo")) GTEST_SKIP() << "no /proc";
  EXPECT_TRUE(t.isMountPoint("proc"));
  EXPECT_TRUE(t.holdsMountPoint(""));
  EXPECT_FALSE(t.isMountPoint(""));
  EXPECT_FALSE(t.refresh());  // nothing changed since it was read
  mountTable none;
  EXPECT_FALSE(none.open("/", "/nonexistent/mountinfo"));
  EXPECT_FALSE(none.isMountPoint("proc"));
  EXPECT_FALSE(none.refresh());
}

// The table is opened, read and polled through the Env: a failed open or
// read leaves nothing known, a failed poll no new reading.
TEST(MountTable, FailuresThroughTheEnv) {
  const char* path = "/proc/self/mountinfo";
  {
    mountTable probe;
    if (!probe.open("/", path)) GTEST_SKIP() << "no /proc";
  }
  for (testutil::fsCall call : {testutil::fsCall::openRead, testutil::fsCall::read}) {
    testutil::FakeFileSystem env;
    env.failWith(path, call, EIO);
    {
      mountTable t(&env);
      EXPECT_FALSE(t.open("/", path));
      EXPECT_EQ(t.size(), 0u);
      EXPECT_FALSE(t.refresh());
    }
    EXPECT_EQ(env.failures(call), 1);
    EXPECT_EQ(env.calls(testutil::fsCall::close),
              env.calls(testutil::fsCall::openRead) - env.failures(testutil::fsCall::openRead));
  }
  testutil::FakeFileSystem env;
  env.failWith(path, testutil::fsCall::poll, EIO);
  mountTable t(&env);
  ASSERT_TRUE(t.open("/", path));
  EXPECT_FALSE(t.refresh());
  EXPECT_EQ(env.failures(testutil::fsCall::poll), 1);
}

}  // namespace
}  // namespace vk
