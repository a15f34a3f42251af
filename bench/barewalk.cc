// The floor of a tree inventory: a walk that does only the system calls an
// inventory cannot avoid and produces no output. Each directory is read
// whole with getdents64, its names are sorted byte-wise, every name is
// lstat'ed with fstatat(AT_SYMLINK_NOFOLLOW) relative to the directory's
// descriptor, link targets are read with readlinkat, and directories on the
// root's file system are entered with openat. It prints one line of counts
// on standard error. With --xattrs it also lists every path's extended
// attributes with one listxattrat relative to the directory (llistxattr
// through /proc/self/fd/DIRFD/NAME where the kernel lacks it), the one call
// per path that --strict adds, so that the floor of a strict inventory can
// be measured beside the plain one.
//
//   barewalk [--xattrs] ROOT
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

constexpr size_t kDentsBuf = 256 * 1024;

// Reused per depth so that buffers keep their capacity.
struct Level {
  std::string names;
  std::vector<uint32_t> offs;
};

struct Walk {
  dev_t rootDev = 0;
  uint64_t entries = 0, dirs = 0, links = 0, bytes = 0, errors = 0, xattrs = 0;
  bool listXattrs = false;
  bool listxattrat = true;
  std::string proc;
  char names[65536];
  std::unique_ptr<char[]> dents{new char[kDentsBuf]};
  std::vector<std::unique_ptr<Level>> levels;
  char target[4096];

  void dir(int fd, size_t depth) {
    if (depth == levels.size()) levels.push_back(std::make_unique<Level>());
    Level& L = *levels[depth];
    L.names.clear();
    L.offs.clear();
    for (;;) {
      long n = syscall(SYS_getdents64, fd, dents.get(), kDentsBuf);
      if (n <= 0) {
        if (n < 0) errors++;
        break;
      }
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<Dirent64*>(dents.get() + off);
        off += d->reclen;
        const char* nm = d->name;
        if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
        L.offs.push_back(static_cast<uint32_t>(L.names.size()));
        L.names.append(nm, std::strlen(nm) + 1);
      }
    }
    const char* base = L.names.data();
    std::sort(L.offs.begin(), L.offs.end(),
              [base](uint32_t a, uint32_t b) { return std::strcmp(base + a, base + b) < 0; });
    for (size_t i = 0; i < L.offs.size(); i++) {
      const char* nm = L.names.data() + L.offs[i];
      struct stat st;
      if (fstatat(fd, nm, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        errors++;
        continue;
      }
      entries++;
      if (listXattrs) {
        long k = -1;
        if (listxattrat) {
          k = syscall(465, fd, nm, AT_SYMLINK_NOFOLLOW, names, sizeof names);  // listxattrat
          if (k < 0 && (errno == ENOSYS || errno == EPERM)) listxattrat = false;
        }
        if (!listxattrat) {
          proc.assign("/proc/self/fd/").append(std::to_string(fd)).append("/").append(nm);
          k = llistxattr(proc.c_str(), names, sizeof names);
        }
        if (k < 0 && errno != ENOTSUP) errors++;
        if (k > 0) xattrs++;
      }
      if (S_ISREG(st.st_mode)) {
        bytes += static_cast<uint64_t>(st.st_size);
      } else if (S_ISLNK(st.st_mode)) {
        links++;
        if (readlinkat(fd, nm, target, sizeof target) < 0) errors++;
      } else if (S_ISDIR(st.st_mode) && st.st_dev == rootDev) {
        dirs++;
        int c = openat(fd, nm, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (c < 0) {
          errors++;
          continue;
        }
        dir(c, depth + 1);
        close(c);
        // levels may have grown; L stays valid (unique_ptr).
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Walk w;
  if (argc == 3 && std::strcmp(argv[1], "--xattrs") == 0) {
    w.listXattrs = true;
    argv++;
    argc--;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: barewalk [--xattrs] ROOT\n");
    return 2;
  }
  struct stat st;
  if (lstat(argv[1], &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  w.rootDev = st.st_dev;
  w.entries = 1;
  if (S_ISDIR(st.st_mode)) {
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[1]);
      return 1;
    }
    w.dirs = 1;
    w.dir(fd, 0);
    close(fd);
  }
  std::fprintf(stderr, "entries %llu dirs %llu links %llu bytes %llu xattrs %llu errors %llu\n",
               static_cast<unsigned long long>(w.entries), static_cast<unsigned long long>(w.dirs),
               static_cast<unsigned long long>(w.links), static_cast<unsigned long long>(w.bytes),
               static_cast<unsigned long long>(w.xattrs),
               static_cast<unsigned long long>(w.errors));
  return 0;
}
