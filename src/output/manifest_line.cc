// One manifest record as one line of JSON text.
#include "output/manifest_line.h"

#include <cmath>

#include "base/json.h"

namespace vk {

void appendManifestLine(std::string& out, const manifestEntry& e) {
  out.append("{\"p\":");
  appendJsonString(out, e.Path);
  if (!e.PathB64.empty()) {
    out.append(",\"pb\":");
    appendJsonString(out, e.PathB64);
  }
  out.append(",\"t\":");
  appendJsonString(out, e.Type);
  if (e.Size != 0) {
    out.append(",\"s\":");
    appendJsonInt(out, e.Size);
  }
  // A negative zero compares equal to 0 and is left out as well. The time
  // is always finite; a non-finite one could not be written and is left out
  // too, so that the line stays valid JSON.
  if (e.Mtim != 0 && std::isfinite(e.Mtim)) {
    out.append(",\"m\":");
    (void)appendJsonFloat(out, e.Mtim);
  }
  if (!e.Mode.empty()) {
    out.append(",\"mode\":");
    appendJsonString(out, e.Mode);
  }
  out.append(",\"u\":");
  appendJsonInt(out, e.UID);
  out.append(",\"g\":");
  appendJsonInt(out, e.GID);
  if (!e.Link.empty()) {
    out.append(",\"lt\":");
    appendJsonString(out, e.Link);
  }
  if (!e.Hash.empty()) {
    out.append(",\"h\":");
    appendJsonString(out, e.Hash);
  }
  out.append("}\n");
}

}  // namespace vk
