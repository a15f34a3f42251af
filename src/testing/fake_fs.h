// A file system for tests: the real one, except that from a chosen call on
// a name vanishes, is replaced by another file, is swapped with another
// name, or a call on it fails with a chosen errno (EMFILE, ENFILE, EIO...).
// Tests of the walk use it to make a tree change at an exact point between
// the walk's own calls, which racing a real tree can only approximate.
// Used by tests only.
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace vk::testutil {

// The calls a rule can apply to. `stat` covers statx, fstatat and the
// path-based stat and lstat; `list` a directory's listing, matched by the
// name the directory was opened by.
enum class fsCall : uint8_t {
  any,
  stat,
  openDir,
  openFile,
  readLink,
  list,
  // Extended attributes: a name's listing, one value (of the file an
  // openPath descriptor holds: matched by the name it was opened by), and
  // the O_PATH open that reads them of a file that is not a link.
  xattrList,
  xattrGet,
  openPath,
};

// What a rule does to the calls on one name, from its `from`-th matching
// call on (1: the first), for `times` matching calls (-1: all): the call
// fails with `err`, or, when err is 0, goes to `target` instead (a path, or
// a name in the same directory).
struct fsRule {
  std::string name;  // as passed to the call; ending in '*': any name with that prefix
  fsCall call = fsCall::any;
  int from = 1;
  int times = -1;
  int err = 0;
  std::string target;
  int seen = 0;  // matching calls so far
};

class FakeFileSystem : public Env {
 public:
  std::vector<fsRule> rules;
  int redirected = 0;  // calls a rule sent elsewhere or failed

  // The name is gone for the calls given (all by default): they fail with
  // "no such file or directory".
  void vanish(std::string name, fsCall call = fsCall::any, int from = 1) {
    rules.push_back({std::move(name), call, from, -1, ENOENT, {}, 0});
  }
  // Another file stands at the name for the calls given.
  void replace(std::string name, std::string target, fsCall call = fsCall::any, int from = 1) {
    rules.push_back({std::move(name), call, from, -1, 0, std::move(target), 0});
  }
  // The two names exchange what they name, for the calls given.
  void swap(const std::string& a, const std::string& b, fsCall call = fsCall::any) {
    replace(a, b, call);
    replace(b, a, call);
  }
  // The call fails with err, `times` times from its `from`-th on.
  void failWith(std::string name, fsCall call, int err, int from = 1, int times = -1) {
    rules.push_back({std::move(name), call, from, times, err, {}, 0});
  }

  int statxAt(int dirfd, const char* name, int flags, unsigned mask, struct statx* out) override {
    const char* n = name;
    if (int e = apply(fsCall::stat, name, &n); e != 0) return e;
    return Env::statxAt(dirfd, n, flags, mask, out);
  }
  int statAt(int dirfd, const char* name, int flags, struct stat* out) override {
    const char* n = name;
    if (int e = apply(fsCall::stat, name, &n); e != 0) return e;
    return Env::statAt(dirfd, n, flags, out);
  }
  int statPath(const char* path, struct stat* st) override {
    const char* n = path;
    if (int e = apply(fsCall::stat, path, &n); e != 0) return e;
    return Env::statPath(n, st);
  }
  int lstatPath(const char* path, struct stat* st) override {
    const char* n = path;
    if (int e = apply(fsCall::stat, path, &n); e != 0) return e;
    return Env::lstatPath(n, st);
  }
  int openDirAt(int dirfd, const char* name, int* fd) override {
    const char* n = name;
    if (int e = apply(fsCall::openDir, name, &n); e != 0) return e;
    int e = Env::openDirAt(dirfd, n, fd);
    if (e == 0) dirNames_[*fd] = name;
    return e;
  }
  Result<int> openRegularAt(int dirfd, const char* name, std::string_view path,
                            const struct stat& want) override {
    const char* n = name;
    if (int e = apply(fsCall::openFile, name, &n); e != 0) return failSys("open", path, e);
    return Env::openRegularAt(dirfd, n, path, want);
  }
  int readLinkAt(int dirfd, const char* name, char* buf, size_t n, size_t* got) override {
    const char* to = name;
    if (int e = apply(fsCall::readLink, name, &to); e != 0) return e;
    return Env::readLinkAt(dirfd, to, buf, n, got);
  }
  int listDir(int fd, void* buf, size_t n, size_t* got) override {
    auto it = dirNames_.find(fd);
    if (it != dirNames_.end()) {
      const char* ignored = nullptr;
      if (int e = apply(fsCall::list, it->second.c_str(), &ignored); e != 0) return e;
    }
    return Env::listDir(fd, buf, n, got);
  }
  void closeFd(int fd) override {
    dirNames_.erase(fd);
    pathNames_.erase(fd);
    Env::closeFd(fd);
  }

  // Attributes a name carries beside its real ones, as the name is passed
  // to the calls: listed after them and read like them, so that tests see
  // attributes (security.*, trusted.*) that an unprivileged run cannot set.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> xattrs;

  int listXattrAt(int dirfd, const char* name, char* buf, size_t n, size_t* got) override {
    const char* to = name;
    if (int e = apply(fsCall::xattrList, name, &to); e != 0) return e;
    size_t real = 0;
    if (int e = Env::listXattrAt(dirfd, to, buf, n, &real); e != 0 && e != ENOTSUP) return e;
    auto it = xattrs.find(to);
    size_t need = real;
    if (it != xattrs.end()) {
      for (const auto& a : it->second) need += a.first.size() + 1;
    }
    if (n == 0) {
      *got = need;
      return 0;
    }
    if (need > n) return ERANGE;
    if (it != xattrs.end()) {
      for (const auto& a : it->second) {
        std::memcpy(buf + real, a.first.c_str(), a.first.size() + 1);
        real += a.first.size() + 1;
      }
    }
    *got = need;
    return 0;
  }
  int getXattrAt(int dirfd, const char* name, const char* attr, void* buf, size_t n,
                 size_t* got) override {
    std::string held;
    if (name[0] == 0) {
      auto p = pathNames_.find(dirfd);
      if (p != pathNames_.end()) held = p->second;
    }
    const char* key = name[0] == 0 ? held.c_str() : name;
    const char* to = key;
    if (int e = apply(fsCall::xattrGet, key, &to); e != 0) return e;
    if (auto it = xattrs.find(to); it != xattrs.end()) {
      for (const auto& a : it->second) {
        if (a.first != attr) continue;
        *got = a.second.size();
        if (n == 0) return 0;
        if (a.second.size() > n) return ERANGE;
        std::memcpy(buf, a.second.data(), a.second.size());
        return 0;
      }
    }
    return Env::getXattrAt(dirfd, name[0] == 0 ? name : to, attr, buf, n, got);
  }
  Result<int> openPathAt(int dirfd, const char* name, std::string_view path,
                         const struct stat& want) override {
    const char* n = name;
    if (int e = apply(fsCall::openPath, name, &n); e != 0) return failSys("open", path, e);
    auto fd = Env::openPathAt(dirfd, n, path, want);
    if (fd) pathNames_[*fd] = n;
    return fd;
  }

 private:
  static bool matches(const fsRule& r, fsCall call, std::string_view name) {
    if (r.call != fsCall::any && r.call != call) return false;
    if (!r.name.empty() && r.name.back() == '*') {
      return name.starts_with(std::string_view(r.name).substr(0, r.name.size() - 1));
    }
    return name == r.name;
  }

  // Counts the call for every rule it matches; the first of them that is due
  // decides: its errno, or 0 with *to set to its target. 0 and *to unchanged
  // when none is.
  int apply(fsCall call, const char* name, const char** to) {
    const fsRule* due = nullptr;
    for (fsRule& r : rules) {
      if (!matches(r, call, name)) continue;
      r.seen++;
      if (due != nullptr || r.seen < r.from || (r.times >= 0 && r.seen >= r.from + r.times)) {
        continue;
      }
      due = &r;
    }
    if (due == nullptr) return 0;
    redirected++;
    if (due->err != 0) return due->err;
    *to = due->target.c_str();
    return 0;
  }

  std::map<int, std::string> dirNames_;  // directories open, by the name they were opened by
  std::map<int, std::string> pathNames_;  // O_PATH descriptors, by the name they were opened by
};

}  // namespace vk::testutil
