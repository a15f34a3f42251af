#include "scan/error_list.h"

namespace vk {

void errorList::record(std::string_view stage, std::string_view path, std::string_view message) {
  if (lines_.size() >= kCap) return;
  std::string s;
  s.reserve(stage.size() + path.size() + 2 + message.size());
  s.append(stage).append(path).append(": ").append(message);
  lines_.push_back(std::move(s));
}

}  // namespace vk
