// The report as one self-contained HTML page: the counts, a treemap of the
// bytes written per directory, and the change list with its filters.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "report/compare.h"

namespace vk {

// Limits of the page: rows of the change list, and bytes of content diffs
// folded under them. What is left out is counted and the page says so.
struct htmlLimits {
  size_t rows = 20000;
  size_t diffBytes = size_t{16} << 20;
};

// Takes the changes of a pass and writes the page. Every path and value
// goes into one JSON block, which escapes "<", ">" and "&", so nothing of
// it is markup; the page's script inserts them as text. The page allows no
// network and runs only its own script and style, by their SHA-256 in its
// Content-Security-Policy.
class htmlPage : public changeSink {
 public:
  // filter: the kinds listed, a set of kindBit (all when 0).
  explicit htmlPage(unsigned filter, htmlLimits limits = {});
  ~htmlPage() override;

  void root(std::string_view raw) override;
  Status take(const change& c) override;
  // The content diff of the change taken last, folded under its row; empty
  // for none. Past the limit it is left out and counted.
  void attachDiff(std::string_view text);
  // Drops what was taken.
  void clear();

  // The whole page.
  // `again` names the command that lists everything, for what the page
  // leaves out.
  std::string page(const changeCounts& counts, std::string_view again);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The page's script and style, and the CSP source of a text:
// "'sha256-BASE64'".
std::string_view htmlScript();
std::string_view htmlStyle();
std::string cspHash(std::string_view text);

}  // namespace vk
