// The lists of changes: a line per change in text or JSON, or the paths
// alone for scripts, each with its diff under it (text) or in it (JSON).
// A record marked folded gets no line; the text list ends with one line
// that counts them, "# folded N directories ...".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "report/format.h"
#include "report/report_writer.h"

namespace vk {

class listWriter : public reportWriter {
 public:
  struct settings {
    lineForm form;
    bool color = false;   // kind letters, reasons and diffs in colour (text only)
    bool header = false;  // the header of counts before the lines
    // Bytes held back while the first pass runs; with more, the lines come
    // from a second pass, written as they come.
    size_t spoolLimit = size_t{8} << 20;
    // With rules: a line of the verdicts under the header. The lines come
    // in groups: the violations, the security-relevant changes, the rest.
    bool verdicts = false;
  };
  listWriter(const settings& s, reportOutput out);

  Status take(const reportChange& c) override;
  void clear() override;
  bool held(bool) const override { return !overflowed_; }
  bool foldsHeld(const dirFolds* folds) override;
  bool everyPath() const override { return s_.form.nameOnly || s_.form.nul; }
  void stopped(const runStop& s) override;
  Status start(const passOutcome& first, uint64_t renamedPaths) override;
  bool ordersGroups() const override { return true; }
  void stream() override;
  Status flush() override;
  Status finish(const passOutcome&, uint64_t) override;

 private:
  // A held line of a directory that may fold: where it is, and the
  // directory's key.
  struct heldDir {
    std::string* in = nullptr;  // the held buffer its line is in
    size_t at = 0, size = 0;
    std::string dir;
  };
  void dropFolded();
  static constexpr size_t kFlushBytes = 64 * 1024;
  settings s_;
  reportOutput out_;
  bool streaming_ = false;
  bool overflowed_ = false;
  std::string buf_;       // held in the first pass: the violations
  std::string security_;  // held in the first pass: the security-relevant changes
  std::string rest_;      // held in the first pass: the others
  std::string stops_;  // the header's line for each run stopped early
  uint64_t folded_ = 0;  // directories folded (reportChange::folded), counted at the end
  const dirFolds* folds_ = nullptr;
  std::vector<heldDir> heldDirs_;
  size_t heldDirBytes_ = 0;
  std::string line_;   // one line before its colours
};

}  // namespace vk
