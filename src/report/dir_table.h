// The table of changes per directory (--by-dir).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/siphash.h"
#include "report/format.h"
#include "report/report_writer.h"

namespace vk {

// Changes per directory down to `depth` levels below the root: each change
// but a properties-only one is charged to the directory that holds its
// path, or to that directory's ancestor `depth` levels below the root.
// With rules, each directory also counts the violations and the allowed
// changes charged to it (properties-only ones too), and the table is
// ordered by violations first.
class dirTally : public reportWriter {
 public:
  // Directory names are hashed under `key`, a secret (randomSipKey), so
  // that no set of names can be made to collide on purpose.
  dirTally(uint32_t depth, const sipKey& key, reportFormat f = reportFormat::text,
           reportOutput out = {});
  ~dirTally() override;
  void root(std::string_view raw) override;
  Status take(const reportChange& c) override;
  void clear() override;
  bool held(bool) const override { return true; }
  void stopped(const runStop& s) override;
  // Writes the table, then a line for each run stopped early.
  Status finish(const passOutcome& outcome, uint64_t renamed) override;
  // The table, largest first (bytes, then entries, then path in walk
  // order). Text: a header line and one aligned row per directory; JSON: an
  // object per directory.
  std::string table(reportFormat f) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk
