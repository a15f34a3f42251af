/*
 * Decides which directory changes a list may leave out because entries changed directly in them.
 * In a first pass note collects the parents of changed entries and offer the candidates; settle
 * then tells whether any folds, and folds judges a single change. The two sides meet on one key
 * form, from parentDir and dirKey.
 */
#include "report/dir_fold.h"

#include <algorithm>

namespace vk {

bool timesOnlyDir(const reportChange& c) {
  if (c.kind != reportKind::modified && c.kind != reportKind::properties) return false;
  if (c.begin == nullptr || c.end == nullptr) return false;
  if (c.begin->Type != kTypeDir || c.end->Type != kTypeDir) return false;
  return c.fields != 0 && (c.fields & ~kDirTimeFields) == 0;
}

bool parentDir(std::string_view raw, std::string_view* dir) {
  const size_t slash = raw.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == raw.size()) return false;
  *dir = raw.substr(0, slash);
  return true;
}

std::string_view dirKey(std::string_view raw) {
  if (raw.ends_with('/')) raw.remove_suffix(1);
  return raw;
}

void dirFolds::mark(std::string_view raw) {
  std::string_view dir;
  if (!parentDir(raw, &dir)) return;
  // The flag is needed because "" is a real key, that of "/": without it the first mark of "/etc"
  // would match the empty last_ and be lost.
  if (haveLast_ && dir == last_) return;
  if (!dirs_.contains(dir)) dirs_.emplace(dir);
  last_.assign(dir);
  haveLast_ = true;
}

void dirFolds::note(const reportChange& c) {
  switch (c.kind) {
    case reportKind::added:
    case reportKind::deleted: mark(c.raw); break;
    case reportKind::renamed:
      mark(c.raw);
      mark(c.oldRaw);
      break;
    case reportKind::modified:
    case reportKind::properties:
      // Another file under the same name: one entry deleted and one added
      // (a file saved through a temporary one and a rename, a package's
      // file unpacked beside it and renamed over it).
      if ((c.fields & kReplacedFields) != 0) mark(c.raw);
      break;
    case reportKind::notReached: break;
  }
}

void dirFolds::offer(const reportChange& c) {
  if (timesOnlyDir(c)) offered_.emplace_back(dirKey(c.raw));
}

bool dirFolds::settle() {
  // Checked only now, since a directory comes before its entries in walk order.
  const bool any = std::any_of(offered_.begin(), offered_.end(),
                               [this](const std::string& d) { return changedIn(d); });
  offered_.clear();
  offered_.shrink_to_fit();
  return any;
}

bool dirFolds::folds(const reportChange& c) const {
  return timesOnlyDir(c) && changedIn(dirKey(c.raw));
}

void dirFolds::clear() {
  dirs_.clear();
  // Otherwise the next mark of the same directory would return early and stay out of the emptied
  // set.
  haveLast_ = false;
  offered_.clear();
}

}  // namespace vk
