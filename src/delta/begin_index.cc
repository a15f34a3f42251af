#include "delta/begin_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"
#include "delta/gzip_reader.h"
#include "delta/line_reader.h"
#include "delta/manifest_decode.h"

namespace vk {

std::string_view rawPath(const manifestEntry& e, std::string* scratch) {
  if (!e.PathB64.empty() && decodeBase64(e.PathB64, scratch)) return *scratch;
  return e.Path;
}

namespace {

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a state h carried over n more bytes.
inline uint64_t fnvOver(uint64_t h, const char* p, size_t n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    h = (h ^ b[i]) * kFnvPrime;
    h = (h ^ b[i + 1]) * kFnvPrime;
    h = (h ^ b[i + 2]) * kFnvPrime;
    h = (h ^ b[i + 3]) * kFnvPrime;
  }
  for (; i < n; i++) h = (h ^ b[i]) * kFnvPrime;
  return h;
}

}  // namespace

uint64_t pathKey(std::string_view raw) { return fnvOver(kFnvBasis, raw.data(), raw.size()); }

namespace {

// Length of the common prefix of a and b.
size_t commonPrefix(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) i++;
  return i;
}

}  // namespace

uint64_t pathKeyer::key(std::string_view raw) {
  size_t common = commonPrefix(prev_, raw);
  // States hashed over bytes that raw shares with prev_ stay valid.
  while (!marks_.empty() && marks_.back().end > common) marks_.pop_back();
  size_t start = 0;
  uint64_t h = kFnvBasis;
  if (!marks_.empty()) {
    start = marks_.back().end;
    h = marks_.back().state;
  }
  const char* p = raw.data();
  for (size_t i = start; i < raw.size();) {
    const void* slash = std::memchr(p + i, '/', raw.size() - i);
    if (slash == nullptr) {
      h = fnvOver(h, p + i, raw.size() - i);
      break;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(slash) - p) + 1;
    h = fnvOver(h, p + i, end - i);
    marks_.push_back({end, h});
    i = end;
  }
  prev_.resize(start);
  prev_.append(raw.data() + start, raw.size() - start);
  return h;
}

size_t pathKeyer::memoryBytes() const {
  size_t n = marks_.capacity() * sizeof(Mark);
  // A short text lives inside the string object.
  if (prev_.capacity() > 15) n += prev_.capacity() + 1;
  return n;
}

namespace {

// One begin record, 32 bytes. aux packs, from the low bits up: the arena
// offset of the record's variable data (48 bits), the type byte (8 bits),
// the type kind (2 bits) and the flags.
struct Record {
  uint64_t key;
  int64_t size;
  double mtim;
  uint64_t aux;
};
static_assert(sizeof(Record) == 32);

constexpr uint64_t kOffsetMask = (uint64_t{1} << 48) - 1;
constexpr int kTypeShift = 48;
constexpr int kKindShift = 56;
constexpr uint64_t kKindMask = uint64_t{3} << kKindShift;
// Type kinds: no type, one byte held in aux, any other text in the arena.
constexpr uint64_t kKindEmpty = 0, kKindByte = 1, kKindArena = 2;
constexpr uint64_t kHasLink = uint64_t{1} << 58;
constexpr uint64_t kHasHash = uint64_t{1} << 59;
constexpr uint64_t kMatched = uint64_t{1} << 60;

constexpr int kRecordChunkShift = 12;  // 4096 records (128 KiB) per chunk
constexpr size_t kRecordChunk = size_t{1} << kRecordChunkShift;

// Arena offsets are chunk number << 22 | start within the chunk. An item
// starts below 4 MiB in its chunk: standard chunks are at most 4 MiB and an
// item too big for one gets a chunk of its own, starting at 0.
constexpr int kArenaShift = 22;
constexpr size_t kArenaChunkMax = size_t{1} << kArenaShift;
constexpr size_t kArenaChunkMin = size_t{64} << 10;
constexpr uint64_t kArenaMaxChunks = uint64_t{1} << (48 - kArenaShift);

constexpr uint32_t kEmptySlot = std::numeric_limits<uint32_t>::max();
// Record numbers are u32 and one value marks an empty slot.
constexpr size_t kRecordLimit = kEmptySlot;
constexpr size_t kMinSlots = 1024;

size_t varintLen(size_t n) {
  size_t len = 1;
  while (n >= 0x80) {
    n >>= 7;
    len++;
  }
  return len;
}

unsigned char* putVarint(unsigned char* p, size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<unsigned char>(n);
  return p;
}

const unsigned char* getVarint(const unsigned char* p, size_t* n) {
  size_t v = 0;
  int shift = 0;
  while (*p & 0x80) {
    v |= size_t{*p++ & 0x7fu} << shift;
    shift += 7;
  }
  *n = v | (size_t{*p++} << shift);
  return p;
}

// Appends s with each byte that is not part of well-formed UTF-8 replaced
// by U+FFFD, the form the manifest stores texts in.
void appendReplaced(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t k = utf8CharLen(s.substr(i));
    if (k == 0) {
      out.append("\xEF\xBF\xBD");
      i++;
    } else {
      out.append(s.data() + i, k);
      i += k;
    }
  }
}

}  // namespace

