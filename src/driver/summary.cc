// The summary record and the summary line.
#include "driver/summary.h"

#include "base/io.h"

#include "base/json.h"

namespace vk {

namespace {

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
  out.append("{\"schema\":");
  appendJsonString(out, t.Schema);
  out.append(",\"phase\":");
  appendJsonString(out, t.Phase);

  out.append(",\"files\":{");
  bool first = true;
  for (const auto& [name, f] : t.Files) {  // std::map: byte-wise key order
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, name);
    out.append(":{\"sha256\":");
    appendJsonString(out, f.Sha256);
    out.append(",\"size_bytes\":");
    appendJsonInt(out, f.SizeBytes);
    out.push_back('}');
  }
  out.append("},\"stats\":{");
  first = true;
  for (const auto& [key, v] : t.Stats) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonInt(out, v);
  }
  out.append("},\"skipped_mounts\":");
  appendStringList(out, t.SkippedMounts);
  out.append(",\"truncated\":");
  out.append(t.Truncated ? "true" : "false");
  out.append(",\"dropped\":");
  appendStringList(out, t.Dropped);
  out.append(",\"dropped_count\":");
  appendJsonInt(out, t.DroppedCount);
  out.append(",\"errors\":");
  appendStringList(out, t.Errors);
  out.append(",\"hash_mode\":");
  appendJsonString(out, t.HashMode);
  out.push_back('}');
  return out;
}

Status emitTrailer(const trailer& t, int fd) {
  auto json = encodeTrailer(t);
  if (!json) return fail(json.error());
  std::string line;
  line.reserve(json->size() + 7);
  line.append("VKRN1 ").append(*json).push_back('\n');
  return writeAllFd(fd, line.data(), line.size(), "/dev/stdout");
}

}  // namespace vk
