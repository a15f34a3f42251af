// The summary lines of runs ("VKRN1 " and a JSON object), as a supervisor
// saved them: which output files a run wrote, with digest and size, and
// its counters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/summary_schema.h"

namespace vk {

struct runSummary {
  std::string phase;  // "begin" or "end"
  std::map<std::string, finishedFile> files;
  std::map<std::string, int64_t> stats;
  bool truncated = false;           // "truncated"
  int64_t droppedCount = 0;         // "dropped_count"
  std::vector<std::string> errors;  // "errors" (null: none)
  std::string origin;  // "FILE line N", for messages
  size_t line = 0;     // N
  size_t source = 0;   // which of the files given (set by the caller)
};

// Decodes the JSON object of one summary line (the text after "VKRN1 ").
// It must be an object with "schema" "vexal.korvane-trailer/1", "phase"
// "begin" or "end", "files" an object of {"sha256":..., "size_bytes":...}
// and "stats" an object of integers; "truncated" (a boolean),
// "dropped_count" (an integer) and "errors" (null or a list of strings) are
// read when present; other keys are passed over. Nesting
// deeper than a summary has is refused.
Status parseSummaryJson(std::string_view json, runSummary* out);

// Every line of text that begins with "VKRN1 ", decoded; other lines are
// passed over. origin names the text in messages ("FILE line N: ...").
// A text without any summary line is an error.
Result<std::vector<runSummary>> parseSummaryText(std::string_view text, std::string_view origin);

}  // namespace vk
