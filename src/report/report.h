// The report program: two manifests in, one line per change out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "report/format.h"

namespace vk {

struct reportOptions {
  std::string beginManifest, endManifest;
  reportFormat format = reportFormat::text;
  bool byDir = false;
  uint32_t depth = 0;
  bool help = false, version = false;
};

// Parses the arguments after the program name. Options may stand anywhere
// before "--", with one dash or two, a value after "=" or as the next
// argument.
Status parseReportOptions(const std::vector<std::string>& args, reportOptions* opts);

// The help text.
std::string reportUsage();

// Where the report goes and what it may hold back.
struct reportSetting {
  Env* env = defaultEnv();
  int outFd = 1;
  std::string outName = "standard output";
  bool terminal = false;  // a header of counts before the lines
  // Lines held back while the first pass runs; with more, the lines come
  // from a second pass.
  size_t spoolBytes = size_t{8} << 20;
};

// The exit status of a report: 0 no change, 1 changes.
Result<int> runReport(const reportOptions& opts, const reportSetting& setting);

}  // namespace vk
