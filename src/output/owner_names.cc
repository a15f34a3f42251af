#include "output/owner_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace vk {
namespace {

// A decimal number that fits an unsigned 32-bit id.
bool parseId(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 0xFFFFFFFFLL) return false;
  }
  *out = v;
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

ownerNames::ownerNames(std::string passwdPath, std::string groupPath, size_t maxBytes, Env* env)
    : env_(env), maxBytes_(maxBytes) {
  passwd_.path = std::move(passwdPath);
  passwd_.minFields = 6;  // name:pw:uid:gid:gecos:home[:shell]
  group_.path = std::move(groupPath);
  group_.minFields = 4;  // name:pw:gid:members
}

const std::string& ownerNames::user(int64_t uid) {
  if (auto it = users_.find(uid); it != users_.end()) return it->second;
  if (const std::string* name = find(passwd_, uid)) return users_.emplace(uid, *name).first->second;
  if (uid == static_cast<int64_t>(::getuid())) {
    const char* user = nonEmptyEnv("USER");
    if (user != nullptr && nonEmptyEnv("HOME") != nullptr) {
      return users_.emplace(uid, user).first->second;
    }
  }
  return empty_;
}

const std::string& ownerNames::group(int64_t gid) {
  if (auto it = groups_.find(gid); it != groups_.end()) return it->second;
  if (const std::string* name = find(group_, gid)) return groups_.emplace(gid, *name).first->second;
  return empty_;
}

const std::string* ownerNames::find(idFile& f, int64_t id) {
  refresh(f);
  auto it = f.table.find(id);
  return it == f.table.end() ? nullptr : &it->second;
}

// Reads and parses the file again unless it is the same file, unchanged,
// as at the last reading. Only a regular file of at most maxBytes_ is read:
// the databases may have been replaced by a FIFO, a device or a huge file,
// and then they give no names. A file that cannot be read has no entries.
void ownerNames::refresh(idFile& f) {
  struct stat st;
  if (env_->statPath(f.path.c_str(), &st) != 0) {
    f.read = false;
    f.table.clear();
    return;
  }
  if (f.read && st.st_dev == f.dev && st.st_ino == f.ino && st.st_size == f.size &&
      sameTime(st.st_mtim, f.mtim)) {
    return;
  }
  f.table.clear();
  f.text.clear();
  f.read = false;
  if (!fits(st)) return;
  // The name may change after the stat: the open does not wait for a FIFO's
  // writer, and what was opened is checked again.
  auto fd = env_->openRead(f.path);
  if (!fd) return;
  if (env_->statFd(*fd, &st) != 0 || !fits(st)) {
    env_->closeFd(*fd);
    return;
  }
  // A read error ends the text where it stopped; a file that grew past the
  // cap gives no names.
  auto whole = env_->readWhole(*fd, f.path, maxBytes_, &f.text);
  env_->closeFd(*fd);
  if (whole && !*whole) {
    f.text.clear();
    f.text.shrink_to_fit();
    return;
  }
  f.read = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtim = st.st_mtim;
  parse(f);
}

bool ownerNames::fits(const struct stat& st) const {
  return S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<uint64_t>(st.st_size) <= static_cast<uint64_t>(maxBytes_);
}

// Fills f.table from f.text: the first well-formed line of each id wins.
// Blank lines and lines starting with "#", "+" or "-" are skipped.
void ownerNames::parse(idFile& f) {
  std::string_view text = f.text;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;

    std::string_view fields[3];  // name, password, id
    size_t count = 0;
    std::string_view rest = line;
    for (;;) {
      size_t c = rest.find(':');
      if (count < 3) fields[count] = rest.substr(0, c);
      count++;
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    int64_t id;
    if (count < f.minFields || fields[0].empty() || !parseId(fields[2], &id)) continue;
    f.table.emplace(id, std::string(fields[0]));
  }
}

}  // namespace vk
