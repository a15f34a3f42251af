#include "delta/begin_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/text.h"
#include "delta/key_table.h"
#include "delta/manifest_reader.h"

namespace vk {

std::string_view rawPath(const manifestEntry& e, std::string* scratch) {
  if (!e.PathB64.empty() && decodeBase64(e.PathB64, scratch)) return *scratch;
  return e.Path;
}

Result<indexKeys> randomIndexKeys() {
  indexKeys keys;
  for (sipKey* k : {&keys.path, &keys.lo, &keys.hi}) {
    auto r = randomSipKey();
    if (!r) return std::unexpected(r.error());
    *k = *r;
  }
  return keys;
}

namespace {

// One begin record, 32 bytes. What a and b hold depends on the type: size
// and modification time for "f", the target's digest for "l" with a target,
// the type's digest for a type text longer than one byte, else nothing.
// aux packs, from the low bits up: the number of the record's digest slot
// (48 bits), the type byte (8 bits), the type kind (2 bits) and the flags.
struct Record {
  uint64_t key;
  uint64_t a;
  uint64_t b;
  uint64_t aux;
};
static_assert(sizeof(Record) == 32);

constexpr uint64_t kSlotMask = (uint64_t{1} << 48) - 1;
constexpr int kTypeShift = 48;
constexpr int kKindShift = 56;
constexpr uint64_t kKindMask = uint64_t{3} << kKindShift;
// Type kinds: no type, one byte held in aux, a longer text as its digest.
constexpr uint64_t kKindEmpty = 0, kKindByte = 1, kKindDigest = 2;
constexpr uint64_t kHasLink = uint64_t{1} << 58;
constexpr uint64_t kHasHash = uint64_t{1} << 59;
constexpr uint64_t kMatched = uint64_t{1} << 60;
constexpr uint64_t kHashHex = uint64_t{1} << 61;  // the slot holds 32 bytes of hex
constexpr uint64_t kHasSlot = uint64_t{1} << 62;  // a slot is assigned, used or not
constexpr uint64_t kStrict = uint64_t{1} << 63;   // a strict record; its digest is in strict
static_assert((kSlotMask & (uint64_t{0xff} << kTypeShift)) == 0 &&
                  ((kSlotMask | (uint64_t{0xff} << kTypeShift)) & kKindMask) == 0 &&
                  ((kSlotMask | (uint64_t{0xff} << kTypeShift) | kKindMask) &
                   (kHasLink | kHasHash | kMatched | kHashHex | kHasSlot | kStrict)) == 0,
              "the fields packed into aux overlap");

constexpr int kRecordChunkShift = 12;  // 4096 records (128 KiB) per chunk
constexpr size_t kRecordChunk = size_t{1} << kRecordChunkShift;

// Content digests ("h") of "f" records, 32 bytes each. A record keeps its
// slot when a later record under its key has no digest, so there are never
// more slots than records.
struct HashSlot {
  unsigned char b[32];
};
constexpr int kSlotChunkShift = 11;  // 2048 slots (64 KiB) per chunk
constexpr size_t kSlotChunk = size_t{1} << kSlotChunkShift;

constexpr uint32_t kEmptySlot = keyTable::kNone;
// Record numbers are u32 and one value marks an empty slot.
constexpr size_t kRecordLimit = kEmptySlot;

struct digest128 {
  uint64_t lo, hi;
};

digest128 digestOf(const indexKeys& k, std::string_view s) {
  return {sipHash13(k.lo, s), sipHash13(k.hi, s)};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The stored form of a content digest: 64 lower-case hex digits as their 32
// bytes (true), any other text as its 128-bit digest followed by zeros.
bool hashForm(const indexKeys& k, std::string_view h, HashSlot* out) {
  if (h.size() == 64) {
    size_t i = 0;
    for (; i < 32; i++) {
      int hi = hexValue(h[2 * i]), lo = hexValue(h[2 * i + 1]);
      if (hi < 0 || lo < 0) break;
      out->b[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (i == 32) return true;
  }
  digest128 d = digestOf(k, h);
  std::memset(out->b, 0, sizeof out->b);
  std::memcpy(out->b, &d.lo, 8);
  std::memcpy(out->b + 8, &d.hi, 8);
  return false;
}

}  // namespace

struct beginIndex::Impl {
  Impl(const indexKeys& k, size_t limit, xattrCover cover)
      : keys(k), maxRecords(std::min(limit, kRecordLimit)), runCover(cover), keyer(k.path) {}

  indexKeys keys;

  // Dense record store in fixed chunks.
  std::vector<std::unique_ptr<Record[]>> records;
  size_t count = 0;
  size_t matchedCount = 0;
  size_t maxRecords;
  bool full = false;
  // The attribute items the end run's records cover: a begin record's
  // strict digest takes only the items both cover.
  xattrCover runCover;

  keyTable table;

  std::vector<std::unique_ptr<HashSlot[]>> hashes;
  size_t hashCount = 0;

  // The digest of the strict fields (strictImage) of strict records, 16
  // bytes per record, in chunks beside the record chunks; a chunk exists
  // only once a strict record falls into it, so a manifest without strict
  // records costs nothing here.
  std::vector<std::unique_ptr<digest128[]>> strict;
  std::string imageScratch, textScratch;

  std::string pathScratch;
  std::string linkScratch;
  pathKeyer keyer;
  // The record after the last one classify found: the end walk mostly
  // visits paths in the order the begin manifest lists them.
  size_t nextRec = 0;

  const Record& recAt(uint32_t i) const {
    return records[i >> kRecordChunkShift][i & (kRecordChunk - 1)];
  }
  Record& rec(uint32_t i) { return const_cast<Record&>(recAt(i)); }

  HashSlot& hashAt(uint64_t aux) {
    uint64_t i = aux & kSlotMask;
    return hashes[i >> kSlotChunkShift][i & (kSlotChunk - 1)];
  }
  const HashSlot& hashAt(uint64_t aux) const { return const_cast<Impl*>(this)->hashAt(aux); }

  // The key of a record, for the table.
  auto keyOf() const {
    return [this](uint32_t i) { return recAt(i).key; };
  }
  // The record number for key, or kEmptySlot.
  uint32_t find(uint64_t key) const { return table.find(key, keyOf()); }

  // A fresh digest slot number.
  uint64_t newHashSlot() {
    VK_DCHECK(hashCount < kSlotMask);
    if ((hashCount & (kSlotChunk - 1)) == 0) {
      hashes.push_back(std::make_unique_for_overwrite<HashSlot[]>(kSlotChunk));
    }
    return hashCount++;
  }

  digest128& strictAt(uint32_t i) { return strict[i >> kRecordChunkShift][i & (kRecordChunk - 1)]; }
  const digest128& strictAt(uint32_t i) const { return const_cast<Impl*>(this)->strictAt(i); }

  // The low bit of a strict digest says whether the record carries the
  // full strict set; the end record is digested on what both recorded. The
  // next bit: it holds a racy digest or its mark (wantsContent). The six
  // bits above: the attribute items the begin record covers
  // (recordXattrCover); the digest is taken over those the end run covers
  // too, and the end record's over the same.
  static constexpr int kCoverShift = 2;
  static constexpr uint64_t kLowBits = 0xff;
  static_assert((uint64_t{kXattrCoverAll} << kCoverShift) <= kLowBits);
  digest128 strictDigest(const manifestEntry& e, bool allKeys, xattrCover own, xattrCover cover) {
    strictImage(e, &imageScratch, &textScratch, allKeys, true, cover);
    digest128 d = digestOf(keys, imageScratch);
    d.lo = (d.lo & ~kLowBits) | (allKeys ? 1 : 0) |
           (!e.RacyHash.empty() || e.RacyOver != 0 ? 2 : 0) | uint64_t{own} << kCoverShift;
    return d;
  }

  // Fills record number i from e, keeping its key, matched flag and digest slot.
  void fill(uint32_t i, const manifestEntry& e) {
    Record& r = rec(i);
    uint64_t aux = r.aux & (kMatched | kHasSlot | kSlotMask);
    if (e.Strict) {
      const size_t chunk = i >> kRecordChunkShift;
      if (strict.size() <= chunk) strict.resize(chunk + 1);
      if (!strict[chunk]) strict[chunk] = std::make_unique_for_overwrite<digest128[]>(kRecordChunk);
      const xattrCover own = recordXattrCover(e);
      strictAt(i) = strictDigest(e, fullStrict(e), own, static_cast<xattrCover>(own & runCover));
      aux |= kStrict;
    }
    uint64_t a = 0, b = 0;
    if (e.Type.size() == 1) {
      unsigned char t = static_cast<unsigned char>(e.Type[0]);
      aux |= (kKindByte << kKindShift) | (uint64_t{t} << kTypeShift);
      if (t == kTypeFile[0]) {
        a = std::bit_cast<uint64_t>(e.Size);
        b = std::bit_cast<uint64_t>(e.Mtim);
        if (!e.Hash.empty()) {
          if (!(aux & kHasSlot)) aux |= kHasSlot | newHashSlot();
          aux |= kHasHash;
          if (hashForm(keys, e.Hash, &hashAt(aux))) aux |= kHashHex;
        }
      } else if (t == kTypeLink[0] && !e.Link.empty()) {
        aux |= kHasLink;
        digest128 d = digestOf(keys, e.Link);
        a = d.lo;
        b = d.hi;
      }
    } else if (!e.Type.empty()) {
      aux |= kKindDigest << kKindShift;
      digest128 d = digestOf(keys, e.Type);
      a = d.lo;
      b = d.hi;
    }
    // The slot number stays within its field, and the fields do not overlap.
    VK_DCHECK((aux & kSlotMask) < hashCount || !(aux & kHasSlot));
    r.a = a;
    r.b = b;
    r.aux = aux;
  }

  void put(uint64_t key, const manifestEntry& e) {
    if (full) return;
    uint32_t r = find(key);
    if (r != kEmptySlot) {
      fill(r, e);
      return;
    }
    if (count >= maxRecords) {
      full = true;
      return;
    }
    if ((count & (kRecordChunk - 1)) == 0 && (count >> kRecordChunkShift) == records.size()) {
      records.push_back(std::make_unique_for_overwrite<Record[]>(kRecordChunk));
    }
    Record& nr = rec(static_cast<uint32_t>(count));
    nr.key = key;
    nr.aux = 0;
    fill(static_cast<uint32_t>(count), e);
    table.add(static_cast<uint32_t>(count), keyOf());
    count++;
  }

  bool sameDigest(const Record& r, std::string_view s) const {
    digest128 d = digestOf(keys, s);
    return d.lo == r.a && d.hi == r.b;
  }

  changeKind classify(const manifestEntry& e) {
    uint64_t key = keyer.key(rawPath(e, &pathScratch));
    // Keys of records are distinct, so a record holding key is the one the
    // table would give.
    uint32_t ri;
    if (nextRec < count && rec(static_cast<uint32_t>(nextRec)).key == key) {
      ri = static_cast<uint32_t>(nextRec);
    } else {
      ri = find(key);
      if (ri == kEmptySlot) return changeKind::added;
    }
    nextRec = size_t{ri} + 1;
    Record& r = rec(ri);
    if (!(r.aux & kMatched)) {
      r.aux |= kMatched;
      matchedCount++;
    }
    return compareRecords(recordView{*this, r, ri}, e, &linkScratch);
  }

  bool wantsContent(const manifestEntry& e) {
    uint32_t ri = find(keyer.key(rawPath(e, &pathScratch)));
    if (ri == kEmptySlot) return false;
    const Record& r = rec(ri);
    return (r.aux & kStrict) != 0 && (strictAt(ri).lo & 2) != 0;
  }

  // A compact record as the begin side of the change rule.
  struct recordView {
    Impl& ix;
    const Record& r;
    uint32_t i;
    bool sameType(std::string_view t) const {
      switch ((r.aux & kKindMask) >> kKindShift) {
        case kKindEmpty: return t.empty();
        case kKindDigest: return t.size() > 1 && ix.sameDigest(r, t);
        default:
          return t.size() == 1 &&
                 static_cast<unsigned char>(t[0]) == ((r.aux >> kTypeShift) & 0xff);
      }
    }
    bool sameSizeAndTime(int64_t size, double mtime) const {
      return size == std::bit_cast<int64_t>(r.a) && mtime == std::bit_cast<double>(r.b);
    }
    bool hasHash() const { return (r.aux & kHasHash) != 0; }
    bool sameHash(std::string_view h) const {
      HashSlot slot;
      bool hex = hashForm(ix.keys, h, &slot);
      return hex == ((r.aux & kHashHex) != 0) &&
             std::memcmp(slot.b, ix.hashAt(r.aux).b, sizeof slot.b) == 0;
    }
    bool sameLink(std::string_view lt) const {
      if (lt.empty() || !(r.aux & kHasLink)) return lt.empty() == !(r.aux & kHasLink);
      return ix.sameDigest(r, lt);
    }
    bool strict() const { return (r.aux & kStrict) != 0; }
    bool sameStrict(const manifestEntry& e) const {
      const digest128& mine = ix.strictAt(i);
      const auto own = static_cast<xattrCover>((mine.lo >> kCoverShift) & kXattrCoverAll);
      const auto cover = static_cast<xattrCover>(own & ix.runCover & recordXattrCover(e));
      const digest128 d = ix.strictDigest(e, (mine.lo & 1) != 0 && fullStrict(e), own, cover);
      return d.lo == mine.lo && d.hi == mine.hi;
    }
  };

  size_t memory() const {
    size_t n = sizeof(*this) + records.capacity() * sizeof(records[0]) +
               records.size() * kRecordChunk * sizeof(Record) + table.memoryBytes() +
               hashes.capacity() * sizeof(hashes[0]) +
               hashes.size() * kSlotChunk * sizeof(HashSlot) +
               strict.capacity() * sizeof(strict[0]);
    for (const auto& c : strict) {
      if (c) n += kRecordChunk * sizeof(digest128);
    }
    // Heap buffers only; a short text lives inside the string object.
    if (pathScratch.capacity() > 15) n += pathScratch.capacity() + 1;
    if (linkScratch.capacity() > 15) n += linkScratch.capacity() + 1;
    if (imageScratch.capacity() > 15) n += imageScratch.capacity() + 1;
    if (textScratch.capacity() > 15) n += textScratch.capacity() + 1;
    return n + keyer.memoryBytes();
  }
};

beginIndex::beginIndex(const indexKeys& keys, size_t maxRecords, xattrCover runCover)
    : impl_(std::make_unique<Impl>(keys, maxRecords, runCover)) {}
beginIndex::~beginIndex() = default;
beginIndex::beginIndex(beginIndex&&) noexcept = default;
beginIndex& beginIndex::operator=(beginIndex&&) noexcept = default;

const indexKeys& beginIndex::keys() const { return impl_->keys; }

void beginIndex::put(const manifestEntry& e) {
  impl_->put(impl_->keyer.key(rawPath(e, &impl_->pathScratch)), e);
}

void beginIndex::put(uint64_t key, const manifestEntry& e) { impl_->put(key, e); }

Status beginIndex::status() const {
  if (impl_->full) return fail("begin manifest has too many records");
  return {};
}

changeKind beginIndex::classify(const manifestEntry& e) { return impl_->classify(e); }

bool beginIndex::wantsContent(const manifestEntry& e) { return impl_->wantsContent(e); }

int64_t beginIndex::deletedCount() const {
  return static_cast<int64_t>(impl_->count - impl_->matchedCount);
}

int64_t beginIndex::size() const { return static_cast<int64_t>(impl_->count); }

size_t beginIndex::memoryBytes() const { return impl_->memory(); }

Result<beginIndex> loadBeginIndexFrom(Source* src, const indexKeys& keys, const Deadline& deadline,
                                      xattrCover runCover) {
  manifestReader reader(src, "begin manifest line", deadline);
  beginIndex idx(keys, SIZE_MAX, runCover);
  manifestEntry e;
  for (;;) {
    auto more = reader.next(e);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    if (!idx.firstPath()) {
      std::string scratch;
      idx.setFirstPath(rawPath(e, &scratch));
    }
    idx.put(e);
    if (auto st = idx.status(); !st) return fail(st.error());
  }
  return idx;
}

Result<beginIndex> loadBeginIndex(const std::string& path, const Deadline& deadline, Env* env,
                                  xattrCover runCover) {
  auto keys = randomIndexKeys();
  if (!keys) return fail(keys.error());
  auto fd = env->openRead(path);
  if (!fd) return fail(fd.error());
  FdSource src(env, *fd, path);
  // The decompressor is gone when this returns; the file goes after it.
  Result<beginIndex> r = loadBeginIndexFrom(&src, *keys, deadline, runCover);
  env->closeFd(*fd);
  return r;
}

}  // namespace vk
