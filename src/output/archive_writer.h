// The budgeted archive writer: tar -> compressed output file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/io.h"
#include "output/compressed_output.h"
#include "output/owner_names.h"
#include "output/tar_writer.h"
#include "scan/entry.h"

namespace vk {

// What add noticed about an entry besides its result.
struct addNotes {
  // The file ended before its recorded size; the rest of its content is
  // zero bytes. The entry was written and charged.
  bool shrank = false;
  // The deadline passed while the file was copied: the entry was completed
  // with zero bytes, is not charged, and add returned an error.
  bool timedOut = false;
};

class archiveWriter {
 public:
  // Takes ownership of a freshly created output file. names looks up owner
  // names (may be shared; null: the writer reads its own); env opens the
  // files that are archived. Copying a file longer than one read stops once
  // deadline has passed. The arguments stand in newArchiveWriter's order.
  archiveWriter(std::unique_ptr<OutputFile> file, int64_t budget, ownerNames* names, Env* env,
                const Deadline& deadline = Deadline());
  ~archiveWriter();

  // Writes, refuses (budget) or ignores one entry: files and links
  // (kTypeFile, kTypeLink) only. An error means the entry was not written
  // completely; a refusal is no error. A file that shrank since the walk is
  // padded with zeros. notes (when given) is filled in; the caller clears it.
  Status add(const fileInfo& info, const manifestEntry& e, addNotes* notes = nullptr);

  // Writes the tar end, then finishes the file (compressedOutput::finish:
  // gzip, fsync, close); digest and size.
  Result<finishedFile> close();

  bool truncated() const { return truncated_; }
  const std::vector<std::string>& dropped() const { return dropped_; }
  int64_t droppedN() const { return droppedN_; }
  // The running charge: what the entries written so far cost the budget.
  int64_t charged() const { return charged_; }

  // The allowance for headers: the file may reach the budget plus this
  // (the larger of 1 MiB and 1 % of the budget; none for a negative one).
  static int64_t headerAllowance(int64_t budget);
  // A further bound on the bytes the file may reach, set by a caller that
  // shares its space with another output; none by default.
  void setReachLimit(int64_t limit) { reachLimit_ = limit; }
  // An upper bound of the file's size if nextIn more bytes are written
  // before it is closed.
  int64_t reach(uint64_t nextIn) { return out_.reach(nextIn); }

 private:
  void drop(const std::string& path);
  bool fits(int64_t charge) const;
  // Whether a member of memberBytes (headers and content, uncompressed)
  // keeps the file within budget plus allowance and the reach limit.
  bool withinReach(uint64_t memberBytes);
  Status addLink(const fileInfo& info, const manifestEntry& e);
  Status addFile(const fileInfo& info, const manifestEntry& e, addNotes* notes);
  // Streams size bytes of file into the current entry. Sets *shortFile when
  // the file ended early (the rest is then still owed as zeros).
  Status copyContent(InputFile& file, const std::string& path, int64_t size, bool sparse,
                     bool* shortFile);
  // The next n bytes of file, within the deadline.
  Status copyRange(InputFile& file, const std::string& path, int64_t n, bool* shortFile);

  compressedOutput out_;
  tarWriter tw_;
  int64_t budget_;
  int64_t charged_ = 0;
  int64_t maxReach_;  // budget plus the header allowance
  int64_t reachLimit_ = INT64_MAX;
  bool truncated_ = false;
  bool closed_ = false;
  std::vector<std::string> dropped_;
  int64_t droppedN_ = 0;
  Env* env_;
  ownerNames* names_;
  Deadline deadline_;
  readProgress progress_;                 // the reads of the file being copied
  std::unique_ptr<ownerNames> ownNames_;  // when no shared one was given
  std::unique_ptr<char[]> buf_;           // content copy buffer, allocated at the first file
  tarHeader hdr_;                         // reused header
};

Result<std::unique_ptr<archiveWriter>> newArchiveWriter(const std::string& path, int64_t budget,
                                                        ownerNames* names, Env* env = defaultEnv(),
                                                        const Deadline& deadline = Deadline());

}  // namespace vk
