#include "output/tar_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace vk {

namespace {

constexpr size_t kBlock = 512;
constexpr int64_t kMax8 = 07777777;       // largest value of an 8-byte numeric field
constexpr int64_t kMax12 = 077777777777;  // largest value of a 12-byte numeric field

// Field offsets and widths of a ustar header block.
constexpr size_t kName = 0, kNameW = 100;
constexpr size_t kMode = 100, kUid = 108, kGid = 116, kNum8W = 8;
constexpr size_t kSize = 124, kMtime = 136, kNum12W = 12;
constexpr size_t kChksum = 148;
constexpr size_t kType = 156;
constexpr size_t kLink = 157, kLinkW = 100;
constexpr size_t kMagic = 257, kVersion = 263;
constexpr size_t kUname = 265, kGname = 297, kOwnerW = 32;
constexpr size_t kDevMajor = 329, kDevMinor = 337;
constexpr size_t kPrefix = 345, kPrefixW = 155;

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool fitsNum(int64_t v, int64_t max) { return v >= 0 && v <= max; }

// Octal digits zero-padded to width-1, then a NUL. v must fit.
void putOctal(unsigned char* f, size_t width, int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 8);
  size_t n = static_cast<size_t>(r.ptr - tmp);
  size_t digits = width - 1;
  std::memset(f, '0', digits - n);
  std::memcpy(f + digits - n, tmp, n);
  f[digits] = 0;
}

// s must be at most width bytes; the rest of the field is already zero.
void putString(unsigned char* f, std::string_view s) {
  if (!s.empty()) std::memcpy(f, s.data(), s.size());
}

// Non-ASCII bytes removed, cut to width.
std::string_view strip(std::string_view s, size_t width, std::string& scratch) {
  if (isAscii(s)) return s.substr(0, std::min(s.size(), width));
  scratch.clear();
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80 && scratch.size() < width) scratch.push_back(c);
  }
  return scratch;
}

// Whether name has a ".." component or begins with "/".
bool unsafeName(std::string_view name) {
  if (name.starts_with('/')) return true;
  for (size_t i = name.find(".."); i != std::string_view::npos; i = name.find("..", i + 1)) {
    if ((i == 0 || name[i - 1] == '/') && (i + 2 == name.size() || name[i + 2] == '/')) {
      return true;
    }
  }
  return false;
}

// A name for a plain header field: non-ASCII bytes removed and cut to
// width like strip, then held to the member-name rule again, since
// dropping bytes or cutting can make "..é" into "..": an extractor that
// reads only the plain header stays below its target. Never empty: "_"
// stands for a name of which nothing is left.
std::string_view safeName(std::string_view s, size_t width, std::string& scratch) {
  std::string_view p = memberName(strip(s, width, scratch));
  if (p.empty()) p = "_";
  return p;
}

// Where a long ASCII name splits into prefix and name fields: the index of
// the last "/" among the first 156 bytes, when it leaves a prefix of 1..155
// bytes and a rest of 1..100 bytes.
bool splitName(std::string_view name, size_t* cut) {
  size_t lim = std::min(name.size(), kPrefixW + 1);
  size_t i = name.substr(0, lim).rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  size_t rest = name.size() - i - 1;
  if (rest == 0 || rest > kNameW) return false;
  *cut = i;
  return true;
}

// Appends one pax record "LEN key=value\n"; LEN counts the whole record,
// its own digits included.
void appendRecord(std::string& out, std::string_view key, std::string_view value) {
  uint64_t base = key.size() + value.size() + 3;  // blank, "=", line feed
  uint64_t n = base + decimalDigits(base);
  while (base + decimalDigits(n) != n) n = base + decimalDigits(n);
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, n);
  out.append(tmp, r.ptr);
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  out.append(value);
  out.push_back('\n');
}

void appendRecord(std::string& out, std::string_view key, int64_t value) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, value);
  appendRecord(out, key, std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
}

// Name of the extended header: directory part, "PaxHeaders.0", last element.
std::string paxName(std::string_view name) {
  std::string out;
  size_t i = name.rfind('/');
  std::string_view dir, file = name;
  if (i != std::string_view::npos) {
    dir = name.substr(0, i);
    file = name.substr(i + 1);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) out = "/";
  }
  if (!dir.empty()) {
    out.append(dir);
    out.push_back('/');
  }
  out.append("PaxHeaders.0");
  if (!file.empty()) {
    out.push_back('/');
    out.append(file);
  }
  return out;
}

void finishBlock(unsigned char* b) {
  std::memcpy(b + kMagic, "ustar", 6);  // with its NUL
  std::memcpy(b + kVersion, "00", 2);
  putOctal(b + kDevMajor, kNum8W, 0);
  putOctal(b + kDevMinor, kNum8W, 0);
  std::memset(b + kChksum, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; i++) sum += b[i];
  putOctal(b + kChksum, 7, sum);  // six digits and a NUL
  b[kChksum + 7] = ' ';
}

}  // namespace

tarWriter::tarWriter(gzipWriter* gz) : gz_(gz) {}

Status tarWriter::fail(Error e) {
  if (!err_) err_ = std::move(e);
  return std::unexpected(*err_);
}

Status tarWriter::put(const void* data, size_t n) {
  if (auto s = gz_->write(data, n); !s) return fail(std::move(s.error()));
  return {};
}

Status tarWriter::finishEntry() {
  uint64_t zeros = static_cast<uint64_t>(remaining_) + static_cast<uint64_t>(pad_);
  remaining_ = 0;
  pad_ = 0;
  if (zeros == 0) return {};
  if (auto s = gz_->writeZeros(zeros); !s) return fail(std::move(s.error()));
  return {};
}

