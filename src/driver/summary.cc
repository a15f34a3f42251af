// The summary record and the summary line.
#include "driver/summary.h"

#include "base/io.h"

#include "base/json.h"

namespace vk {

namespace {

// The key of the next member: its quoted name and the colon, after a comma
// unless it is the object's first.
void appendKey(std::string& out, std::string_view key, bool first = false) {
  // The comma goes in front of a member, so the last one leaves nothing to trim. The caller must
  // pass first=true right after an opening brace.
  if (!first) out.push_back(',');
  appendJsonString(out, key);
  out.push_back(':');
}

// A list that received nothing is null.
void appendStringList(std::string& out, const std::vector<std::string>& v) {
  if (v.empty()) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, v[i]);
  }
  out.push_back(']');
}

}  // namespace

Result<std::string> encodeTrailer(const trailer& t) {
  std::string out;
  out.reserve(512);
  out.push_back('{');
  // The order of these calls is the order of members in the output, which the tests compare as
  // exact text.
  appendKey(out, summaryKey::schema, true);
  appendJsonString(out, t.Schema);
  appendKey(out, summaryKey::phase);
  appendJsonString(out, t.Phase);

  appendKey(out, summaryKey::files);
  out.push_back('{');
  // Tracks commas inside "files" only; each file's inner object starts afresh with its own literal
  // true.
  bool first = true;
  for (const auto& [name, f] : t.Files) {  // std::map: byte-wise key order
    appendKey(out, name, first);
    first = false;
    out.push_back('{');
    appendKey(out, summaryKey::sha256, true);
    appendJsonString(out, f.Sha256);
    appendKey(out, summaryKey::sizeBytes);
    appendJsonInt(out, f.SizeBytes);
    out.push_back('}');
  }
  out.push_back('}');
  appendKey(out, summaryKey::stats);
  out.push_back('{');
  // The flag is shared with the loop above and must be reset: after a non-empty "files", the
  // object would otherwise open as {,"added":5.
  first = true;
  for (const auto& [key, v] : t.Stats) {
    appendKey(out, key, first);
    first = false;
    appendJsonInt(out, v);
  }
  out.push_back('}');
  appendKey(out, summaryKey::skippedMounts);
  appendStringList(out, t.SkippedMounts);
  appendKey(out, summaryKey::truncated);
  out.append(t.Truncated ? "true" : "false");
  appendKey(out, summaryKey::dropped);
  appendStringList(out, t.Dropped);
  appendKey(out, summaryKey::droppedCount);
  appendJsonInt(out, t.DroppedCount);
  appendKey(out, summaryKey::errors);
  appendStringList(out, t.Errors);
  appendKey(out, summaryKey::hashMode);
  appendJsonString(out, t.HashMode);
  out.push_back('}');
  return out;
}

Status emitTrailer(const trailer& t, int fd) {
  auto json = encodeTrailer(t);
  // Encoding finishes before any write, so a failure here leaves fd untouched.
  if (!json) return fail(json.error());
  std::string line;
  line.reserve(kSummaryTag.size() + json->size() + 1);
  // Nothing is added between tag and JSON, so kSummaryTag itself must end with the separating
  // space.
  line.append(kSummaryTag).append(*json).push_back('\n');
  // The path only labels errors: it stays "/dev/stdout" even when fd is another descriptor.
  return writeAllFd(fd, line.data(), line.size(), "/dev/stdout");
}

}  // namespace vk
