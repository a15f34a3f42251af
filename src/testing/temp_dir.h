// Test helpers for tests that work on real files: a fixture with a fresh
// directory per test, and whole-file write and read. Used by tests only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vk::testutil {

// Each test gets a new directory /tmp/vk-<suite>-XXXXXX in dir_, removed
// with all it holds after the test. A fixture that sets up more calls
// ASSERT_NO_FATAL_FAILURE(tempDirTest::SetUp()) first.
class tempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/vk-";
    tmpl += ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    tmpl += "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir_ = tmpl;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ec;  // best effort, as rm -rf
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
};

// Creates or truncates path with the given bytes.
inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
  ASSERT_EQ(::close(fd), 0) << path;
}

// The whole content of path, or "(none)" when it cannot be opened.
inline std::string readFile(const std::string& path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(none)";
  char buf[4096];
  ssize_t k;
  while ((k = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(k));
  ::close(fd);
  return s;
}

}  // namespace vk::testutil