struct beginIndex::Impl {
  explicit Impl(size_t limit) : maxRecords(std::min(limit, kRecordLimit)) {}

  // Dense record store in fixed chunks.
  std::vector<std::unique_ptr<Record[]>> records;
  size_t count = 0;
  size_t matchedCount = 0;
  size_t maxRecords;
  bool full = false;

  // Open addressing over record numbers, linear probing.
  std::unique_ptr<uint32_t[]> slots;
  size_t slotCount = 0;  // zero or a power of two
  int slotBits = 0;

  // Type texts other than one byte, link targets and digests, each
  // varint-length-prefixed; one record's items lie together in one chunk.
  struct ArenaChunk {
    std::unique_ptr<unsigned char[]> data;
    size_t cap;
  };
  std::vector<ArenaChunk> arena;
  size_t cur = 0;       // chunk taking standard items (valid when curCap > 0)
  size_t curUsed = 0;
  size_t curCap = 0;
  size_t arenaBytes = 0;

  std::string pathScratch;
  std::string linkScratch;
  pathKeyer keyer;
  // The record after the last one classify found: the end walk mostly
  // visits paths in the order the begin manifest lists them.
  size_t nextRec = 0;

  Record& rec(uint32_t i) { return records[i >> kRecordChunkShift][i & (kRecordChunk - 1)]; }

  size_t home(uint64_t key) const {
    // Fibonacci hashing spreads all key bits into the top bits.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - slotBits));
  }

