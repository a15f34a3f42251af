#include "scan/entry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <memory>

#include "base/sha256.h"
#include "base/text.h"

namespace vk {

const char* entryType(mode_t mode) {
  if (S_ISREG(mode)) return kTypeFile;
  if (S_ISDIR(mode)) return kTypeDir;
  if (S_ISLNK(mode)) return kTypeLink;
  if (S_ISSOCK(mode)) return kTypeSocket;
  if (S_ISFIFO(mode)) return kTypeFifo;
  if (S_ISBLK(mode) || S_ISCHR(mode)) return kTypeDevice;
  return kTypeOther;
}

uint32_t fileTypeBits(mode_t mode) {
  if (S_ISREG(mode)) return 0100000;
  if (S_ISDIR(mode)) return 040000;
  if (S_ISLNK(mode)) return 0120000;
  return 0;
}

namespace {

#ifndef STATX_MNT_ID
constexpr unsigned kStatxMntId = 0x00001000U;
#else
constexpr unsigned kStatxMntId = STATX_MNT_ID;
#endif

struct timespec statxTime(const struct statx_timestamp& t) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = static_cast<long>(t.tv_nsec);
  return ts;
}

// Cleared once statx turns out to be missing (ENOSYS): then fstatat serves.
bool statxWorks = true;

}  // namespace

int statEntryAt(Env* env, int dirfd, const char* name, fileInfo& info) {
  if (statxWorks) {
    struct statx sx;
    constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME | kStatxMntId;
    constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;
    const int e = env->statxAt(dirfd, name, kFlags, kMask, &sx);
    if (e == 0) {
      // Every field the tool reads is set; the rest keep what they held
      // (fileInfo starts zeroed), which saves clearing the whole record
      // on every path.
      struct stat& st = info.st;
      st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      st.st_ino = static_cast<ino_t>(sx.stx_ino);
      st.st_mode = static_cast<mode_t>(sx.stx_mode);
      st.st_nlink = static_cast<nlink_t>(sx.stx_nlink);
      st.st_uid = static_cast<uid_t>(sx.stx_uid);
      st.st_gid = static_cast<gid_t>(sx.stx_gid);
      st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
      st.st_size = static_cast<off_t>(sx.stx_size);
      st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
      st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
      st.st_atim = statxTime(sx.stx_atime);
      st.st_mtim = statxTime(sx.stx_mtime);
      st.st_ctim = statxTime(sx.stx_ctime);
      info.mountIdKnown = (sx.stx_mask & kStatxMntId) != 0;
      info.mountId = info.mountIdKnown ? sx.stx_mnt_id : 0;
      info.birthKnown = (sx.stx_mask & STATX_BTIME) != 0;
      info.birthSec = info.birthKnown ? sx.stx_btime.tv_sec : 0;
      info.birthNsec = info.birthKnown ? sx.stx_btime.tv_nsec : 0;
      info.flags = sx.stx_attributes & sx.stx_attributes_mask & kFileFlagBits;
      return 0;
    }
    if (e != ENOSYS) return e;
    statxWorks = false;
  }
  if (int e = env->statAt(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, &info.st); e != 0) {
    return e;
  }
  info.mountIdKnown = false;
  info.mountId = 0;
  info.flags = 0;
  info.birthKnown = false;
  info.birthSec = 0;
  info.birthNsec = 0;
  return 0;
}

std::pair<uint64_t, bool> statDevice(const fileInfo& info) {
  return {static_cast<uint64_t>(info.st.st_dev), true};
}

double mtimeSeconds(int64_t sec, int64_t nsec) {
  // The nanosecond count wraps modulo 2^64, so it is formed in unsigned
  // arithmetic; the conversion back to int64 is modular.
  uint64_t ns = static_cast<uint64_t>(sec) * 1000000000ULL + static_cast<uint64_t>(nsec);
  return static_cast<double>(static_cast<int64_t>(ns)) / 1000000000.0;
}

