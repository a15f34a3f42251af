#include "report/compare.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "delta/begin_index.h"
#include "delta/change_rule.h"
#include "delta/manifest_decode.h"
#include "delta/manifest_reader.h"

namespace vk {

int walkOrder(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Whole words while they agree, then bytes.
  for (; i + 8 <= n; i += 8) {
    if (std::memcmp(a.data() + i, b.data() + i, 8) != 0) break;
  }
  for (; i < n; i++) {
    if (a[i] != b[i]) break;
  }
  if (i == n) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  unsigned ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
  // A name ends before any name it begins: "/" sorts first.
  if (ca == '/') ca = 0;
  if (cb == '/') cb = 0;
  return ca < cb ? -1 : 1;
}

uint32_t differingFields(const manifestEntry& b, const manifestEntry& e) {
  constexpr uint32_t kT = fieldBit("t"), kS = fieldBit("s"), kM = fieldBit("m"),
                     kMode = fieldBit("mode"), kU = fieldBit("u"), kG = fieldBit("g"),
                     kLt = fieldBit("lt"), kH = fieldBit("h");
  uint32_t d = 0;
  const bool file = b.Type == "f" || e.Type == "f";
  if (b.Type != e.Type) d |= kT;
  if (file && b.Size != e.Size) d |= kS;
  if (file && b.Mtim != e.Mtim) d |= kM;
  if (b.Mode != e.Mode) d |= kMode;
  if (b.UID != e.UID) d |= kU;
  if (b.GID != e.GID) d |= kG;
  std::string s1, s2;
  if (!b.Link.empty() || !e.Link.empty()) {
    if (storedForm(b.Link, &s1) != storedForm(e.Link, &s2)) d |= kLt;
  }
  if (!b.Hash.empty() && !e.Hash.empty() && b.Hash != e.Hash) d |= kH;
  return d;
}

namespace {

constexpr uint32_t kPropertyFields = fieldBit("mode") | fieldBit("u") | fieldBit("g");

// What a matched pair of records comes to: modified, properties, or nothing.
bool classifyPair(const manifestEntry& b, const manifestEntry& e, std::string* scratch,
                  reportKind* kind) {
  if (compareRecords(b, e, scratch) == changeKind::modified) {
    *kind = reportKind::modified;
    return true;
  }
  if (differingFields(b, e) & kPropertyFields) {
    *kind = reportKind::properties;
    return true;
  }
  return false;
}

void count(changeCounts& c, reportKind k) {
  switch (k) {
    case reportKind::added: c.added++; break;
    case reportKind::deleted: c.deleted++; break;
    case reportKind::modified: c.modified++; break;
    case reportKind::properties: c.properties++; break;
  }
}

// One manifest read in order, with its current record and the raw path of
// the one before.
struct orderedStream {
  orderedStream(Source* src, const char* lineLabel, const char* loadLabel)
      : reader(src, lineLabel), load(loadLabel) {}

  manifestReader reader;
  const char* load;
  manifestEntry e;
  std::string scratch;  // a decoded "pb"
  std::string prev;     // the raw path of the record before
  std::string_view raw;
  bool have = false;  // e holds a record
  bool started = false;

  // Reads the next record; sets *disordered when its path does not come
  // after the one before.
  Status advance(bool* disordered) {
    if (have) prev.assign(raw);
    auto more = reader.next(e);
    if (!more) return fail(more.error().wrap(load));
    bool first = !started;
    started = true;
    have = *more;
    if (!have) return {};
    raw = rawPath(e, &scratch);
    if (!first && walkOrder(prev, raw) >= 0) *disordered = true;
    return {};
  }
};

}  // namespace

Result<passResult> mergePass(Source* begin, Source* end, changeSink* sink) {
  orderedStream b(begin, "begin manifest line", "load begin manifest");
  orderedStream n(end, "end manifest line", "load end manifest");
  passResult r;
  bool disordered = false;
  if (auto st = b.advance(&disordered); !st) return fail(st.error());
  if (auto st = n.advance(&disordered); !st) return fail(st.error());
  if (n.have) {
    sink->root(n.raw);
  } else if (b.have) {
    sink->root(b.raw);
  }
  std::string scratch;
  while (b.have || n.have) {
    const int c = !b.have ? 1 : (!n.have ? -1 : walkOrder(b.raw, n.raw));
    change ch{reportKind::modified, nullptr, nullptr, {}};
    bool emit = true;
    if (c < 0) {
      ch = {reportKind::deleted, &b.e, nullptr, b.raw};
    } else if (c > 0) {
      ch = {reportKind::added, nullptr, &n.e, n.raw};
    } else {
      ch.begin = &b.e;
      ch.end = &n.e;
      ch.raw = n.raw;
      emit = classifyPair(b.e, n.e, &scratch, &ch.kind);
    }
    if (emit) {
      count(r.counts, ch.kind);
      if (auto st = sink->take(ch); !st) return fail(st.error());
    }
    if (c <= 0) {
      if (auto st = b.advance(&disordered); !st) return fail(st.error());
    }
    if (c >= 0) {
      if (auto st = n.advance(&disordered); !st) return fail(st.error());
    }
    if (disordered) {
      r.ordered = false;
      return r;
    }
  }
  return r;
}

// The lines of the begin manifest, in chunks that never move, and for each
// distinct path its latest line and whether an end record matched it.
struct beginTable::Impl {
  static constexpr size_t kChunk = 1 << 20;

