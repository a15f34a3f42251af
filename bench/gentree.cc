// Synthetic tree for the scale benchmark: exactly N entries, the root
// included, made breadth-first so that directories nest about a dozen
// levels deep. Per directory 20 to 100 entries: about 3% directories, 8%
// symbolic links, 4% files with 1 to 4096 bytes of content, a few named
// pipes, the rest empty files. Some names hold blanks, quotation marks, a
// byte that is not UTF-8, or run long. The same N gives the same tree.
//
//   gentree DIR N      (DIR must not exist)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

uint64_t rngState = 0x9E3779B97F4A7C15ULL;

uint64_t rnd() {  // xorshift64*
  rngState ^= rngState >> 12;
  rngState ^= rngState << 25;
  rngState ^= rngState >> 27;
  return rngState * 0x2545F4914F6CDD1DULL;
}

[[noreturn]] void die(const char* op, const std::string& path) {
  std::fprintf(stderr, "gentree: %s %s: %s\n", op, path.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gentree DIR N\n");
    return 2;
  }
  std::string root = argv[1];
  long long want = std::atoll(argv[2]);
  if (want < 1) return 2;

  static char content[4096];
  for (char& c : content) c = static_cast<char>(' ' + rnd() % 95);

  if (mkdir(root.c_str(), 0755) != 0) die("mkdir", root);
  long long made = 1;
  std::deque<std::string> queue{root};
  std::string p;
  long long serial = 0;
  while (made < want) {
    if (queue.empty()) {
      // Every directory so far is full: start a fresh one at the top.
      p = root + "/extra" + std::to_string(serial++);
      if (mkdir(p.c_str(), 0755) != 0) die("mkdir", p);
      made++;
      queue.push_back(p);
      continue;
    }
    std::string dir = std::move(queue.front());
    queue.pop_front();
    int k = 20 + static_cast<int>(rnd() % 81);
    for (int i = 0; i < k && made < want; i++) {
      char name[300];
      long long s = serial++;
      int n;
      if (s % 997 == 0) {
        n = std::snprintf(name, sizeof name, "odd \"name\" %lld", s);
      } else if (s % 1499 == 0) {
        n = std::snprintf(name, sizeof name, "raw\xff%lld", s);
      } else if (s % 211 == 0) {
        n = std::snprintf(name, sizeof name, "%0200lld", s);
      } else {
        n = std::snprintf(name, sizeof name, "e%07lld.dat", s);
      }
      p.assign(dir).append("/").append(name, static_cast<size_t>(n));
      unsigned r = static_cast<unsigned>(rnd() % 1000);
      if (r < 30) {
        if (mkdir(p.c_str(), 0755) != 0) die("mkdir", p);
        queue.push_back(p);
      } else if (r < 110) {
        const char* target = (r & 1) ? "../sibling/target" : "/usr/share/doc";
        if (symlink(target, p.c_str()) != 0) die("symlink", p);
      } else if (r < 150) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("open", p);
        size_t len = 1 + rnd() % sizeof content;
        if (write(fd, content, len) != static_cast<ssize_t>(len)) die("write", p);
        close(fd);
      } else if (r == 150) {
        if (mkfifo(p.c_str(), 0644) != 0) die("mkfifo", p);
      } else {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("open", p);
        close(fd);
      }
      made++;
    }
  }
  std::printf("%lld\n", made);
  return 0;
}
