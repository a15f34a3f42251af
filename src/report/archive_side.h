// One side of the content diffs: a tar.gz the tool wrote (the begin byte
// archive or the end delta), read with libarchive in member order beside
// the manifest of the same run, one member at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "report/summary_lines.h"
#include "scan/entry.h"

namespace vk {

// The SHA-256 (lower-case hex) and size of a whole file, read through env.
Result<finishedFile> digestFile(Env* env, const std::string& path);

// What a lookup found for one manifest record.
enum class memberState {
  found,       // the member of the record, checked against it; content() holds it
  absent,      // no member for the record (dropped for the budget or unreadable)
  tooLarge,    // the member is larger than the bound; its content was not read
  mismatch,    // a member of the record's name that is not what the record describes
  unreadable,  // the archive cannot be read from here on (problem() says why)
  unordered,   // records asked for out of walk order: the pairing cannot hold
};

class archiveSide {
 public:
  ~archiveSide();
  archiveSide(const archiveSide&) = delete;
  archiveSide& operator=(const archiveSide&) = delete;

  // Opens path for reading; content larger than `bound` bytes is never
  // read into memory.
  static Result<std::unique_ptr<archiveSide>> open(Env* env, const std::string& path, size_t bound);

  // The member of a regular-file record, paired by position: the members
  // come in walk order, so members before the record's member name are
  // passed over and a member after it means the record has none. The name
  // is compared byte for byte with memberName of the record's raw path.
  // A found member is checked against the record: regular file, size,
  // modification time (whole seconds, as the writer rounds) and, when the
  // record has "h", the SHA-256 of its content; a failed check is
  // `mismatch` with problem() naming the field. Records must come in walk
  // order.
  memberState find(std::string_view raw, const manifestEntry& rec);

  // The content of the member last found (valid until the next find).
  const std::string& content() const { return content_; }
  // The reason of the last mismatch or of the archive's failure.
  const std::string& problem() const { return problem_; }

 private:
  archiveSide();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string content_;
  std::string problem_;
};

}  // namespace vk
