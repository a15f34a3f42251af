/*
 * Keeps two sets of root-relative paths, the mount points and their parent directories, so that
 * each query is one lookup. open draws the hash key, opens the table and reads it; refresh polls
 * the same descriptor and reads again only on a flagged change. Each reading goes through parse,
 * which cuts out the mount point, undoes its escapes and strips the root.
 */
#include "scan/mounts.h"

namespace vk {
namespace {

// The field of a table line after `skip` blanks, up to the next blank.
std::string_view field(std::string_view line, int skip) {
  size_t i = 0;
  for (int k = 0; k < skip; k++) {
    i = line.find(' ', i);
    if (i == std::string_view::npos) return {};
    i++;
  }
  size_t j = line.find(' ', i);
  return line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Undoes the table's "\ooo" escapes.
void unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    // All three digits must be there, or the backslash is copied as it is. "\040" gives 0 * 64 + 4
    // * 8 + 0 = 32, a blank.
    if (in[i] == '\\' && i + 3 < in.size() && isOctal(in[i + 1]) && isOctal(in[i + 2]) &&
        isOctal(in[i + 3])) {
      int v = (in[i + 1] - '0') * 64 + (in[i + 2] - '0') * 8 + (in[i + 3] - '0');
      out.push_back(static_cast<char>(v & 0xff));
      i += 3;
    } else {
      out.push_back(in[i]);
    }
  }
}

}  // namespace

mountTable::~mountTable() {
  if (fd_ >= 0) env_->closeFd(fd_);
}

void mountTable::parse(std::string_view text, std::string_view realRoot,
                       const std::function<void(std::string_view rel)>& each) {
  std::string mp;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view f = field(line, 4);
    if (f.empty()) continue;
    unescape(f, mp);
    std::string_view p = mp;
    // "/" already ends in the separator, so the general case below would look for a second one.
    if (realRoot == "/") {
      if (!p.starts_with('/') || p.size() == 1) continue;
      p.remove_prefix(1);
    } else {
      // For "/srv" this skips "/srv" itself and "/srvx" by length, and "/srvxy" because no slash
      // follows the root.
      if (p.size() <= realRoot.size() + 1 || !p.starts_with(realRoot) ||
          p[realRoot.size()] != '/') {
        continue;
      }
      p.remove_prefix(realRoot.size() + 1);
    }
    // p points into mp, which the next line overwrites, so a callback must copy what it keeps.
    each(p);
  }
}

bool mountTable::open(const std::string& realRoot, const char* path) {
  root_ = realRoot;
  path_ = path;
  auto key = randomSipKey();
  if (!key) return false;
  points_ = keyedSet<std::string>(*key);
  parents_ = keyedSet<std::string>(*key);
  auto fd = env_->openRead(path_);
  if (!fd) return false;
  fd_ = *fd;
  if (!read()) {
    env_->closeFd(fd_);
    // Keeps the destructor from closing the descriptor again and makes refresh answer false.
    fd_ = -1;
    points_.clear();
    parents_.clear();
    return false;
  }
  return true;
}

bool mountTable::read() {
  if (env_->rewind(fd_) != 0) return false;
  auto whole = env_->readWhole(fd_, path_, kMaxBytes, &text_);
  if (!whole || !*whole) return false;
  // Cleared only after a successful read, so a failed refresh keeps the earlier points.
  points_.clear();
  parents_.clear();
  parse(text_, root_, [this](std::string_view rel) {
    points_.emplace(rel);
    size_t slash = rel.rfind('/');
    // "srv/a" records "srv"; "proc" has no slash and records "", the root.
    parents_.emplace(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
  });
  return true;
}

bool mountTable::refresh() {
  if (fd_ < 0) return false;
  bool flagged = false;
  if (env_->pollFlagged(fd_, &flagged) != 0 || !flagged) return false;
  return read();
}

bool mountTable::isMountPoint(std::string_view rel) const {
  return !points_.empty() && points_.find(rel) != points_.end();
}

bool mountTable::holdsMountPoint(std::string_view rel) const {
  return !parents_.empty() && parents_.find(rel) != parents_.end();
}

}  // namespace vk
