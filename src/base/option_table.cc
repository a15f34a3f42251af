#include "base/option_table.h"

#include <algorithm>
#include <vector>

namespace vk {

size_t optionDistance(std::string_view a, std::string_view b, size_t cap) {
  // Each edit changes the length by at most one.
  const size_t apart = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (apart > cap) return cap + 1;
  // Three rows of the table: two back for a swap, the last, this one.
  const size_t w = b.size() + 1;
  std::vector<size_t> back(w), last(w), row(w);
  for (size_t j = 0; j < w; j++) last[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    row[0] = i;
    for (size_t j = 1; j < w; j++) {
      const size_t same = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t d = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + same});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d = std::min(d, back[j - 2] + 1);
      }
      row[j] = d;
    }
    std::swap(back, last);
    std::swap(last, row);
  }
  return std::min(last[b.size()], cap + 1);
}

}  // namespace vk
