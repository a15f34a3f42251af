/*
 * Turns a problem into one labelled line, checking the cap before building it.
 */
#include "scan/error_list.h"

namespace vk {

void errorList::record(std::string_view stage, std::string_view path, std::string_view message) {
  if (lines_.size() >= kCap) return;
  std::string s;
  // Sized for the staged form; without a stage one byte is spare.
  s.reserve(stage.size() + 1 + path.size() + 2 + message.size());
  if (!stage.empty()) s.append(stage).push_back(' ');
  s.append(path).append(": ").append(message);
  lines_.push_back(std::move(s));
}

}  // namespace vk
