// The lists of changes: a line per change in text or JSON, or the paths
// alone for scripts, each with its diff under it (text) or in it (JSON).
#pragma once

#include <cstddef>
#include <string>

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
    // With rules: the violations before the rest, and a line of the
    // verdicts under the header.
    bool verdicts = false;
  };
  listWriter(const settings& s, reportOutput out);

  Status take(const reportChange& c) override;
  void clear() override;
  bool held(bool) const override { return !overflowed_; }
  bool everyPath() const override { return s_.form.nameOnly || s_.form.nul; }
  void stopped(const runStop& s) override;
  Status start(const passOutcome& first, uint64_t renamedPaths) override;
  bool violationsFirst() const override { return s_.verdicts; }
  void stream() override;
  Status flush() override;
  Status finish(const passOutcome&, uint64_t) override;

 private:
  static constexpr size_t kFlushBytes = 64 * 1024;
  settings s_;
  reportOutput out_;
  bool streaming_ = false;
  bool overflowed_ = false;
  std::string buf_;
  std::string rest_;  // held in the first pass with rules: the changes allowed
  std::string stops_;  // the header's line for each run stopped early
  std::string line_;   // one line before its colours
};

}  // namespace vk
