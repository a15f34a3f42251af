/*
 * Finds the differences between a begin and an end manifest and hands them to a changeSink,
 * counting them by kind. mergePass reads two manifests in walk order side by side, holding one
 * record of each, and stops when either is out of order. beginTable needs no order: load packs the
 * begin manifest into memory and pass looks up each end record in it. Both judge matched records
 * through classifyPair. A change handed to the sink points into records that the next read
 * overwrites, so the sink must copy what it keeps.
 */
#include "report/compare.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "delta/begin_index.h"
#include "delta/change_rule.h"
#include "delta/key_table.h"
#include "delta/manifest_decode.h"
#include "delta/manifest_reader.h"

namespace vk {

// Returns -1, 0 or 1. Because "/" counts as the lowest byte, a directory's contents follow it
// directly: "a", "a/b", "a-b", although "-" is below "/" in plain byte order.
int walkOrder(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Whole words while they agree, then bytes.
  for (; i + 8 <= n; i += 8) {
    // A word that differs ends this loop without moving i, and the byte loop then finds the exact
    // place.
    if (std::memcmp(a.data() + i, b.data() + i, 8) != 0) break;
  }
  for (; i < n; i++) {
    if (a[i] != b[i]) break;
  }
  // One path is the start of the other, or they are equal; the shorter comes first.
  if (i == n) return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  // Compared unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is signed.
  unsigned ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
  // A name ends before any name it begins: "/" sorts first.
  if (ca == '/') ca = 0;
  if (cb == '/') cb = 0;
  return ca < cb ? -1 : 1;
}

// Names each field that differs, as a set of bits. It does not decide whether the pair counts as a
// change; classifyPair does that with compareRecords.
fieldSet differingFields(const manifestEntry& b, const manifestEntry& e) {
  constexpr fieldSet kT = fieldBit("t"), kS = fieldBit("s"), kM = fieldBit("m"),
                     kMode = fieldBit("mode"), kU = fieldBit("u"), kG = fieldBit("g"),
                     kLt = fieldBit("lt"), kH = fieldBit("h"), kMs = fieldBit("ms"),
                     kRd = fieldBit("rd"), kHe = fieldBit("he");
  fieldSet d = 0;
  // One file is enough, so a file replaced by a directory can show its size and time as well as
  // its type.
  const bool file = b.Type == kTypeFile || e.Type == kTypeFile;
  const bool strict = b.Strict && e.Strict;
  if (b.Type != e.Type) d |= kT;
  if (file && b.Size != e.Size) d |= kS;
  if ((file || strict) && b.Mtim != e.Mtim) d |= kM;
  if (b.Mode != e.Mode) d |= kMode;
  if (b.UID != e.UID) d |= kU;
  if (b.GID != e.GID) d |= kG;
  if (b.SetId != e.SetId) d |= kMs;
  if (b.Rdev != e.Rdev) d |= kRd;
  std::string s1, s2;
  if (!b.Link.empty() || !e.Link.empty()) {
    if (storedForm(b.Link, &s1) != storedForm(e.Link, &s2)) d |= kLt;
  }
  // A hash missing on one side is no difference by itself. The next line handles a begin hash
  // whose end counterpart could not be computed: that sets both "h" and "he".
  if (!b.Hash.empty() && !e.Hash.empty() && b.Hash != e.Hash) d |= kH;
  if (file && !b.Hash.empty() && e.Hash.empty() && e.HashFailed != 0) d |= kH | kHe;
  if (strict) {
    // Extended attributes are compared within what both records cover; otherwise an attribute that
    // one run did not record would look like a change.
    const auto cover = static_cast<xattrCover>(recordXattrCover(b) & recordXattrCover(e));
    for (size_t i = 0; i < kManifestFieldCount; i++) {
      const manifestField& f = kManifestFields[i];
      if (f.role != fieldRole::strict) continue;
      if (fullStrictKey(f.key) && !(fullStrict(b) && fullStrict(e))) continue;
      // An empty value on either side leaves nothing to compare, so it is not taken as a
      // difference.
      if (std::string_view(f.key) == "rh" && (b.RacyHash.empty() || e.RacyHash.empty())) continue;
      bool same = true;
      switch (f.kind) {
        case fieldKind::text:
        case fieldKind::word:
          if (std::string_view(f.key) == "xa" && cover != kXattrCoverAll) {
            std::string o1, o2;
            same = storedForm(coveredXattrs(b.*f.text, cover, &o1), &s1) ==
                   storedForm(coveredXattrs(e.*f.text, cover, &o2), &s2);
          } else {
            same = storedForm(b.*f.text, &s1) == storedForm(e.*f.text, &s2);
          }
          break;
        case fieldKind::integer: same = b.*f.integer == e.*f.integer; break;
        case fieldKind::real: {
          // As written: a value that is not written reads as 0.
          auto w = [](double v) { return std::isfinite(v) && v != 0 ? v : 0.0; };
          // Mapping NaN to 0 also keeps two NaN values from comparing as different.
          same = w(b.*f.real) == w(e.*f.real);
          break;
        }
      }
      // The bit is the field's position in kManifestFields.
      if (!same) d |= fieldSet{1} << i;
    }
  }
  return d;
}

namespace {

constexpr fieldSet kPropertyFields = fieldsWithRole(fieldRole::property);

// What the matched pair in ch comes to: sets ch's kind and fields and
// returns true for modified or properties, false for no change.
bool classifyPair(reportChange* ch, std::string* scratch) {
  ch->fields = differingFields(*ch->begin, *ch->end);
  // A modification outranks properties: a pair with both is reported once, as modified, with the
  // property fields still in ch->fields.
  if (compareRecords(*ch->begin, *ch->end, scratch) == changeKind::modified) {
    ch->kind = reportKind::modified;
    return true;
  }
  if (ch->fields & kPropertyFields) {
    ch->kind = reportKind::properties;
    return true;
  }
  return false;
}

// Renamed and notReached add to no counter; neither pass here produces them.
void count(changeCounts& c, reportKind k) {
  switch (k) {
    case reportKind::added: c.added++; break;
    case reportKind::deleted: c.deleted++; break;
    case reportKind::modified: c.modified++; break;
    case reportKind::properties: c.properties++; break;
    case reportKind::renamed:
    case reportKind::notReached: break;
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
  // May point into e or scratch, so it holds until the next advance.
  std::string_view raw;
  bool have = false;  // e holds a record
  bool started = false;

  // Reads the next record; sets *disordered when its path does not come
  // after the one before.
  Status advance(bool* disordered) {
    // Copied before the read, which overwrites what raw points to.
    if (have) prev.assign(raw);
    auto more = reader.next(e);
    if (!more) return fail(more.error().wrap(load));
    bool first = !started;
    started = true;
    have = *more;
    if (!have) return {};
    raw = rawPath(e, &scratch);
    // An equal path counts as disorder too, so a repeated path ends the merge. The flag is set and
    // never cleared here, which lets both streams share one.
    if (!first && walkOrder(prev, raw) >= 0) *disordered = true;
    return {};
  }
};

}  // namespace

// The lower of the two current paths decides each step. With begin /a, /b and end /b, /c, /a is
// deleted, /b is compared and /c is added. When ordered comes back false, the counts cover just
// the part before the break, and the sink has already taken those changes.
Result<passResult> mergePass(Source* begin, Source* end, changeSink* sink) {
  orderedStream b(begin, "begin manifest line", "load begin manifest");
  orderedStream n(end, "end manifest line", "load end manifest");
  passResult r;
  bool disordered = false;
  if (auto st = b.advance(&disordered); !st) return fail(st.error());
  if (auto st = n.advance(&disordered); !st) return fail(st.error());
  if (b.have) sink->beginRoot(b.raw);
  if (n.have) {
    // The end manifest's first path is preferred as the root; the begin one stands in when the end
    // is empty.
    sink->root(n.raw);
  } else if (b.have) {
    sink->root(b.raw);
  }
  std::string scratch;
  while (b.have || n.have) {
    // A stream that has ended sorts after everything, so the rest of the other comes out as added
    // or deleted.
    const int c = !b.have ? 1 : (!n.have ? -1 : walkOrder(b.raw, n.raw));
    reportChange ch{reportKind::modified, nullptr, nullptr, {}};
    bool emit = true;
    if (c < 0) {
      ch = {reportKind::deleted, &b.e, nullptr, b.raw};
    } else if (c > 0) {
      ch = {reportKind::added, nullptr, &n.e, n.raw};
    } else {
      ch.begin = &b.e;
      ch.end = &n.e;
      ch.raw = n.raw;
      emit = classifyPair(&ch, &scratch);
    }
    if (emit) {
      count(r.counts, ch.kind);
      // The sink has to run before either stream advances, since ch points at their current
      // records.
      if (auto st = sink->take(ch); !st) return fail(st.error());
    }
    // A matched pair has c == 0 and advances both streams.
    if (c <= 0) {
      r.counts.beginPaths++;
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

// The begin manifest's lines, packed: appended to an open block of about
// kBlock bytes, and each full block kept deflated (manifest lines shrink
// about tenfold), with the last block read back cached. For each distinct
// path: where its latest line lies, and whether an end record matched it;
// a keyTable finds it.
struct beginTable::Impl {
  // Small blocks: a begin manifest in random order costs one inflate of a
  // block per end record.
  static constexpr size_t kBlock = 16 * 1024;

  sipKey key;
  struct block {
    std::unique_ptr<unsigned char[]> data;  // deflated
    size_t packed = 0, size = 0;
  };
  std::vector<block> blocks;
  std::string open;  // the block being filled; its number is blocks.size()
  std::string cache;
  // SIZE_MAX means no block is cached; keep holds block numbers below UINT32_MAX, so it cannot be
  // a real one.
  size_t cached = SIZE_MAX;
  std::unique_ptr<unsigned char[]> deflated;  // compress2's output, then copied
  size_t deflatedSize = 0;
  struct record {
    uint64_t key;
    uint32_t block, offset, size;
    bool matched;
  };
  std::vector<record> records;
  keyTable table;
  std::string firstRaw;

  Status seal() {
    block b;
    // n goes into compress2 as the room available and comes back as the length written.
    // compressBound gives the worst case, so the shared buffer grows only when a larger block
    // arrives.
    uLongf n = compressBound(static_cast<uLong>(open.size()));
    if (n > deflatedSize) {
      deflated = std::make_unique_for_overwrite<unsigned char[]>(n);
      deflatedSize = n;
    }
    int rc = compress2(deflated.get(), &n, reinterpret_cast<const Bytef*>(open.data()),
                       static_cast<uLong>(open.size()), 1);
    if (rc == Z_MEM_ERROR) return fail("out of memory");
    if (rc != Z_OK) return fail("deflate: error " + std::to_string(rc));
    // Copied to its exact size, so a kept block does not hold on to the worst-case room.
    b.data = std::make_unique_for_overwrite<unsigned char[]>(n);
    std::memcpy(b.data.get(), deflated.get(), n);
    b.packed = n;
    b.size = open.size();
    // The block takes the number it had while open, which is blocks.size() before the push, so
    // records already pointing to it stay right.
    blocks.push_back(std::move(b));
    open.clear();
    return {};
  }

  // Keeps line; its place goes into r.
  Status keep(std::string_view line, record& r) {
    // With 16000 bytes open, a line of 500 would pass 16384, so the block is sealed and the line
    // starts the next at offset 0. A line longer than kBlock gets into an empty block whole, since
    // lines are never split.
    if (!open.empty() && open.size() + line.size() > kBlock) {
      if (auto st = seal(); !st) return st;
    }
    if (blocks.size() >= UINT32_MAX) return fail("begin manifest is too large");
    r.block = static_cast<uint32_t>(blocks.size());
    r.offset = static_cast<uint32_t>(open.size());
    r.size = static_cast<uint32_t>(line.size());  // lines are at most 4 MiB
    open.append(line);
    return {};
  }

  // The view points into the open block or the cache, so it holds until the next call of line or
  // keep.
  Result<std::string_view> line(const record& r) {
    if (r.block == blocks.size()) return std::string_view(open).substr(r.offset, r.size);
    // Records of one block read in a row cost one inflate.
    if (cached != r.block) {
      const block& b = blocks[r.block];
      cache.resize(b.size);
      uLongf n = b.size;
      int rc = uncompress(reinterpret_cast<Bytef*>(cache.data()), &n, b.data.get(),
                          static_cast<uLong>(b.packed));
      if (rc == Z_MEM_ERROR) return fail("out of memory");
      if (rc != Z_OK || n != b.size) return fail("inflate: error " + std::to_string(rc));
      cached = r.block;
    }
    return std::string_view(cache).substr(r.offset, r.size);
  }

  // The key of a record, for the table.
  auto keyOf() const {
    return [this](uint32_t i) { return records[i].key; };
  }
  // The record number of key k, or keyTable::kNone.
  uint32_t find(uint64_t k) const { return table.find(k, keyOf()); }
};

beginTable::beginTable() : impl_(std::make_unique<Impl>()) {}
beginTable::~beginTable() = default;
// A moved-from table has no Impl and must not be used for a pass.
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
    // The first record read, whatever its place in walk order; pass gives it to the sink as the
    // begin root.
    if (m.records.empty()) m.firstRaw.assign(raw);
    const uint64_t k = pathKey(m.key, raw);
    uint32_t r = m.find(k);
    if (r == keyTable::kNone) {
      // kNone is the answer for a missing key, so no record may have it as its number.
      if (m.records.size() >= keyTable::kNone) {
        return fail(Error("begin manifest has too many records").wrap("load begin manifest"));
      }
      r = static_cast<uint32_t>(m.records.size());
      m.records.push_back({k, 0, 0, 0, false});
      // The record is pushed first because the table reads keys through records[i].
      m.table.add(r, m.keyOf());
    }
    // A later line of a path replaces the earlier one and keeps its place.
    if (auto st = m.keep(reader.line(), m.records[r]); !st) {
      return fail(st.error().wrap("load begin manifest"));
    }
  }
  return t;
}

// Added and matched paths come in the end manifest's order, deletions after it in the begin
// manifest's. They have to wait, since a begin path is known to be gone only when the whole end
// has been read.
Result<changeCounts> beginTable::pass(Source* end, changeSink* sink) {
  Impl& m = *impl_;
  // Cleared so that matches from an earlier pass do not hide deletions in this one.
  for (auto& r : m.records) r.matched = false;
  manifestReader reader(end, "end manifest line");
  manifestEntry e, b;
  std::string scratch, bScratch, cmpScratch;
  changeCounts counts;
  auto hand = [&](const reportChange& ch) -> Status {
    count(counts, ch.kind);
    return sink->take(ch);
  };
  // A kept line decoded before, so it decodes again.
  auto decodeKept = [&b, &m](const Impl::record& r) -> Status {
    // Each call overwrites b, so a change that points to it is handed on before the next call.
    auto line = m.line(r);
    if (!line) return fail(line.error().wrap("load begin manifest"));
    if (auto st = decodeManifestLine(*line, b); !st) {
      return fail(st.error().wrap("begin manifest line").wrap("load begin manifest"));
    }
    return {};
  };
  // Counts distinct paths: three lines for two paths give 2.
  counts.beginPaths = m.records.size();
  if (!m.records.empty()) sink->beginRoot(m.firstRaw);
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
    const uint32_t ri = m.find(pathKey(m.key, raw));
    if (ri == keyTable::kNone) {
      if (auto st = hand({reportKind::added, nullptr, &e, raw}); !st) return fail(st.error());
      continue;
    }
    Impl::record& r = m.records[ri];
    // Set before the comparison, so that a pair without a change is not reported as deleted below.
    r.matched = true;
    if (auto st = decodeKept(r); !st) return fail(st.error());
    reportChange ch{reportKind::modified, &b, &e, raw};
    if (classifyPair(&ch, &cmpScratch)) {
      if (auto st = hand(ch); !st) return fail(st.error());
    }
  }
  // Still first means the end manifest had no records, so the begin path serves as root before the
  // deletions.
  if (first && !m.records.empty()) sink->root(m.firstRaw);
  for (const Impl::record& r : m.records) {
    if (r.matched) continue;
    if (auto st = decodeKept(r); !st) return fail(st.error());
    if (auto st = hand({reportKind::deleted, &b, nullptr, rawPath(b, &bScratch)}); !st) {
      return fail(st.error());
    }
  }
  return counts;
}

}  // namespace vk
