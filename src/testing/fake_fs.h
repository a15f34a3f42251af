// A file system for tests: the real one, except for the faults its rules
// give, in one vocabulary over every call of the Env: from a chosen call on
// (of one kind or any, on one name or every name with a prefix) the call
// fails with a chosen errno (EMFILE, ENFILE, EIO...), the name vanishes, or
// another file stands at it (`replace`, `swap`); reads of a file opened by
// a name fail once a chosen number of bytes came through the descriptor.
// Tests of the walk use it to make a tree change at an exact point between
// the walk's own calls, which racing a real tree can only approximate.
// Used by tests only.
#pragma once

#include <errno.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace vk::testutil {

// The calls a rule can apply to. The calls on a name: `stat` covers statx,
// fstatat and the path-based stat and lstat; `openDir` and `openFile` the
// walk's opens relative to a directory (`openFile` the regular file's),
// `openRead` the open of a file by its path, `create` an output file,
// `makeDir`, `statFs`, `tempFile` (the name is the directory), `readLink`,
// and `list` a directory's listing, matched by the name the directory was
// opened by. The calls on a descriptor (`read`, `seek`, `statFd`, `advise`,
// `poll`, `close`, `write`) are matched by the name the file was opened
// by, or the path its errors carry; a rule aims at them only by naming
// their kind (`any` leaves them alone), and only to make them fail. The
// pager's calls: `pipe` (named "pipe", as are writes into the pipe's
// write end), `spawn` (the program's name as given), `wait` ("wait") and
// `signal` ("signal").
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
  openRead,
  create,
  makeDir,
  statFs,
  tempFile,
  pipe,
  spawn,
  wait,
  signal,
  read,
  seek,
  statFd,
  advise,
  poll,
  close,
  write,
};
inline constexpr size_t kFsCalls = static_cast<size_t>(fsCall::write) + 1;

// What a rule does to the calls on one name, from its `from`-th matching
// call on (1: the first), for `times` matching calls (-1: all): the call
// fails with `err`, or, when err is 0, goes to `target` instead (a path, or
// a name in the same directory). A rule with `afterBytes` set (a `read`
// rule) instead lets that many bytes through each descriptor and then
// fails every read with `err`.
struct fsRule {
  std::string name;  // as passed to the call; ending in '*': any name with that prefix
  fsCall call = fsCall::any;
  int from = 1;
  int times = -1;
  int err = 0;
  std::string target;
  int seen = 0;             // matching calls so far
  int64_t afterBytes = -1;  // read rules: bytes each descriptor delivers before failing
};

class FakeFileSystem : public Env {
 public:
  std::vector<fsRule> rules;
  int redirected = 0;  // calls a rule sent elsewhere or failed

  // The name is gone for the calls given (all by default): they fail with
  // "no such file or directory".
  void vanish(std::string name, fsCall call = fsCall::any, int from = 1) {
    rules.push_back({std::move(name), call, from, -1, ENOENT, {}, 0, -1});
  }
  // Another file stands at the name for the calls given.
  void replace(std::string name, std::string target, fsCall call = fsCall::any, int from = 1) {
    rules.push_back({std::move(name), call, from, -1, 0, std::move(target), 0, -1});
  }
  // The two names exchange what they name, for the calls given.
  void swap(const std::string& a, const std::string& b, fsCall call = fsCall::any) {
    replace(a, b, call);
    replace(b, a, call);
  }
  // The call fails with err, `times` times from its `from`-th on.
  void failWith(std::string name, fsCall call, int err, int from = 1, int times = -1) {
    rules.push_back({std::move(name), call, from, times, err, {}, 0, -1});
  }
  // Each descriptor of a file opened by the name delivers `bytes` bytes;
  // every read after them fails with err.
  void failReadAfter(std::string name, int64_t bytes, int err = EIO) {
    rules.push_back({std::move(name), fsCall::read, 1, -1, err, {}, 0, bytes});
  }

  // Calls of a kind made so far, and those of them a rule failed.
  int calls(fsCall c) const { return calls_[static_cast<size_t>(c)]; }
  int failures(fsCall c) const { return failures_[static_cast<size_t>(c)]; }