Status tarWriter::writeHeader(const tarHeader& h) {
  if (err_) return std::unexpected(*err_);
  if (closed_) return std::unexpected(Error("tar: header after close"));
  if (h.size < 0) return std::unexpected(Error("tar: negative size"));
  if (auto s = finishEntry(); !s) return s;

  // A name an extractor must not take as it is (a ".." component, a leading
  // "/") goes into a "path" record; the plain header gets its safe form.
  bool nameAscii = isAscii(h.name) && !unsafeName(h.name);
  bool nameFits = nameAscii && h.name.size() <= kNameW;  // in the name field alone
  bool linkFits = h.linkname.size() <= kLinkW && isAscii(h.linkname);
  bool unameFits = h.uname.size() <= kOwnerW && isAscii(h.uname);
  bool gnameFits = h.gname.size() <= kOwnerW && isAscii(h.gname);
  bool uidFits = fitsNum(h.uid, kMax8);
  bool gidFits = fitsNum(h.gid, kMax8);
  bool sizeFits = fitsNum(h.size, kMax12);
  bool mtimeFits = fitsNum(h.mtime, kMax12);

  // A long ASCII name may go into prefix and name fields, but only in a
  // header that needs no extended header for anything else; with one, the
  // header takes the plain form and the full name goes into a "path" record.
  bool othersFit =
      linkFits && unameFits && gnameFits && uidFits && gidFits && sizeFits && mtimeFits;
  size_t cut = 0;
  bool split = othersFit && !nameFits && nameAscii && splitName(h.name, &cut);

  if (!(othersFit && (nameFits || split))) {
    // Records in key order.
    pax_.clear();
    if (!gidFits) appendRecord(pax_, "gid", h.gid);
    if (!gnameFits) appendRecord(pax_, "gname", h.gname);
    if (!linkFits) appendRecord(pax_, "linkpath", h.linkname);
    if (!mtimeFits) appendRecord(pax_, "mtime", h.mtime);
    if (!nameFits) appendRecord(pax_, "path", h.name);
    if (!sizeFits) appendRecord(pax_, "size", h.size);
    if (!uidFits) appendRecord(pax_, "uid", h.uid);
    if (!unameFits) appendRecord(pax_, "uname", h.uname);

    std::memset(block_, 0, kBlock);
    putString(block_ + kName, safeName(paxName(h.name), kNameW, scratch_));
    putOctal(block_ + kMode, kNum8W, 0);
    putOctal(block_ + kUid, kNum8W, 0);
    putOctal(block_ + kGid, kNum8W, 0);
    putOctal(block_ + kSize, kNum12W, static_cast<int64_t>(pax_.size()));
    putOctal(block_ + kMtime, kNum12W, 0);
    block_[kType] = 'x';
    finishBlock(block_);
    if (auto s = put(block_, kBlock); !s) return s;
    if (auto s = put(pax_.data(), pax_.size()); !s) return s;
    size_t padding = (kBlock - pax_.size() % kBlock) % kBlock;
    if (padding > 0) {
      if (auto s = gz_->writeZeros(padding); !s) return fail(std::move(s.error()));
    }
  }

  std::memset(block_, 0, kBlock);
  if (split) {
    putString(block_ + kPrefix, std::string_view(h.name).substr(0, cut));
    putString(block_ + kName, std::string_view(h.name).substr(cut + 1));
  } else {
    putString(block_ + kName, safeName(h.name, kNameW, scratch_));
  }
  putOctal(block_ + kMode, kNum8W, h.mode & 07777);
  putOctal(block_ + kUid, kNum8W, uidFits ? h.uid : 0);
  putOctal(block_ + kGid, kNum8W, gidFits ? h.gid : 0);
  putOctal(block_ + kSize, kNum12W, sizeFits ? h.size : 0);
  putOctal(block_ + kMtime, kNum12W, mtimeFits ? h.mtime : 0);
  block_[kType] = static_cast<unsigned char>(h.typeflag);
  putString(block_ + kLink, strip(h.linkname, kLinkW, scratch_));
  putString(block_ + kUname, strip(h.uname, kOwnerW, scratch_));
  putString(block_ + kGname, strip(h.gname, kOwnerW, scratch_));
  finishBlock(block_);
  if (auto s = put(block_, kBlock); !s) return s;

  remaining_ = h.size;
  pad_ = static_cast<int64_t>((kBlock - static_cast<uint64_t>(h.size) % kBlock) % kBlock);
  return {};
}

Status tarWriter::writeContent(const void* data, size_t n) {
  if (err_) return std::unexpected(*err_);
  bool tooLong = static_cast<uint64_t>(n) > static_cast<uint64_t>(remaining_);
  if (tooLong) n = static_cast<size_t>(remaining_);
  if (n > 0) {
    if (auto s = put(data, n); !s) return s;
    remaining_ -= static_cast<int64_t>(n);
  }
  if (tooLong) return std::unexpected(Error("tar: content longer than the entry's size"));
  return {};
}

Status tarWriter::writeZeroContent(int64_t n) {
  if (err_) return std::unexpected(*err_);
  if (n < 0 || n > remaining_) {
    return std::unexpected(Error("tar: content longer than the entry's size"));
  }
  if (n == 0) return {};
  if (auto s = gz_->writeZeros(static_cast<uint64_t>(n)); !s) return fail(std::move(s.error()));
  remaining_ -= n;
  return {};
}

Status tarWriter::padContent() { return writeZeroContent(remaining_); }

Status tarWriter::close() {
  if (err_) return std::unexpected(*err_);
  if (closed_) return {};
  if (auto s = finishEntry(); !s) return s;
  if (auto s = gz_->writeZeros(2 * kBlock); !s) return fail(std::move(s.error()));
  closed_ = true;
  return {};
}

}  // namespace vk
