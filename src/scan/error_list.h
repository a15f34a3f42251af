// The run's list of per-path problems: bounded, in the order they arose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vk {

class errorList {
 public:
  // Lines kept; later ones are dropped without a count.
  static constexpr size_t kCap = 100;

  // Appends "STAGE PATH: MESSAGE" while fewer than kCap lines are held
  // ("delta /srv/x: ..."); without a stage, "PATH: MESSAGE". The stage is a
  // bare word: the blank after it is added here. Nothing is built for a
  // line that would be dropped.
  void record(std::string_view stage, std::string_view path, std::string_view message);
  void record(std::string_view path, std::string_view message) { record({}, path, message); }
  void record(std::string_view path, const Error& err) { record({}, path, err.message()); }

  const std::vector<std::string>& lines() const { return lines_; }
  // Hands the lines over and leaves the list empty.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace vk