  Result<std::unique_ptr<OutputFile>> createOutput(const std::string& path) override {
    const char* n = path.c_str();
    if (int e = apply(fsCall::create, n, &n); e != 0) return failSys("open", path, e);
    return Env::createOutput(n);
  }
  Result<int> openRead(const std::string& path) override {
    const char* n = path.c_str();
    if (int e = apply(fsCall::openRead, n, &n); e != 0) return failSys("open", path, e);
    auto fd = Env::openRead(n);
    if (fd) fds_[*fd] = {path, path, 0};
    return fd;
  }
  Result<int> openRegularAt(int dirfd, const char* name, std::string_view path,
                            const struct stat& want) override {
    const char* n = name;
    if (int e = apply(fsCall::openFile, name, &n); e != 0) return failSys("open", path, e);
    auto fd = Env::openRegularAt(dirfd, n, path, want);
    if (fd) fds_[*fd] = {name, std::string(path), 0};
    return fd;
  }
  Result<size_t> read(int fd, void* buf, size_t n, std::string_view path) override {
    if (int e = applyFd(fsCall::read, fd); e != 0) return failSys("read", path, e);
    auto it = fds_.find(fd);
    const fsRule* cut = it == fds_.end() ? nullptr : readCut(it->second);
    if (cut == nullptr) return Env::read(fd, buf, n, path);
    int64_t& done = it->second.delivered;
    if (done >= cut->afterBytes) {
      failed(fsCall::read);
      return failSys("read", path, cut->err);
    }
    auto k = Env::read(fd, buf, std::min<size_t>(n, static_cast<size_t>(cut->afterBytes - done)),
                       path);
    if (k) done += static_cast<int64_t>(*k);
    return k;
  }
  void closeFd(int fd) override {
    (void)applyFd(fsCall::close, fd);
    fds_.erase(fd);
    Env::closeFd(fd);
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
  int makeDir(const char* path, mode_t mode) override {
    const char* n = path;
    if (int e = apply(fsCall::makeDir, path, &n); e != 0) return e;
    return Env::makeDir(n, mode);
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
  int statFd(int fd, struct stat* out) override {
    if (int e = applyFd(fsCall::statFd, fd); e != 0) return e;
    return Env::statFd(fd, out);
  }
  int openDirAt(int dirfd, const char* name, int* fd) override {
    const char* n = name;
    if (int e = apply(fsCall::openDir, name, &n); e != 0) return e;
    int e = Env::openDirAt(dirfd, n, fd);
    if (e == 0) fds_[*fd] = {name, {}, 0};
    return e;
  }
  int listDir(int fd, void* buf, size_t n, size_t* got) override {
    auto it = fds_.find(fd);
    if (it != fds_.end()) {
      const char* ignored = nullptr;
      if (int e = apply(fsCall::list, it->second.name.c_str(), &ignored); e != 0) return e;
    } else {
      count(fsCall::list);
    }
    return Env::listDir(fd, buf, n, got);
  }
  int readLinkAt(int dirfd, const char* name, char* buf, size_t n, size_t* got) override {
    const char* to = name;
    if (int e = apply(fsCall::readLink, name, &to); e != 0) return e;
    return Env::readLinkAt(dirfd, to, buf, n, got);
  }
  int seek(int fd, int64_t off, int whence, int64_t* pos) override {
    if (int e = applyFd(fsCall::seek, fd); e != 0) return e;
    return Env::seek(fd, off, whence, pos);
  }
  void adviseSequential(int fd) override {
    if (applyFd(fsCall::advise, fd) == 0) Env::adviseSequential(fd);
  }
  int statFs(const char* path, struct statfs* out) override {
    const char* n = path;
    if (int e = apply(fsCall::statFs, path, &n); e != 0) return e;
    return Env::statFs(n, out);
  }
  int openTempFile(const char* dir, int* fd) override {
    const char* n = dir;
    if (int e = apply(fsCall::tempFile, dir, &n); e != 0) return e;
    int e = Env::openTempFile(n, fd);
    if (e == 0) fds_[*fd] = {dir, {}, 0};
    return e;
  }
  int pollFlagged(int fd, bool* flagged) override {
    if (int e = applyFd(fsCall::poll, fd); e != 0) return e;
    return Env::pollFlagged(fd, flagged);
  }

  // The answer of effectiveCapability: the real one unless `capable` is set
  // (-1), 0 or 1; capabilityErr fails the call with that errno.
  int capable = -1;
  int capabilityErr = 0;
  int capabilityCalls = 0;
  int effectiveCapability(int cap, bool* on) override {
    capabilityCalls++;
    if (capabilityErr != 0) return capabilityErr;
    if (capable < 0) return Env::effectiveCapability(cap, on);
    *on = capable != 0;
    return 0;
  }
  int makePipe(int fds[2]) override {
    const char* n = "pipe";
    if (int e = apply(fsCall::pipe, n, &n); e != 0) return e;
    int e = Env::makePipe(fds);
    if (e == 0) fds_[fds[1]] = {"pipe", {}, 0};
    return e;
  }
  int spawn(const char* file, char* const argv[], char* const envp[], int inFd,
            int* pid) override {
    const char* n = file;
    if (int e = apply(fsCall::spawn, file, &n); e != 0) return e;
    return Env::spawn(n, argv, envp, inFd, pid);
  }
  int waitChild(int pid, int* status) override {
    const char* n = "wait";
    if (int e = apply(fsCall::wait, n, &n); e != 0) return e;
    return Env::waitChild(pid, status);
  }
  int setSignalHandler(int sig, void (*handler)(int), void (**old)(int)) override {
    const char* n = "signal";
    if (int e = apply(fsCall::signal, n, &n); e != 0) return e;
    return Env::setSignalHandler(sig, handler, old);
  }
  int writeFd(int fd, const void* data, size_t n, size_t* done) override {
    *done = 0;
    if (int e = applyFd(fsCall::write, fd); e != 0) return e;
    return Env::writeFd(fd, data, n, done);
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
      auto p = fds_.find(dirfd);
      if (p != fds_.end()) held = p->second.name;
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
    if (fd) fds_[*fd] = {n, std::string(path), 0};
    return fd;
  }

 private:
  // A descriptor open through the fake: the name it was opened by, the
  // path its errors carry, and the bytes read through it.
  struct fdState {
    std::string name;
    std::string path;
    int64_t delivered = 0;
  };

  static bool nameMatches(const fsRule& r, std::string_view name) {
    if (!r.name.empty() && r.name.back() == '*') {
      return name.starts_with(std::string_view(r.name).substr(0, r.name.size() - 1));
    }
    return name == r.name;
  }
  static bool isFdCall(fsCall c) { return c >= fsCall::read; }
  static bool matches(const fsRule& r, fsCall call, std::string_view name) {
    if (r.afterBytes >= 0) return false;
    if (isFdCall(call) ? r.call != call : (r.call != fsCall::any && r.call != call)) return false;
    return nameMatches(r, name);
  }

  void count(fsCall c) { calls_[static_cast<size_t>(c)]++; }
  void failed(fsCall c) {
    failures_[static_cast<size_t>(c)]++;
    redirected++;
  }

  // Counts the call for every rule it matches; the first of them that is due
  // decides: its errno, or 0 with *to set to its target. 0 and *to unchanged
  // when none is.
  int apply(fsCall call, const char* name, const char** to) {
    count(call);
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
    if (due->err != 0) {
      failed(call);
      return due->err;
    }
    redirected++;
    *to = due->target.c_str();
    return 0;
  }

  // The same for a call on a descriptor, by the names it was opened by;
  // only failures apply.
  int applyFd(fsCall call, int fd) {
    count(call);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return 0;
    const fsRule* due = nullptr;
    for (fsRule& r : rules) {
      const fdState& f = it->second;
      const bool named =
          matches(r, call, f.name) || (!f.path.empty() && matches(r, call, f.path));
      if (r.err == 0 || !named) continue;
      r.seen++;
      if (due != nullptr || r.seen < r.from || (r.times >= 0 && r.seen >= r.from + r.times)) {
        continue;
      }
      due = &r;
    }
    if (due == nullptr) return 0;
    failed(call);
    return due->err;
  }

  // The read rule that cuts this descriptor's reads, if any.
  const fsRule* readCut(const fdState& f) const {
    for (const fsRule& r : rules) {
      if (r.afterBytes < 0 || r.call != fsCall::read) continue;
      if (nameMatches(r, f.name) || (!f.path.empty() && nameMatches(r, f.path))) return &r;
    }
    return nullptr;
  }

  std::map<int, fdState> fds_;  // descriptors open through the fake
  std::array<int, kFsCalls> calls_{};
  std::array<int, kFsCalls> failures_{};
};

}  // namespace vk::testutil