  // The record number for key, or kEmptySlot.
  uint32_t find(uint64_t key) {
    if (slotCount == 0) return kEmptySlot;
    size_t mask = slotCount - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
      uint32_t r = slots[i];
      if (r == kEmptySlot || rec(r).key == key) return r;
    }
  }

  void place(uint32_t r, uint64_t key) {
    size_t mask = slotCount - 1;
    size_t i = home(key);
    while (slots[i] != kEmptySlot) i = (i + 1) & mask;
    slots[i] = r;
  }

  // Doubles the table. The old one is freed first: record keys are
  // distinct, so the records themselves rebuild the table.
  void grow() {
    size_t n = slotCount == 0 ? kMinSlots : slotCount * 2;
    slots.reset();
    slots = std::make_unique_for_overwrite<uint32_t[]>(n);
    std::fill_n(slots.get(), n, kEmptySlot);
    slotCount = n;
    slotBits = std::countr_zero(n);
    for (size_t i = 0; i < count; i++) {
      uint32_t r = static_cast<uint32_t>(i);
      place(r, rec(r).key);
    }
  }

  // Reserves n contiguous arena bytes; returns the packed offset, or false
  // when offsets would not fit.
  bool arenaAlloc(size_t n, uint64_t* off, unsigned char** p) {
    if (curCap > 0 && curCap - curUsed >= n) {
      *off = (uint64_t{cur} << kArenaShift) | curUsed;
      *p = arena[cur].data.get() + curUsed;
      curUsed += n;
      return true;
    }
    if (arena.size() >= kArenaMaxChunks) return false;
    size_t idx = arena.size();
    if (n > kArenaChunkMax) {
      arena.push_back({std::make_unique_for_overwrite<unsigned char[]>(n), n});
      arenaBytes += n;
      *off = uint64_t{idx} << kArenaShift;
      *p = arena[idx].data.get();
      return true;
    }
    size_t cap = std::clamp(curCap * 2, kArenaChunkMin, kArenaChunkMax);
    cap = std::max(cap, n);
    arena.push_back({std::make_unique_for_overwrite<unsigned char[]>(cap), cap});
    arenaBytes += cap;
    cur = idx;
    curCap = cap;
    curUsed = n;
    *off = uint64_t{idx} << kArenaShift;
    *p = arena[idx].data.get();
    return true;
  }

  const unsigned char* arenaAt(uint64_t aux) const {
    uint64_t off = aux & kOffsetMask;
    return arena[off >> kArenaShift].data.get() + (off & (kArenaChunkMax - 1));
  }

  // Fills r's fields from e, keeping r's key and matched flag.
  bool fill(Record& r, const manifestEntry& e) {
    uint64_t aux = r.aux & kMatched;
    size_t extra = 0;
    if (e.Type.size() == 1) {
      aux |= (kKindByte << kKindShift) |
             (uint64_t{static_cast<unsigned char>(e.Type[0])} << kTypeShift);
    } else if (!e.Type.empty()) {
      aux |= kKindArena << kKindShift;
      extra += varintLen(e.Type.size()) + e.Type.size();
    }
    if (!e.Link.empty()) {
      aux |= kHasLink;
      extra += varintLen(e.Link.size()) + e.Link.size();
    }
    if (!e.Hash.empty()) {
      aux |= kHasHash;
      extra += varintLen(e.Hash.size()) + e.Hash.size();
    }
    if (extra > 0) {
      uint64_t off;
      unsigned char* p;
      if (!arenaAlloc(extra, &off, &p)) return false;
      aux |= off;
      auto item = [&p](std::string_view s) {
        p = putVarint(p, s.size());
        std::memcpy(p, s.data(), s.size());
        p += s.size();
      };
      if (e.Type.size() > 1) item(e.Type);
      if (!e.Link.empty()) item(e.Link);
      if (!e.Hash.empty()) item(e.Hash);
    }
    r.size = e.Size;
    r.mtim = e.Mtim;
    r.aux = aux;
    return true;
  }

  // The record's arena items in order: type (kind arena), link, hash.
  struct Texts {
    std::string_view type, link, hash;
  };
  Texts texts(const Record& r) const {
    Texts t;
    uint64_t kind = (r.aux & kKindMask) >> kKindShift;
    if (kind == kKindArena || (r.aux & (kHasLink | kHasHash))) {
      const unsigned char* p = arenaAt(r.aux);
      auto take = [&p]() {
        size_t n;
        p = getVarint(p, &n);
        std::string_view v(reinterpret_cast<const char*>(p), n);
        p += n;
        return v;
      };
      if (kind == kKindArena) t.type = take();
      if (r.aux & kHasLink) t.link = take();
      if (r.aux & kHasHash) t.hash = take();
    }
    return t;
  }

  bool sameType(const Record& r, std::string_view type, const Texts& t) const {
    switch ((r.aux & kKindMask) >> kKindShift) {
      case kKindEmpty:
        return type.empty();
      case kKindByte:
        return type.size() == 1 &&
               static_cast<unsigned char>(type[0]) == ((r.aux >> kTypeShift) & 0xff);
      default:
        return type == t.type;
    }
  }

  void put(uint64_t key, const manifestEntry& e) {
    if (full) return;
    uint32_t r = find(key);
    if (r != kEmptySlot) {
      if (!fill(rec(r), e)) full = true;
      return;
    }
    if (count >= maxRecords) {
      full = true;
      return;
    }
    if ((count + 1) * 10 > slotCount * 7) grow();
    if ((count & (kRecordChunk - 1)) == 0 && (count >> kRecordChunkShift) == records.size()) {
      records.push_back(std::make_unique_for_overwrite<Record[]>(kRecordChunk));
    }
    Record& nr = rec(static_cast<uint32_t>(count));
    nr.key = key;
    nr.aux = 0;
    if (!fill(nr, e)) {
      full = true;
      return;
    }
    place(static_cast<uint32_t>(count), key);
    count++;
  }

  const char* classify(const manifestEntry& e) {
    uint64_t key = keyer.key(rawPath(e, &pathScratch));
    // Keys of records are distinct, so a record holding key is the one the
    // table would give.
    uint32_t ri;
    if (nextRec < count && rec(static_cast<uint32_t>(nextRec)).key == key) {
      ri = static_cast<uint32_t>(nextRec);
    } else {
      ri = find(key);
      if (ri == kEmptySlot) return "added";
    }
    nextRec = size_t{ri} + 1;
    Record& r = rec(ri);
    if (!(r.aux & kMatched)) {
      r.aux |= kMatched;
      matchedCount++;
    }
    Texts t = texts(r);
    if (!sameType(r, e.Type, t)) return "modified";
    if (e.Type == "f") {
      if (e.Size != r.size || e.Mtim != r.mtim) return "modified";
      if (!e.Hash.empty() && !t.hash.empty() && e.Hash != t.hash) return "modified";
    } else if (e.Type == "l") {
      std::string_view link = e.Link;
      if (!validUtf8(link)) {
        // The stored target went through the manifest text, which replaces
        // ill-formed bytes; compare like with like.
        linkScratch.clear();
        appendReplaced(linkScratch, link);
        link = linkScratch;
      }
      if (link != t.link) return "modified";
    }
    return "";
  }

  size_t memory() const {
    size_t n = sizeof(*this) + records.capacity() * sizeof(records[0]) +
               records.size() * kRecordChunk * sizeof(Record) + slotCount * sizeof(uint32_t) +
               arena.capacity() * sizeof(ArenaChunk) + arenaBytes;
    // Heap buffers only; a short text lives inside the string object.
    if (pathScratch.capacity() > 15) n += pathScratch.capacity() + 1;
    if (linkScratch.capacity() > 15) n += linkScratch.capacity() + 1;
    return n + keyer.memoryBytes();
  }
};

