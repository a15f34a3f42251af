/*
 * Streams files and symbolic links through a tar writer into a gzip-compressed output file while
 * keeping a running charge against a budget. An entry first passes the budget check, then a check
 * on how far the output file could grow; one that fails either is recorded as dropped, which is
 * not an error. Admitted files are opened before their header is written, and their content then
 * has to fill exactly the size the header declares, so holes, early ends, read errors and
 * deadlines all end in zero padding. The header, copy buffer and read progress are shared by
 * successive entries, so entries are added one at a time, and closing comes last.
 */
#include "output/archive_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/saturate.h"

namespace vk {
namespace {

constexpr size_t kCopyBuf = 256 * 1024;
constexpr size_t kMaxDropped = 100;

// Whether the attribute record suggests holes: fewer blocks allocated than
// the size needs.
bool maybeSparse(const struct stat& st) {
  // st_blocks counts 512-byte units. A size of 1000 needs (1000 + 511) / 512 = 2 of them, so a
  // record with 1 suggests a hole. A wrong guess costs a few seeks, not content.
  return st.st_size > 0 && st.st_blocks < (st.st_size + 511) / 512;
}

// Moves the file's offset to off. Error: "lseek PATH: reason".
Status seekTo(InputFile& file, const std::string& path, int64_t off) {
  int64_t at = 0;
  int e = file.seek(off, SEEK_SET, &at);
  // A seek that succeeds but lands elsewhere would feed the wrong bytes into the entry, so it
  // counts as an I/O error.
  if (e == 0 && at != off) e = EIO;
  if (e != 0) return failSys("lseek", path, e);
  return {};
}

Error emptyName(const std::string& path) {
  return Error("archive " + path + ": no member name is left of the path");
}

// Headers of a member at their largest: the pax header block, its records
// (path, linkpath, owner names and numbers) with padding, and the plain
// header, for names of the given total length.
uint64_t headerBytes(size_t namesLen) { return 4 * 512 + 2 * static_cast<uint64_t>(namesLen); }

// Content with its padding to whole blocks, and the two closing blocks.
uint64_t contentBytes(int64_t size) {
  // A size of 1 gives 512 + 1024 = 1536, and a size of 0 gives just the 1024 closing bytes.
  uint64_t s = size > 0 ? static_cast<uint64_t>(size) : 0;
  return (s + 511) / 512 * 512 + 1024;
}

}  // namespace

archiveWriter::archiveWriter(std::unique_ptr<OutputFile> file, int64_t budget, ownerNames* names,
                             Env* env, const Deadline& deadline)
    : out_(std::move(file)),
      tw_(&out_.gzip()),
      budget_(budget),
      maxReach_(budget < 0 ? -1 : addSat(budget, headerAllowance(budget))),
      env_(env != nullptr ? env : defaultEnv()),
      names_(names),
      deadline_(deadline) {
  // names_ is the pointer used everywhere; ownNames_ is set only here and keeps the private table
  // alive as long as the writer.
  if (names_ == nullptr) {
    ownNames_ = std::make_unique<ownerNames>(env_);
    names_ = ownNames_.get();
  }
}

archiveWriter::~archiveWriter() = default;

// Whether charged + charge stays within the budget, computed without
// overflow: while the budget is not negative, 0 <= charged <= budget.
bool archiveWriter::fits(int64_t charge) const {
  // A negative budget refuses even a charge of 0, while a budget of 0 still admits empty files.
  // With budget 10 and 4 charged, 6 fits and 7 does not.
  if (budget_ < 0 || charge < 0) return false;
  return charge <= budget_ - charged_;
}

int64_t archiveWriter::headerAllowance(int64_t budget) {
  if (budget < 0) return 0;
  // The 1 % share takes over above 100 MiB: a budget of 200 MiB allows 2 MiB of headers.
  return std::max<int64_t>(int64_t{1} << 20, budget / 100);
}

bool archiveWriter::withinReach(uint64_t memberBytes) {
  int64_t r = out_.reach(memberBytes);
  return r <= maxReach_ && r <= reachLimit_;
}

void archiveWriter::drop(const std::string& path) {
  truncated_ = true;
  // The count goes on after the list has stopped at kMaxDropped paths, so the two can differ.
  if (droppedN_ < INT64_MAX) droppedN_++;
  if (dropped_.size() < kMaxDropped) dropped_.push_back(path);
}

Status archiveWriter::add(const fileInfo& info, const manifestEntry& e, addNotes* notes) {
  if (e.Type == kTypeFile) return addFile(info, e, notes);
  if (e.Type == kTypeLink) return addLink(info, e);
  return {};
}

Status archiveWriter::addLink(const fileInfo& info, const manifestEntry& e) {
  // The charge uses the recorded path, not the shortened member name: "//dbl" -> "t" costs 512 + 5
  // + 1 = 518.
  int64_t charge = 512 + static_cast<int64_t>(e.Path.size()) + static_cast<int64_t>(e.Link.size());
  // The budget is asked before the closed and name checks, so an entry that does not fit is a
  // refusal even where it would otherwise be an error.
  if (!fits(charge)) {
    drop(e.Path);
    return {};
  }
  if (closed_) return fail("archive is closed");
  std::string_view name = memberName(e.Path);
  if (name.empty()) return fail(emptyName(e.Path));
  if (!withinReach(headerBytes(name.size() + e.Link.size()) + contentBytes(0))) {
    drop(e.Path);
    return {};
  }
  hdr_.name.assign(name);
  // '2' is tar's type for a symbolic link. Owner fields are cleared below because hdr_ still holds
  // the previous entry's values.
  hdr_.typeflag = '2';
  hdr_.linkname = e.Link;
  hdr_.mode = 0777;
  hdr_.uid = 0;
  hdr_.gid = 0;
  hdr_.uname.clear();
  hdr_.gname.clear();
  hdr_.size = 0;
  hdr_.mtime = roundMtime(info.st.st_mtim.tv_sec, info.st.st_mtim.tv_nsec);
  if (auto s = tw_.writeHeader(hdr_); !s) return s;
  // Charged after the header went out, so a failed write costs the budget nothing.
  charged_ += charge;
  return {};
}

Status archiveWriter::addFile(const fileInfo& info, const manifestEntry& e, addNotes* notes) {
  if (e.Size < 0) return fail(e.Path + ": negative size");
  if (!fits(e.Size)) {
    drop(e.Path);
    return {};
  }
  if (closed_) return fail("archive is closed");
  std::string_view member = memberName(e.Path);
  if (member.empty()) return fail(emptyName(e.Path));
  // Looked up before the reach check because the lengths of both names count towards the header
  // size.
  const std::string& uname = names_->user(e.UID);
  const std::string& gname = names_->group(e.GID);
  if (!withinReach(headerBytes(member.size() + uname.size() + gname.size()) +
                   contentBytes(e.Size))) {
    drop(e.Path);
    return {};
  }

  int dirfd = info.name != nullptr ? info.dirfd : AT_FDCWD;
  const char* name = info.name != nullptr ? info.name : e.Path.c_str();
  // Opened before the header is written, so a failed open leaves the archive as it was. The
  // recorded attributes go along for comparison with what is found.
  auto file = env_->openInputAt(dirfd, name, e.Path, info.st);
  if (!file) return std::unexpected(std::move(file.error()));

  hdr_.name.assign(member);
  hdr_.typeflag = '0';
  hdr_.linkname.clear();
  hdr_.mode = info.st.st_mode & 07777;
  hdr_.uid = e.UID;
  hdr_.gid = e.GID;
  hdr_.uname = uname;
  hdr_.gname = gname;
  // The recorded size, not the current one, is declared; from here on exactly this many content
  // bytes are owed.
  hdr_.size = e.Size;
  hdr_.mtime = roundMtime(info.st.st_mtim.tv_sec, info.st.st_mtim.tv_nsec);
  if (auto s = tw_.writeHeader(hdr_); !s) return s;

  if (e.Size > static_cast<int64_t>(kCopyBuf)) file->adviseSequential();
  if (!buf_) buf_ = std::make_unique<char[]>(kCopyBuf);
  bool shortFile = false;
  // Reset per file, not per range, so the pieces of a sparse file share one deadline state.
  progress_ = readProgress{};
  Status s = copyContent(*file, e.Path, e.Size, maybeSparse(info.st), &shortFile);
  if (s) {
    if (shortFile) s = tw_.padContent();
  } else {
    // Keep the stream whole for the entries that follow; the copy's error
    // is the one reported.
    (void)tw_.padContent();
  }
  file->close();
  if (notes != nullptr) {
    // Flags are only set here, so one left from an earlier call stays until the caller clears it.
    if (progress_.timedOut) notes->timedOut = true;
    if (s && shortFile) notes->shrank = true;
  }
  if (!s) return s;
  charged_ += e.Size;
  return {};
}

Status archiveWriter::copyRange(InputFile& file, const std::string& path, int64_t n,
                                bool* shortFile) {
  Status s = readWithDeadline(file, buf_.get(), kCopyBuf, n > 0 ? static_cast<uint64_t>(n) : 0,
                              deadline_, progress_,
                              [this](const char* p, size_t k) { return tw_.writeContent(p, k); });
  if (!s) return s;
  if (progress_.timedOut) {
    // What the tar writer no longer expects has been written, so this count includes zeros fed for
    // holes.
    int64_t size = hdr_.size;
    return fail("read " + path + ": deadline passed after " +
                std::to_string(size - tw_.remaining()) + " of " + std::to_string(size) +
                " bytes; the rest of the entry is zero bytes");
  }
  if (progress_.ended) *shortFile = true;
  return {};
}

// Holes of a sparse file are found with SEEK_DATA/SEEK_HOLE and fed as zeros
// without reading them. Where the file system cannot tell, the rest is read.
Status archiveWriter::copyContent(InputFile& file, const std::string& path, int64_t size,
                                  bool sparse, bool* shortFile) {
  int64_t off = 0;
  if (sparse) {
    bool moved = false;  // the file's offset may differ from off
    while (off < size) {
      int64_t data = 0;
      if (int e = file.seek(off, SEEK_DATA, &data); e != 0) {
        if (e != ENXIO) break;
        // No data at or after off: a hole up to the end of the file.
        int64_t end = 0;
        if (file.seek(0, SEEK_END, &end) != 0) {
          moved = true;
          break;
        }
        int64_t holeEnd = std::min<int64_t>(end, size);
        if (holeEnd > off) {
          if (auto s = tw_.writeZeroContent(holeEnd - off); !s) return s;
          off = holeEnd;
        }
        if (off < size) *shortFile = true;
        return {};
      }
      moved = true;
      // A hole lies in front of the data. It is cut at size because the file may have grown, and
      // the loop then asks again from the new offset.
      if (data > off) {
        int64_t z = std::min<int64_t>(data, size) - off;
        if (auto s = tw_.writeZeroContent(z); !s) return s;
        off += z;
        continue;
      }
      int64_t hole = 0;
      // Without a hole position beyond off the loop could not advance, so the rest is read
      // plainly.
      if (file.seek(off, SEEK_HOLE, &hole) != 0 || hole <= off) break;
      // Both hole queries move the file's offset, so it is put back before reading.
      if (auto s = seekTo(file, path, off); !s) return s;
      int64_t end = std::min<int64_t>(hole, size);
      if (auto s = copyRange(file, path, end - off, shortFile); !s || *shortFile) return s;
      off = end;
    }
    if (off >= size) return {};
    if (moved) {
      if (auto s = seekTo(file, path, off); !s) return s;
    }
  }
  return copyRange(file, path, size - off, shortFile);
}

Result<finishedFile> archiveWriter::close() {
  if (closed_) return fail("archive is closed");
  // Set before the first step that can fail, so a failed close cannot be repeated.
  closed_ = true;
  if (auto s = tw_.close(); !s) return std::unexpected(std::move(s.error()));
  return out_.finish();
}

Result<std::unique_ptr<archiveWriter>> newArchiveWriter(const std::string& path, int64_t budget,
                                                        ownerNames* names, Env* env,
                                                        const Deadline& deadline) {
  if (env == nullptr) env = defaultEnv();
  auto file = env->createOutput(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<archiveWriter>(std::move(*file), budget, names, env, deadline);
}

}  // namespace vk
