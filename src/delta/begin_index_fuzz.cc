// Fuzz target: gzip bytes as a begin manifest. Loading must never crash;
// when it succeeds, classifying every record of the manifest against the
// index must behave as the index promises.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "delta/begin_index.h"
#include "delta/gzip_reader.h"
#include "delta/line_reader.h"
#include "delta/manifest_decode.h"

namespace {

// A broken promise of the code under test: say which, and stop.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "begin_index_fuzz: %s\n", what);
  std::abort();
}

// The forms a load error from memory can take.
bool knownLoadError(std::string_view m) {
  constexpr std::string_view corrupt = "flate: corrupt input before offset ";
  constexpr std::string_view tooLong = "token too long";
  if (m == "EOF" || m == "unexpected EOF" || m == "gzip: invalid header" ||
      m == "gzip: invalid checksum") {
    return true;
  }
  if (m.starts_with("begin manifest line: ")) return true;
  if (m.ends_with(tooLong)) return true;
  if (m.starts_with(corrupt)) {
    std::string_view n = m.substr(corrupt.size());
    return !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

// Decompressed content beyond this is only loaded, not re-read and checked.
constexpr size_t kCheckLimit = size_t{1} << 20;

// The decompressed stream as a Source; stops at the first error.
class GzipSource : public vk::Source {
 public:
  explicit GzipSource(vk::gzipReader* gz) : gz_(gz) {}
  vk::Result<size_t> read(void* buf, size_t n) override { return gz_->read(buf, n); }

 private:
  vk::gzipReader* gz_;
};

// Every line of a stream that loaded without error, decoded; false when the
// content is larger than the check allows.
bool decodeAll(std::string_view data, std::vector<vk::manifestEntry>* out) {
  vk::MemorySource src(data);
  vk::gzipReader gz(&src);
  require(gz.start().has_value(), "reloading the manifest failed to start");
  GzipSource dec(&gz);
  vk::lineReader lines(&dec);
  size_t total = 0;
  std::string_view line;
  for (;;) {
    auto more = lines.next(&line);
    require(more.has_value(), "reloading the manifest failed");
    if (!*more) return true;
    total += line.size() + 1;
    if (total > kCheckLimit) return false;
    vk::manifestEntry e;
    require(vk::decodeManifestLine(line, e).has_value(), "a loaded line fails to decode");
    out->push_back(std::move(e));
  }
}

}  // namespace

namespace vk {

// One input; returns 0, or aborts when a promise is broken.
int beginIndexFuzz(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A fixed key, so that a finding replays.
  const vk::indexKeys keys = {{1, 2}, {3, 4}, {5, 6}};
  vk::MemorySource src(in);
  auto idx = vk::loadBeginIndexFrom(&src, keys);
  if (!idx) {
    require(knownLoadError(idx.error().message()), "a load error of no documented form");
    return 0;
  }

  // A record that no manifest line can produce from the same path is added.
  vk::manifestEntry probe;
  probe.Path = "/fuzz probe \xff";
  vk::appendBase64(probe.PathB64, probe.Path);
  probe.Type = kTypeFile;
  std::string scratch;
  bool probeKnown = false;

  std::vector<vk::manifestEntry> recs;
  if (!decodeAll(in, &recs)) {
    (void)idx->classify(probe);
    require(idx->deletedCount() >= 0 && idx->deletedCount() <= idx->size(),
            "deleted count out of range");
    return 0;
  }

  // The last record of each key is what the index holds.
  std::unordered_map<uint64_t, size_t> last;
  for (size_t i = 0; i < recs.size(); i++) {
    uint64_t key = vk::pathKey(keys.path, vk::rawPath(recs[i], &scratch));
    last[key] = i;
  }
  require(idx->size() == static_cast<int64_t>(last.size()), "size is not the number of keys");
  require(idx->deletedCount() == idx->size(), "keys matched before any classification");
  probeKnown = last.count(vk::pathKey(keys.path, vk::rawPath(probe, &scratch))) > 0;

  vk::changeKind probeClass = idx->classify(probe);
  require(probeKnown || probeClass == vk::changeKind::added, "an unknown path is not added");

  for (size_t i = 0; i < recs.size(); i++) {
    vk::manifestEntry& e = recs[i];
    uint64_t key = vk::pathKey(keys.path, vk::rawPath(e, &scratch));
    vk::changeKind c = idx->classify(e);
    require(c != vk::changeKind::added, "a loaded record is added");
    if (last[key] != i) continue;
    require(c == vk::changeKind::unchanged, "the stored record differs from itself");
    // One changed attribute that the comparison looks at.
    if (e.Type == kTypeFile) {
      vk::manifestEntry m = e;
      m.Size = m.Size == 0 ? 1 : 0;
      require(idx->classify(m) == vk::changeKind::modified, "a size change is missed");
    } else if (e.Type == kTypeLink) {
      vk::manifestEntry m = e;
      m.Link += "x";
      require(idx->classify(m) == vk::changeKind::modified, "a link change is missed");
    }
    vk::manifestEntry t = e;
    t.Type += "x";
    require(idx->classify(t) == vk::changeKind::modified, "a type change is missed");
  }
  // Every key has been matched.
  require(idx->deletedCount() == 0, "a classified key still counts as deleted");
  return 0;
}

}  // namespace vk
