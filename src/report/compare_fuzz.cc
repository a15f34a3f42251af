// Fuzz target: two manifests' contents, split at the first zero byte, each
// gzipped here. Neither comparison may crash; when the merged pass finds
// both in walk order it must list the same changes as the table, and the
// table's counts must be those of the end phase's index. Every change's text
// line splits at its first three blanks with a printable reasons field, and
// its JSON line is one JSON value.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/io.h"
#include "delta/begin_index.h"
#include "delta/json_syntax.h"
#include "delta/manifest_reader.h"
#include "report/compare.h"
#include "report/format.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "compare_fuzz: %s\n", what);
  std::abort();
}

std::string gzipOf(std::string_view s) {
  z_stream z{};
  require(deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(s.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  require(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct collect : vk::changeSink {
  std::map<std::string, vk::reportKind> got;
  bool dup = false;
  std::string line;
  vk::Status take(const vk::reportChange& c) override {
    dup |= !got.emplace(std::string(c.raw), c.kind).second;
    line.clear();
    vk::appendChangeLine(line, vk::reportFormat::text, c);
    const size_t reasons = 4, end = line.find(' ', reasons);
    require(line.size() > reasons && line[1] == ' ' && line[3] == ' ' &&
                end != std::string::npos && end > reasons,
            "a text line without its fields");
    for (size_t i = reasons; i < end; i++) {
      require(line[i] > ' ' && line[i] < 0x7f, "a reasons field that is not printable");
    }
    line.clear();
    vk::appendChangeLine(line, vk::reportFormat::json, c);
    require(vk::checkJsonSyntax(line).has_value(), "a JSON line that is not one value");
    return {};
  }
};

}  // namespace

namespace vk {

// One input; returns 0, or aborts when a promise is broken.
int compareFuzz(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string bm = gzipOf(in.substr(0, cut)), em = gzipOf(in.substr(cut + 1));

  collect merged;
  MemorySource b1(bm), e1(em);
  auto m = mergePass(&b1, &e1, &merged);

  collect tabled;
  MemorySource b2(bm), e2(em);
  auto t = beginTable::load(&b2);
  Result<changeCounts> c = fail("not loaded");
  if (t) c = t->pass(&e2, &tabled);

  if (m && m->ordered) {
    require(c.has_value(), "the table fails where the merged pass succeeds");
    require(m->counts == *c, "the counts of the two passes differ");
    require(merged.got == tabled.got, "the changes of the two passes differ");
    require(!merged.dup, "a path listed twice");
  }
  if (!c) return 0;
  // The end phase's counts over the same pair: the end records classified
  // in their order against the begin index.
  MemorySource b3(bm), e3(em);
  auto ix = loadBeginIndexFrom(&b3, indexKeys{{1, 2}, {3, 4}, {5, 6}});
  require(ix.has_value(), "the index fails where the table loads");
  manifestReader reader(&e3, "end manifest line");
  manifestEntry e;
  std::string raw;
  uint64_t added = 0, modified = 0;
  for (;;) {
    auto more = reader.next(e);
    require(more.has_value(), "the end manifest fails to read again");
    if (!*more) break;
    e.Path = std::string(rawPath(e, &raw));  // the walk hands on raw paths
    e.PathB64.clear();
    switch (ix->classify(e)) {
      case changeKind::added: added++; break;
      case changeKind::modified: modified++; break;
      case changeKind::unchanged: break;
    }
  }
  require(c->added == added && c->modified == modified &&
              c->deleted == static_cast<uint64_t>(ix->deletedCount()),
          "the table's counts differ from the index's");
  return 0;
}

}  // namespace vk
