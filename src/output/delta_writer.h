// The budgeted archive writer: tar -> gzip -> hashed sink -> file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "output/gzip_writer.h"
#include "output/hash_sink.h"
#include "output/owner_names.h"
#include "output/tar_writer.h"
#include "scan/entry.h"

namespace vk {

class deltaWriter {
 public:
  // Takes ownership of a freshly created output file. env opens the files
  // that are archived; names looks up owner names (may be shared).
  deltaWriter(std::unique_ptr<OutputFile> file, int64_t budget, Env* env, ownerNames* names);
  ~deltaWriter();

  // Writes, refuses (budget) or ignores one entry. "f" and "l" only. An
  // error means the entry was not written completely; a refusal is no error.
  // A file that shrank since the walk is padded with zeros; *shrank (when
  // given) is then set.
  Status add(const fileInfo& info, const manifestEntry& e, bool* shrank = nullptr);

  // Finishes tar, gzip, fsync, close; digest and size.
  Result<outputFile> close();

  bool truncated() const { return truncated_; }
  const std::vector<std::string>& dropped() const { return dropped_; }
  int64_t droppedN() const { return droppedN_; }
  int64_t written() const { return written_; }

 private:
  void drop(const std::string& path);
  bool fits(int64_t charge) const;
  Status addLink(const fileInfo& info, const manifestEntry& e);
  Status addFile(const fileInfo& info, const manifestEntry& e, bool* shrank);
  // Streams size bytes of fd into the current entry. Sets *shortFile when
  // the file ended early (the rest is then still owed as zeros).
  Status copyContent(int fd, const std::string& path, int64_t size, bool sparse, bool* shortFile);
  Status copyRange(int fd, const std::string& path, int64_t n, bool* shortFile);

  std::unique_ptr<OutputFile> file_;
  countingHashWriter chw_;
  gzipWriter gz_;
  tarWriter tw_;
  int64_t budget_;
  int64_t written_ = 0;
  bool truncated_ = false;
  bool closed_ = false;
  std::vector<std::string> dropped_;
  int64_t droppedN_ = 0;
  Env* env_;
  ownerNames* names_;
  std::unique_ptr<ownerNames> ownNames_;  // when no shared one was given
  std::unique_ptr<char[]> buf_;  // content copy buffer, allocated at the first file
  tarHeader hdr_;                // reused header
};

Result<std::unique_ptr<deltaWriter>> newDeltaWriter(const std::string& path, int64_t budget,
                                                    ownerNames* names,
                                                    Env* env = defaultEnv());

}  // namespace vk
