// The report as one self-contained HTML page: the counts, a tree of the
// directories with their figures, a treemap of the bytes written per
// directory, and the change list with its filters and keys.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/siphash.h"
#include "report/compare.h"
#include "report/report_writer.h"

namespace vk {

// Limits of the page: rows of the change list and their bytes, bytes of
// content diffs under them, and bytes of the directories' names and
// figures. Together with the page's own script and style they keep a page
// under 64 MiB. What is left out is counted and the page says so: a row
// past the limits, a diff past its bound, a directory past its bound (its
// changes are counted in its nearest ancestor that has a place).
struct htmlLimits {
  size_t rows = 20000;
  size_t rowBytes = size_t{32} << 20;
  size_t diffBytes = size_t{16} << 20;
  size_t dirBytes = size_t{8} << 20;
};

// Takes the change records of a pass and writes the page. Every path and
// value goes into one JSON block, which escapes "<", ">" and "&", so
// nothing of it is markup; the page's script inserts them as text. The
// page allows no network and runs only its own script and style, by their
// SHA-256 in its Content-Security-Policy.
class htmlPage : public reportWriter {
 public:
  // Directory names are hashed under `key` (randomSipKey). `again` names
  // the command that lists everything, for what the page leaves out.
  explicit htmlPage(const sipKey& key, htmlLimits limits = {}, std::string again = {},
                    reportOutput out = {});
  ~htmlPage() override;

  // The root's own record is counted in the root's directory.
  void root(std::string_view raw) override;
  // A row for the change, its diff under it; past the limits the row or
  // the diff is left out and counted. Rows are ordered the violations
  // first, then the security-relevant changes, then the rest; a row of an
  // earlier group takes the place of a later one past the limits.
  Status take(const reportChange& c) override;
  void clear() override;
  // The page is written whole at the end; the diffs come in a second pass.
  bool held(bool withDiffs) const override { return !withDiffs; }
  void stopped(const runStop& s) override;
  Status finish(const passOutcome& outcome, uint64_t renamed) override;

  // The whole page.
  std::string page(const changeCounts& counts, uint64_t renamed, std::string_view again);

 private:
  struct Impl;
  sipKey key_;
  std::unique_ptr<Impl> impl_;
};

// The page's script and style, and the CSP source of a text:
// "'sha256-BASE64'".
std::string_view htmlScript();
std::string_view htmlStyle();
std::string cspHash(std::string_view text);

}  // namespace vk