void fillStatFields(const struct stat& st, manifestEntry& e) {
  e.UID = static_cast<int64_t>(static_cast<uint32_t>(st.st_uid));
  e.GID = static_cast<int64_t>(static_cast<uint32_t>(st.st_gid));
  uint32_t m = fileTypeBits(st.st_mode) | (static_cast<uint32_t>(st.st_mode) & 0777);
  char buf[6];
  for (int i = 5; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + (m & 7));
    m >>= 3;
  }
  e.Mode.assign(buf, 6);
  e.Mtim = mtimeSeconds(static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<int64_t>(st.st_mtim.tv_nsec));
  setIdText(st.st_mode, e.SetId);
  deviceText(st.st_mode, st.st_rdev, e.Rdev);
}

void setIdText(mode_t mode, std::string& out) {
  out.clear();
  const unsigned bits = static_cast<unsigned>(mode) & 07000;
  if (bits == 0) return;
  const char digits[4] = {static_cast<char>('0' + (bits >> 9)), '0', '0', '0'};
  out.assign(digits, 4);
}

void deviceText(mode_t mode, dev_t rdev, std::string& out) {
  out.clear();
  if (!S_ISCHR(mode) && !S_ISBLK(mode)) return;
  char num[16];
  out.push_back(S_ISCHR(mode) ? 'c' : 'b');
  out.append(num, std::to_chars(num, num + sizeof num, major(rdev)).ptr);
  out.push_back(':');
  out.append(num, std::to_chars(num, num + sizeof num, minor(rdev)).ptr);
}

const char* firstDifference(const manifestEntry& a, const manifestEntry& b, bool bitExact) {
  for (const manifestField& f : kManifestFields) {
    bool same = true;
    switch (f.kind) {
      case fieldKind::text:
      case fieldKind::word: same = a.*f.text == b.*f.text; break;
      case fieldKind::integer: same = a.*f.integer == b.*f.integer; break;
      case fieldKind::real:
        same = bitExact ? std::bit_cast<uint64_t>(a.*f.real) == std::bit_cast<uint64_t>(b.*f.real)
                        : a.*f.real == b.*f.real;
        break;
    }
    if (!same) return f.key;
  }
  if (a.Strict != b.Strict) {
    for (const manifestField& f : kManifestFields) {
      if (f.when == presence::strict) return f.key;
    }
  }
  return nullptr;
}

namespace {

constexpr size_t kHashBlock = 256 * 1024;

}  // namespace

Status hashFile(Env* env, int dirfd, const char* name, std::string_view path,
                const struct stat& want, std::string* hex, const Deadline& deadline,
                bool* timedOut) {
  hex->clear();
  // One buffer and one digest context for the whole run: the tool is
  // single-threaded and hashes one file at a time.
  static std::unique_ptr<char[]> buf(new char[kHashBlock]);
  static sha256 digest;
  // The library fails when it has no memory; it is asked again for the
  // next file.
  if (!digest.start()) return fail("sha256: out of memory");

  auto file = env->openInputAt(dirfd, name, path, want);
  if (!file) return std::unexpected(std::move(file.error()));
  const uint64_t size = want.st_size > 0 ? static_cast<uint64_t>(want.st_size) : 0;
  // Read-ahead advice pays only for files longer than one read.
  if (size > kHashBlock) file->adviseSequential();
  // Reading stops at the recorded size: what the file gained since the walk
  // saw it is not read, and no read is spent on finding the end. A file
  // that shrank is hashed as far as it goes.
  readProgress progress;
  Status s = readWithDeadline(*file, buf.get(), kHashBlock, size, deadline, progress,
                              [](const char* p, size_t k) -> Status {
                                if (!digest.add(p, k)) {
                                  return fail("sha256: out of memory");
                                }
                                return {};
                              });
  if (!s) return s;
  if (progress.timedOut) {
    if (timedOut != nullptr) *timedOut = true;
    return fail("read " + std::string(path) + ": deadline passed after " +
                std::to_string(progress.done) + " of " + std::to_string(size) + " bytes");
  }
  file->close();
  if (!digest.finishHex(*hex)) return fail("sha256: out of memory");
  return {};
}

void flagsText(uint64_t flags, std::string& out) {
  out.clear();
  for (const fileFlag& f : kFileFlags) {
    if ((flags & f.bit) != 0) out.push_back(f.letter);
  }
}

}  // namespace vk
