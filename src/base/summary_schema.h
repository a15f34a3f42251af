// The summary line as both programs know it: the tool writes it
// (driver/summary.cc) and the report reads it back for --summary
// (report/summary_lines.cc). Its tag, schema name and keys, and the entry
// the "files" object holds for each output file, are written here once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

// The tag a summary line begins with, and the JSON object that follows.
inline constexpr std::string_view kSummaryTag = "VKRN1 ";
inline constexpr std::string_view kSummarySchema = "vexal.korvane-trailer/1";

// The keys of the summary object, in the order the tool writes them, and
// the two keys of a "files" entry.
namespace summaryKey {
inline constexpr std::string_view schema = "schema";
inline constexpr std::string_view phase = "phase";
inline constexpr std::string_view files = "files";
inline constexpr std::string_view stats = "stats";
inline constexpr std::string_view skippedMounts = "skipped_mounts";
inline constexpr std::string_view truncated = "truncated";
inline constexpr std::string_view dropped = "dropped";
inline constexpr std::string_view droppedCount = "dropped_count";
inline constexpr std::string_view errors = "errors";
inline constexpr std::string_view hashMode = "hash_mode";
inline constexpr std::string_view sha256 = "sha256";
inline constexpr std::string_view sizeBytes = "size_bytes";
}  // namespace summaryKey

// The phases a summary line names.
inline constexpr std::string_view kPhaseBegin = "begin";
inline constexpr std::string_view kPhaseEnd = "end";

// Digest and size of a finished output file: what the writers hand back
// when they close one, and what the "files" object holds under its name.
struct finishedFile {
  std::string Sha256;     // "sha256": 64 lower-case hex digits
  int64_t SizeBytes = 0;  // "size_bytes"
};

}  // namespace vk