beginIndex::beginIndex() : impl_(std::make_unique<Impl>(kRecordLimit)) {}
beginIndex::beginIndex(size_t maxRecords) : impl_(std::make_unique<Impl>(maxRecords)) {}
beginIndex::~beginIndex() = default;
beginIndex::beginIndex(beginIndex&&) noexcept = default;
beginIndex& beginIndex::operator=(beginIndex&&) noexcept = default;

void beginIndex::put(uint64_t key, const manifestEntry& e) { impl_->put(key, e); }

Status beginIndex::status() const {
  if (impl_->full) return fail("begin manifest has too many records");
  return {};
}

const char* beginIndex::classify(const manifestEntry& e) { return impl_->classify(e); }

int64_t beginIndex::deletedCount() const {
  return static_cast<int64_t>(impl_->count - impl_->matchedCount);
}

int64_t beginIndex::size() const { return static_cast<int64_t>(impl_->count); }

size_t beginIndex::memoryBytes() const { return impl_->memory(); }

namespace {

// The decompressed stream as a Source for the line reader. An error of the
// stream is kept and shown to the line reader as the end of the data, so
// the bytes after the last line feed still come out as a last line (and
// fail to decode first when they are cut off); the load reports the kept
// error once the lines are exhausted.
class gzipSource : public Source {
 public:
  explicit gzipSource(gzipReader* gz) : gz_(gz) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (err_) return size_t{0};
    auto k = gz_->read(buf, n);
    if (!k) {
      err_ = std::move(k.error());
      return size_t{0};
    }
    return *k;
  }
  std::optional<Error>& error() { return err_; }

 private:
  gzipReader* gz_;
  std::optional<Error> err_;
};

}  // namespace

Result<beginIndex> loadBeginIndexFrom(Source* src) {
  gzipReader gz(src);
  if (auto st = gz.start(); !st) return fail(st.error());
  gzipSource dec(&gz);
  lineReader lines(&dec, 65536, 4194304);
  beginIndex idx;
  manifestEntry e;
  std::string scratch;
  pathKeyer keyer;
  std::string_view line;
  for (;;) {
    auto more = lines.next(&line);
    if (!more) return fail(more.error());
    if (!*more) {
      if (dec.error()) return fail(std::move(*dec.error()));
      break;
    }
    if (auto st = decodeManifestLine(line, e); !st) {
      return fail(st.error().wrap("begin manifest line"));
    }
    idx.put(keyer.key(rawPath(e, &scratch)), e);
    if (auto st = idx.status(); !st) return fail(st.error());
  }
  return idx;
}

Result<beginIndex> loadBeginIndex(const std::string& path, Env* env) {
  auto fd = env->openRead(path);
  if (!fd) return fail(fd.error());
  FdSource src(env, *fd, path);
  // The decompressor is gone when this returns; the file goes after it.
  Result<beginIndex> r = loadBeginIndexFrom(&src);
  env->closeFd(*fd);
  return r;
}

}  // namespace vk
