// Test helper: replays the inputs kept for a fuzz target (its regression
// inputs and its seed corpus) through the target's body, so that the unit
// tests catch again what fuzzing once found. Used by tests only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace vk::testutil {

using fuzzBody = int (*)(const uint8_t* data, size_t size);

namespace fuzzdetail {

// The input being replayed, named on standard error when a body aborts.
inline std::string current;

inline void onAbort(int sig) {
  const char head[] = "fuzz replay: aborted on input ";
  (void)!::write(2, head, sizeof head - 1);
  (void)!::write(2, current.data(), current.size());
  (void)!::write(2, "\n", 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace fuzzdetail

// Feeds every file of fuzz/regressions/<target>/ (when there is one) and of
// the seed corpus fuzz-seeds/<target>/ (written by the build) to body, each
// in a buffer of exactly its size. Returns the number of inputs.
inline size_t replayFuzzInputs(const std::string& target, fuzzBody body) {
  const std::string regressions = std::string(VK_FUZZ_REGRESSIONS_DIR) + "/" + target;
  const std::string seeds = std::string(VK_FUZZ_SEEDS_DIR) + "/" + target;
  std::vector<std::string> inputs;
  if (std::filesystem::is_directory(regressions)) inputs = fuzzdetail::filesIn(regressions);
  EXPECT_TRUE(std::filesystem::is_directory(seeds)) << seeds << " is missing";
  if (std::filesystem::is_directory(seeds)) {
    for (auto& f : fuzzdetail::filesIn(seeds)) inputs.push_back(std::move(f));
  }
  auto old = ::signal(SIGABRT, fuzzdetail::onAbort);
  for (const std::string& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(in.bad()) << path;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size()]);
    ::memcpy(buf.get(), bytes.data(), bytes.size());
    fuzzdetail::current = path;
    EXPECT_EQ(body(buf.get(), bytes.size()), 0) << path;
  }
  ::signal(SIGABRT, old);
  return inputs.size();
}

}  // namespace vk::testutil
