#include "report/archive_side.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include "base/text.h"
#include "report/compare.h"
#include "report/sha256.h"
#include "scan/member_time.h"

namespace vk {

namespace {

constexpr size_t kBlock = 256 * 1024;

}  // namespace

Result<finishedFile> digestFile(Env* env, const std::string& path) {
  auto fd = env->openRead(path);
  if (!fd) return fail(fd.error());
  auto d = digestToEnd(env, *fd, path);
  env->closeFd(*fd);
  return d;
}

struct archiveSide::Impl {
  Env* env = nullptr;
  std::string path;
  int fd = -1;
  size_t bound = 0;
  struct archive* ar = nullptr;
  std::unique_ptr<char[]> buf;
  std::string readError;  // the Env's error, which libarchive only sees as -1

  // The member read but not yet paired.
  bool have = false;
  bool eof = false;
  bool broken = false;
  std::string name;
  bool regular = false;
  int64_t size = -1;
  bool mtimeSet = false;
  int64_t mtime = 0;

  bool haveLast = false;
  std::string last;  // the raw path of the last record asked for

  ~Impl() {
    if (ar != nullptr) archive_read_free(ar);
    if (fd >= 0) env->closeFd(fd);
  }

  static la_ssize_t readCb(struct archive* a, void* client, const void** out) {
    auto* im = static_cast<Impl*>(client);
    auto n = im->env->read(im->fd, im->buf.get(), kBlock, im->path);
    if (!n) {
      im->readError = n.error().message();
      archive_set_error(a, EIO, "%s", im->readError.c_str());
      return -1;
    }
    *out = im->buf.get();
    return static_cast<la_ssize_t>(*n);
  }

  std::string archiveError() const {
    if (!readError.empty()) return readError;
    const char* s = ar != nullptr ? archive_error_string(ar) : nullptr;
    return "read " + path + ": " + (s != nullptr ? std::string(s) : std::string("unknown error"));
  }

  // Reads the next header into the fields; false at the end or on failure
  // (broken then).
  bool next(std::string* problem) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(ar, &e);
    if (r == ARCHIVE_EOF) {
      eof = true;
      return false;
    }
    // A warning is libarchive's note that a name is not in the locale's
    // character set; the name stays the stored bytes.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      broken = true;
      *problem = archiveError();
      return false;
    }
    const char* p = archive_entry_pathname(e);
    name.assign(p != nullptr ? p : "");
    regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
    size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    mtimeSet = archive_entry_mtime_is_set(e) != 0;
    mtime = mtimeSet ? static_cast<int64_t>(archive_entry_mtime(e)) : 0;
    have = true;
    return true;
  }

  // Reads the current member's content (size bytes) into out.
  bool readContent(std::string* out, std::string* problem) {
    out->clear();
    out->reserve(static_cast<size_t>(size));
    char chunk[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(ar, chunk, sizeof chunk);
      if (n < 0) {
        broken = true;
        *problem = archiveError();
        return false;
      }
      if (n == 0) break;
      if (out->size() + static_cast<size_t>(n) > static_cast<size_t>(size)) break;
      out->append(chunk, static_cast<size_t>(n));
    }
    if (out->size() != static_cast<size_t>(size)) {
      broken = true;
      *problem = "read " + path + ": member " + quote(name) + " is cut short";
      return false;
    }
    return true;
  }
};

archiveSide::archiveSide() : impl_(std::make_unique<Impl>()) {}
archiveSide::~archiveSide() = default;

Result<std::unique_ptr<archiveSide>> archiveSide::open(Env* env, const std::string& path,
                                                       size_t bound) {
  std::unique_ptr<archiveSide> side(new archiveSide());
  Impl& im = *side->impl_;
  im.env = env;
  im.path = path;
  im.bound = bound;
  auto fd = env->openRead(path);
  if (!fd) return fail(fd.error());
  im.fd = *fd;
  im.buf = std::make_unique_for_overwrite<char[]>(kBlock);
  im.ar = archive_read_new();
  if (im.ar == nullptr) return fail("read " + path + ": out of memory");
  archive_read_support_filter_gzip(im.ar);
  archive_read_support_format_tar(im.ar);
  if (archive_read_open(im.ar, &im, nullptr, &Impl::readCb, nullptr) != ARCHIVE_OK) {
    return fail(im.archiveError());
  }
  return side;
}

memberState archiveSide::find(std::string_view raw, const manifestEntry& rec) {
  Impl& im = *impl_;
  content_.clear();
  if (im.broken) return memberState::unreadable;
  if (im.haveLast && walkOrder(raw, im.last) <= 0) {
    problem_ = "the paths do not come in the archive's order";
    return memberState::unordered;
  }
  im.last.assign(raw);
  im.haveLast = true;
  const std::string_view want = memberName(raw);
  if (want.empty()) return memberState::absent;
  for (;;) {
    if (!im.have) {
      if (im.eof) return memberState::absent;
      if (!im.next(&problem_)) return im.broken ? memberState::unreadable : memberState::absent;
    }
    const int c = walkOrder(im.name, want);
    if (c > 0) return memberState::absent;
    im.have = false;
    if (c == 0) break;
  }
  if (!im.regular) {
    problem_ = "it is not a regular file";
    return memberState::mismatch;
  }
  if (im.size != rec.Size) {
    problem_ =
        "it holds " + std::to_string(im.size) + " bytes, the record " + std::to_string(rec.Size);
    return memberState::mismatch;
  }
  if (!im.mtimeSet || !memberTimeMatches(im.mtime, rec.Mtim)) {
    problem_ = "its modification time is not the record's";
    return memberState::mismatch;
  }
  if (im.size < 0 || static_cast<uint64_t>(im.size) > im.bound) return memberState::tooLarge;
  if (!im.readContent(&content_, &problem_)) {
    content_.clear();
    return memberState::unreadable;
  }
  if (!rec.Hash.empty() && sha256Hex(content_) != rec.Hash) {
    content_.clear();
    problem_ = "its content's SHA-256 is not the record's";
    return memberState::mismatch;
  }
  return memberState::found;
}

}  // namespace vk
