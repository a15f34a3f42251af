#include "report/archive_side.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>

#include "base/text.h"
#include "report/compare.h"
#include "report/sha256.h"
#include "scan/member_time.h"

namespace vk {

namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr size_t kTarBlock = 512;
// The longest extended header whose records are read for a name; a longer
// one leaves its entry without a name (never paired).
constexpr size_t kMaxExtended = 1 << 20;

// The value of a numeric header field: octal digits (leading blanks, ended
// by a NUL or a blank), or big-endian base-256 when the first byte has its
// top bit set; -1 when it is neither or does not fit.
int64_t headerNumber(const unsigned char* f, size_t w) {
  uint64_t v = 0;
  if ((f[0] & 0x80) != 0) {
    if ((f[0] & 0x40) != 0) return -1;  // negative
    v = f[0] & 0x3F;
    for (size_t i = 1; i < w; i++) {
      if (v > (UINT64_MAX >> 9)) return -1;
      v = v << 8 | f[i];
    }
  } else {
    size_t i = 0;
    while (i < w && f[i] == ' ') i++;
    for (; i < w && f[i] >= '0' && f[i] <= '7'; i++) {
      if (v > (UINT64_MAX >> 4)) return -1;
      v = v << 3 | static_cast<uint64_t>(f[i] - '0');
    }
  }
  return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
}

std::string_view field(const unsigned char* b, size_t off, size_t w) {
  const auto* p = reinterpret_cast<const char*>(b + off);
  return std::string_view(p, strnlen(p, w));
}

// The entries' names exactly as the tar stream holds them: the "path"
// record of a pax extended header, a GNU long name, or the header's prefix
// and name fields. libarchive gives names converted to the locale's
// character set, which in the C locale drops some characters (U+E0000 to
// U+E007F) and so can make two names one. The uncompressed stream passes
// through feed() in order; each name is kept under the offset of its
// entry's first header block (an extended header's, when there is one),
// where libarchive's header position points.
class rawNames {
 public:
  void feed(const char* p, size_t n) {
    while (n > 0) {
      const size_t k = std::min(n, kTarBlock - fill_);
      std::memcpy(block_ + fill_, p, k);
      fill_ += k;
      p += k;
      n -= k;
      if (fill_ == kTarBlock) {
        fill_ = 0;
        onBlock();
        pos_ += kTarBlock;
      }
    }
  }

  // The name of the entry whose first header block is at offset; false
  // when none is known. Names before it are dropped.
  bool take(int64_t offset, std::string* name) {
    while (!names_.empty() && names_.front().first < static_cast<uint64_t>(offset)) {
      names_.pop_front();
    }
    if (names_.empty() || names_.front().first != static_cast<uint64_t>(offset)) return false;
    *name = std::move(names_.front().second);
    names_.pop_front();
    return true;
  }

 private:
  void onBlock() {
    if (blocksLeft_ > 0) {
      blocksLeft_--;
      if (collect_) {
        const auto k = static_cast<size_t>(std::min<uint64_t>(dataLeft_, kTarBlock));
        ext_.append(reinterpret_cast<const char*>(block_), k);
        dataLeft_ -= k;
        if (blocksLeft_ == 0) endExtended();
      }
      return;
    }
    if (std::all_of(block_, block_ + kTarBlock, [](unsigned char c) { return c == 0; })) return;
    if (!open_) {
      open_ = true;
      start_ = pos_;
    }
    const unsigned char type = block_[156];
    int64_t size = headerNumber(block_ + 124, 12);
    const bool extended = type == 'x' || type == 'X' || type == 'g' || type == 'L' || type == 'K';
    if (!extended && paxSize_ >= 0) size = paxSize_;
    if (size < 0) size = 0;
    const auto blocks = (static_cast<uint64_t>(size) + kTarBlock - 1) / kTarBlock;
    if (extended) {
      blocksLeft_ = blocks;
      collect_ = (type == 'x' || type == 'X' || type == 'L') &&
                 static_cast<uint64_t>(size) <= kMaxExtended;
      extType_ = type;
      ext_.clear();
      dataLeft_ = static_cast<uint64_t>(size);
      if (collect_ && blocksLeft_ == 0) endExtended();
      if (!collect_ && (type == 'x' || type == 'X' || type == 'L')) nameLost_ = true;
      return;
    }
    std::string name;
    if (havePax_) {
      name = std::move(paxPath_);
    } else if (haveLong_) {
      name = std::move(longName_);
    } else {
      const std::string_view prefix = field(block_, 345, 155);
      if (field(block_, 257, 6) == "ustar" && !prefix.empty()) {
        name.assign(prefix).push_back('/');
      }
      name.append(field(block_, 0, 100));
    }
    if (!nameLost_) names_.emplace_back(start_, std::move(name));
    // Links, devices and FIFOs have no data, whatever their size says (as
    // libarchive reads them).
    const bool noData = type == '2' || type == '3' || type == '4' || type == '6';
    blocksLeft_ = noData ? 0 : blocks;
    collect_ = false;
    open_ = false;
    havePax_ = haveLong_ = nameLost_ = false;
    paxPath_.clear();
    longName_.clear();
    paxSize_ = -1;
  }