  sipKey key;
  std::vector<std::unique_ptr<char[]>> chunks;
  size_t used = kChunk;  // bytes used of the last chunk
  struct record {
    std::string_view line;
    bool matched;
  };
  std::vector<record> records;
  // Keys come from a secret-keyed hash, so they can index the map directly.
  struct identity {
    size_t operator()(uint64_t k) const { return static_cast<size_t>(k); }
  };
  std::unordered_map<uint64_t, uint32_t, identity> byKey;
  std::string firstRaw;

  std::string_view keep(std::string_view line) {
    if (line.size() > kChunk) {
      // A chunk of its own; the next line starts a new one.
      chunks.push_back(std::make_unique_for_overwrite<char[]>(line.size()));
      used = kChunk;
      std::memcpy(chunks.back().get(), line.data(), line.size());
      return {chunks.back().get(), line.size()};
    }
    if (line.size() > kChunk - used) {
      chunks.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
      used = 0;
    }
    char* p = chunks.back().get() + used;
    std::memcpy(p, line.data(), line.size());
    used += line.size();
    return {p, line.size()};
  }
};

beginTable::beginTable() : impl_(std::make_unique<Impl>()) {}
beginTable::~beginTable() = default;
beginTable::beginTable(beginTable&&) noexcept = default;
beginTable& beginTable::operator=(beginTable&&) noexcept = default;

Result<beginTable> beginTable::load(Source* begin) {
  auto keys = randomIndexKeys();
  if (!keys) return fail(keys.error().wrap("load begin manifest"));
  beginTable t;
  Impl& m = *t.impl_;
  m.key = keys->path;
  manifestReader reader(begin, "begin manifest line");
  manifestEntry e;
  std::string scratch;
  for (;;) {
    auto more = reader.next(e);
    if (!more) return fail(more.error().wrap("load begin manifest"));
    if (!*more) break;
    std::string_view raw = rawPath(e, &scratch);
    if (m.records.empty()) m.firstRaw.assign(raw);
    std::string_view line = m.keep(reader.line());
    auto [it, fresh] = m.byKey.try_emplace(pathKey(m.key, raw), 0);
    if (!fresh) {
      m.records[it->second].line = line;
      continue;
    }
    if (m.records.size() >= UINT32_MAX) {
      return fail(Error("begin manifest has too many records").wrap("load begin manifest"));
    }
    it->second = static_cast<uint32_t>(m.records.size());
    m.records.push_back({line, false});
  }
  return t;
}

Result<changeCounts> beginTable::pass(Source* end, changeSink* sink) {
  Impl& m = *impl_;
  for (auto& r : m.records) r.matched = false;
  manifestReader reader(end, "end manifest line");
  manifestEntry e, b;
  std::string scratch, bScratch, cmpScratch;
  changeCounts counts;
  auto hand = [&](const change& ch) -> Status {
    count(counts, ch.kind);
    return sink->take(ch);
  };
  // A kept line decoded before, so it decodes again.
  auto decodeKept = [&b](std::string_view line) -> Status {
    if (auto st = decodeManifestLine(line, b); !st) {
      return fail(st.error().wrap("begin manifest line").wrap("load begin manifest"));
    }
    return {};
  };
  bool first = true;
  for (;;) {
    auto more = reader.next(e);
    if (!more) return fail(more.error().wrap("load end manifest"));
    if (!*more) break;
    std::string_view raw = rawPath(e, &scratch);
    if (first) {
      sink->root(raw);
      first = false;
    }
    auto it = m.byKey.find(pathKey(m.key, raw));
    if (it == m.byKey.end()) {
      if (auto st = hand({reportKind::added, nullptr, &e, raw}); !st) return fail(st.error());
      continue;
    }
    Impl::record& r = m.records[it->second];
    r.matched = true;
    if (auto st = decodeKept(r.line); !st) return fail(st.error());
    change ch{reportKind::modified, &b, &e, raw};
    if (classifyPair(b, e, &cmpScratch, &ch.kind)) {
      if (auto st = hand(ch); !st) return fail(st.error());
    }
  }
  if (first && !m.records.empty()) sink->root(m.firstRaw);
  for (const Impl::record& r : m.records) {
    if (r.matched) continue;
    if (auto st = decodeKept(r.line); !st) return fail(st.error());
    if (auto st = hand({reportKind::deleted, &b, nullptr, rawPath(b, &bScratch)}); !st) {
      return fail(st.error());
    }
  }
  return counts;
}

}  // namespace vk