  // The records of a pax extended header ("LEN KEY=VALUE\n"), or a GNU
  // long name (up to its NUL).
  void endExtended() {
    collect_ = false;
    if (extType_ == 'L') {
      longName_.assign(ext_.data(), strnlen(ext_.data(), ext_.size()));
      haveLong_ = true;
      return;
    }
    std::string_view r(ext_);
    while (!r.empty()) {
      size_t len = 0, i = 0;
      while (i < r.size() && r[i] >= '0' && r[i] <= '9' && len < kMaxExtended) {
        len = len * 10 + static_cast<size_t>(r[i] - '0');
        i++;
      }
      if (i == 0 || i >= r.size() || r[i] != ' ' || len <= i + 1 || len > r.size() ||
          r[len - 1] != '\n') {
        return;
      }
      const std::string_view rec = r.substr(i + 1, len - i - 2);
      r.remove_prefix(len);
      const size_t eq = rec.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
      if (key == "path") {
        paxPath_.assign(value);
        havePax_ = true;
      } else if (key == "size") {
        int64_t v = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        paxSize_ = ec == std::errc() && end == value.data() + value.size() && v >= 0 ? v : -1;
      }
    }
  }

  unsigned char block_[kTarBlock];
  size_t fill_ = 0;
  uint64_t pos_ = 0;         // offset of the block in block_
  uint64_t blocksLeft_ = 0;  // data blocks of the current header still to come
  uint64_t dataLeft_ = 0;    // of an extended header's data, the bytes still to collect
  bool collect_ = false;
  unsigned char extType_ = 0;
  std::string ext_;
  bool open_ = false;  // an entry's extended headers have begun
  uint64_t start_ = 0;
  bool havePax_ = false, haveLong_ = false, nameLost_ = false;
  std::string paxPath_, longName_;
  int64_t paxSize_ = -1;
  std::deque<std::pair<uint64_t, std::string>> names_;
};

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
  struct archive* ar = nullptr;   // the tar reader, over the stream `raw` uncompresses
  struct archive* raw = nullptr;  // the file's bytes uncompressed, as one stream
  rawNames names;                 // the entries' names as the stream holds them
  std::unique_ptr<char[]> buf;
  std::string readError;  // the Env's error, which libarchive only sees as -1

  // The member read but not yet paired.
  bool have = false;
  bool eof = false;
  bool broken = false;
  std::string name;
  bool nameKnown = false;
  bool regular = false;
  int64_t size = -1;
  bool mtimeSet = false;
  int64_t mtime = 0;

  bool haveLast = false;
  std::string last;  // the raw path of the last record asked for

  ~Impl() {
    if (ar != nullptr) archive_read_free(ar);
    if (raw != nullptr) archive_read_free(raw);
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

  // The tar reader's input: the uncompressed stream, whose bytes the
  // names see on their way.
  static la_ssize_t tarCb(struct archive* a, void* client, const void** out) {
    auto* im = static_cast<Impl*>(client);
    const void* p = nullptr;
    size_t n = 0;
    int64_t offset = 0;
    const int r = archive_read_data_block(im->raw, &p, &n, &offset);
    if (r == ARCHIVE_EOF) return 0;
    if (r != ARCHIVE_OK) {
      const char* s = archive_error_string(im->raw);
      archive_set_error(a, archive_errno(im->raw), "%s", s != nullptr ? s : "unknown error");
      return -1;
    }
    im->names.feed(static_cast<const char*>(p), n);
    *out = p;
    return static_cast<la_ssize_t>(n);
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
    if (!names.take(archive_read_header_position(ar), &name)) {
      // A name the stream's headers do not give plainly is never paired.
      nameKnown = false;
      name.clear();
    } else {
      nameKnown = true;
    }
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
  im.raw = archive_read_new();
  im.ar = archive_read_new();
  if (im.raw == nullptr || im.ar == nullptr) return fail("read " + path + ": out of memory");
  archive_read_support_filter_gzip(im.raw);
  archive_read_support_format_raw(im.raw);
  struct archive_entry* whole = nullptr;
  if (archive_read_open(im.raw, &im, nullptr, &Impl::readCb, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(im.raw, &whole) != ARCHIVE_OK) {
    if (!im.readError.empty()) return fail(im.readError);
    const char* s = archive_error_string(im.raw);
    return fail("read " + path + ": " + (s != nullptr ? std::string(s) : "unknown error"));
  }
  archive_read_support_format_tar(im.ar);
  if (archive_read_open(im.ar, &im, nullptr, &Impl::tarCb, nullptr) != ARCHIVE_OK) {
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
    if (!im.nameKnown) {
      im.have = false;
      continue;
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
