/*
 * Turns deleted and added paths into renames over two passes. In the first, take() records both
 * kinds as candidates in one vector, in arrival order, and hands the change on untouched; settle()
 * then links candidates by index, first by identity, then by content, then by directory tree, and
 * marks what moved with its directory. In the second, the sink from apply() walks the same vector
 * in step with the incoming changes and puts one rename in place of a linked pair. Positions in
 * that vector serve as links, ids and replay order, so it must not be reordered, nor grown between
 * settle() and the end of the replay.
 */
#include "report/renames.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/keyed_map.h"
#include "base/text.h"

namespace vk {

namespace {

// Fields that every rename changes or that its proof makes equal: the
// status-change time (a rename sets it), inode, device and birth time.
constexpr fieldSet kMoveFields = fieldBit("c") | fieldBit("i") | fieldBit("dv") | fieldBit("bt");

// One added or deleted path with its record. A partner of -1 means unpaired; otherwise the two
// sides hold each other's index, and fields, entries, hidden and similarity are set alike on both.
struct candidate {
  bool added = false;
  std::string raw;
  manifestEntry e;
  int64_t partner = -1;  // index of the other side of a rename
  fieldSet fields = 0;
  uint64_t entries = 0;  // a directory moved whole: the entries below it
  bool hidden = false;   // moved with a directory that reads as one rename
  int similarity = -1;   // paired by likeness of content: the percent
};

// Zero and non-finite times count as unknown, so two records that both lack a birth time do not
// match on it.
bool knownTime(double t) { return std::isfinite(t) && t != 0; }

// The identity of a strict record: inode, device and birth time.
std::string identityKey(const manifestEntry& e) {
  std::string k = e.Type;
  k.push_back('\0');
  // The separators keep device 1, inode 23 ("1:23") apart from device 12, inode 3 ("12:3").
  k.append(std::to_string(e.Dev)).push_back(':');
  k.append(std::to_string(e.Ino)).push_back(':');
  // The bits of the double are compared, not its decimal text: std::to_string prints six decimals
  // and would merge times that differ by less.
  k.append(std::to_string(std::bit_cast<uint64_t>(e.Btim)));
  return k;
}

// The content of a record, when it can prove a rename: a regular file's
// digest of non-empty content, or a link's target (only when digests were
// taken); empty otherwise.
std::string contentKey(const manifestEntry& e, bool links) {
  // The type in front keeps a file's digest from matching a link whose target happens to be the
  // same text.
  if (e.Type == kTypeFile && e.Size > 0 && !e.Hash.empty()) return kTypeFile + e.Hash;
  if (e.Type == kTypeLink && links && !e.Link.empty()) return kTypeLink + e.Link;
  return {};
}

}  // namespace

struct renameFinder::Impl {
  explicit Impl(const sipKey& k) : nameKey(k) {}
  sipKey nameKey;
  std::vector<candidate> cands;
  bool digestsBegin = false, digestsEnd = false;
  bool keepModified = false;
  std::vector<beginFile> modified;

  // Runs on modified entries too, so a modified file with digests on both sides sets both flags
  // without being a candidate itself.
  void note(const reportChange& c) {
    if (c.begin && c.begin->Type == kTypeFile && !c.begin->Hash.empty()) digestsBegin = true;
    if (c.end && c.end->Type == kTypeFile && !c.end->Hash.empty()) digestsEnd = true;
  }

  // Links both ways; callers check first that d is a deleted, a an added candidate and that
  // neither has a partner. Zero fields afterwards mean that nothing changed besides the move,
  // which collapse() relies on.
  void pair(size_t d, size_t a) {
    candidate& x = cands[d];
    candidate& y = cands[a];
    x.partner = static_cast<int64_t>(a);
    y.partner = static_cast<int64_t>(d);
    x.fields = y.fields = differingFields(x.e, y.e) & ~kMoveFields;
  }

  // Pairs by a key: exactly one deleted and one added candidate with it.
  template <typename keyFn>
  void pairBy(keyFn key) {
    // The indices are those of the last candidate seen, so they mean something only while the
    // matching count is 1.
    struct seen {
      size_t deleted = 0, added = 0;
      size_t d = 0, a = 0;
    };
    keyedMap<std::string, seen> m(nameKey);
    for (size_t i = 0; i < cands.size(); i++) {
      std::string k = key(cands[i]);
      if (k.empty()) continue;
      seen& s = m[std::move(k)];
      if (cands[i].added) {
        s.added++;
        s.a = i;
      } else {
        s.deleted++;
        s.d = i;
      }
    }
    // The order of the map does not matter: a candidate yields one key, so no two entries compete
    // for it.
    for (const auto& [k, s] : m) {
      if (s.deleted != 1 || s.added != 1) continue;
      // Candidates paired earlier are still counted above. With two deleted and two added files of
      // one digest, where identity has paired one of each, the counts are 2 and 2 and the other
      // two stay unpaired.
      if (cands[s.d].partner >= 0 || cands[s.a].partner >= 0) continue;
      pair(s.d, s.a);
    }
  }

  // Whether a deleted candidate below oldPrefix pairs with the same name
  // below newPrefix.
  bool movedAlong(const candidate& d, std::string_view oldPrefix,
                  std::string_view newPrefix) const {
    // Expects d.raw to start with oldPrefix. With prefixes "/r/a/" and "/r/b/", "/r/a/s/2" paired
    // with "/r/b/s/2" leaves "s/2" on both sides and passes; a partner "/r/b/x" does not.
    if (d.partner < 0) return false;
    const std::string_view n = cands[static_cast<size_t>(d.partner)].raw;
    return n.starts_with(newPrefix) &&
           n.substr(newPrefix.size()) == std::string_view(d.raw).substr(oldPrefix.size());
  }

  // Sorts indices and leaves the candidates in place, since partners and ids are positions in
  // cands.
  std::vector<uint32_t> sortedSide(bool added) const {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < cands.size(); i++) {
      if (cands[i].added == added) v.push_back(static_cast<uint32_t>(i));
    }
    std::sort(v.begin(), v.end(),
              [this](uint32_t a, uint32_t b) { return cands[a].raw < cands[b].raw; });
    return v;
  }

  // The candidates of a side (sorted by path) below prefix.
  std::pair<std::vector<uint32_t>::const_iterator, std::vector<uint32_t>::const_iterator> below(
      const std::vector<uint32_t>& side, const std::string& prefix) const {
    // The prefix ends in "/", and paths that start with it lie together from here on. Searching is
    // needed because "/r/a-x" and "/r/a.b" sort between "/r/a" and "/r/a/1".
    auto lo =
        std::lower_bound(side.begin(), side.end(), prefix,
                         [this](uint32_t i, const std::string& p) { return cands[i].raw < p; });
    auto hi = lo;
    while (hi != side.end() && cands[*hi].raw.starts_with(prefix)) ++hi;
    return {lo, hi};
  }

  // A deleted and an added directory that no identity pairs, where every
  // deleted entry below the one pairs with the same name below the other
  // and nothing else was added below it: the same tree, moved. Deepest
  // first, so that a directory's subdirectories are paired before it.
  void pairDirectories() {
    const std::vector<uint32_t> deleted = sortedSide(false), added = sortedSide(true);
    keyedMap<std::string_view, size_t> addedAt(nameKey);
    // The keys are views into the candidates' own paths, valid because pairing changes links and
    // leaves paths alone.
    for (uint32_t i : added) addedAt.emplace(cands[i].raw, i);
    std::string oldPrefix, newPrefix;
    // A path sorts after its own prefixes, so walking backwards meets "/r/a/s" before "/r/a".
    for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
      const candidate& dir = cands[*it];
      if (dir.partner >= 0 || dir.e.Type != kTypeDir || dir.raw.empty() || dir.raw.back() == '/') {
        continue;
      }
      oldPrefix = dir.raw + "/";
      auto [lo, hi] = below(deleted, oldPrefix);
      // An empty directory gives no evidence of where it went, and one unpaired entry already
      // rules out the same tree.
      if (lo == hi || cands[*lo].partner < 0) continue;
      const std::string_view rel = std::string_view(cands[*lo].raw).substr(oldPrefix.size());
      const std::string& moved = cands[static_cast<size_t>(cands[*lo].partner)].raw;
      // The first entry proposes the new directory: "/r/a/1" paired with "/r/b/1" has rel "1", and
      // cutting "/1" leaves "/r/b". The slash test rejects "/r/b/x1", which also ends in "1"; the
      // size test keeps the remaining name from being empty.
      if (moved.size() <= rel.size() + 1 || !moved.ends_with(rel) ||
          moved[moved.size() - rel.size() - 1] != '/') {
        continue;
      }
      // The target must itself be an added, unpaired directory. Files moved into a directory that
      // was there before stay renames of their own.
      auto to = addedAt.find(std::string_view(moved).substr(0, moved.size() - rel.size() - 1));
      if (to == addedAt.end() || cands[to->second].partner >= 0 ||
          cands[to->second].e.Type != kTypeDir) {
        continue;
      }
      newPrefix = cands[to->second].raw + "/";
      bool same = true;
      for (auto k = lo; k != hi && same; ++k) {
        const candidate& d = cands[*k];
        same = movedAlong(d, oldPrefix, newPrefix);
      }
      auto [alo, ahi] = below(added, newPrefix);
      // Partners are one to one, so when all deleted entries match, equal counts prove that
      // nothing else was added below the new path.
      if (same && ahi - alo == hi - lo) pair(*it, to->second);
    }
  }

  // Directories moved whole.
  void collapse() {
    // Needs all pairs of settle() in place. Extra additions below the new path do not stop a
    // directory paired by identity from collapsing; they keep their own lines.
    const std::vector<uint32_t> deleted = sortedSide(false);
    std::string oldPrefix, newPrefix;
    for (candidate& dir : cands) {
      if (dir.added || dir.partner < 0 || dir.e.Type != kTypeDir) continue;
      const candidate& to = cands[static_cast<size_t>(dir.partner)];
      if (to.e.Type != kTypeDir || dir.raw.empty() || dir.raw.back() == '/' || to.raw.empty() ||
          to.raw.back() == '/') {
        continue;
      }
      oldPrefix = dir.raw + "/";
      newPrefix = to.raw + "/";
      auto [lo, hi] = below(deleted, oldPrefix);
      bool whole = true;
      for (auto k = lo; k != hi && whole; ++k) whole = movedAlong(cands[*k], oldPrefix, newPrefix);
      // An empty directory stays a plain rename with an entry count of 0.
      if (!whole || lo == hi) continue;
      const auto n = static_cast<uint64_t>(hi - lo);
      dir.entries = n;
      cands[static_cast<size_t>(dir.partner)].entries = n;
      for (auto it = lo; it != hi; ++it) {
        candidate& d = cands[*it];
        // A changed entry keeps its line but is still part of the count. A subdirectory gets a
        // count of its own here as well, which the replay clears if it is hidden.
        if (d.fields != 0) continue;
        d.hidden = true;
        cands[static_cast<size_t>(d.partner)].hidden = true;
      }
    }
  }
};

namespace {

// Replays the pairs by position: additions and deletions must come in the order and with the paths
// of the first pass, while other kinds go through without moving the position. It refers to the
// finder's state, so the finder must outlive it and not be cleared meanwhile.
class renameApplier : public changeSink {
 public:
  renameApplier(const renameFinder::Impl& found, changeSink* inner)
      : found_(found), inner_(inner) {}
  void root(std::string_view raw) override { inner_->root(raw); }
  void beginRoot(std::string_view raw) override { inner_->beginRoot(raw); }
  Status take(const reportChange& c) override {
    if (c.kind != reportKind::added && c.kind != reportKind::deleted) return inner_->take(c);
    if (next_ >= found_.cands.size()) return fail(kManifestsChanged);
    const candidate& k = found_.cands[next_++];
    if (k.added != (c.kind == reportKind::added) || k.raw != c.raw) return fail(kManifestsChanged);
    if (k.partner < 0) return inner_->take(c);
    // The deleted half is dropped in silence; the rename is given at the added path.
    if (!k.added) return {};
    const candidate& from = found_.cands[static_cast<size_t>(k.partner)];
    // The old record comes from the stored candidate, because the added path may arrive before the
    // deleted one.
    reportChange r{reportKind::renamed, &from.e, c.end, c.raw, k.fields, from.raw, k.entries};
    r.similarity = k.similarity;
    if (k.hidden) {
      // Moved with its directory: handed on marked, for the lists that
      // name every path.
      r.entries = 0;
      r.alongDir = true;
    }
    return inner_->take(r);
  }

 private:
  const renameFinder::Impl& found_;
  changeSink* inner_;
  size_t next_ = 0;
};

}  // namespace

renameFinder::renameFinder(changeSink* inner, const sipKey& key)
    : inner_(inner), impl_(std::make_unique<Impl>(key)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
renameFinder::~renameFinder() = default;

void renameFinder::root(std::string_view raw) { inner_->root(raw); }
void renameFinder::beginRoot(std::string_view raw) { inner_->beginRoot(raw); }

Status renameFinder::take(const reportChange& c) {
  impl_->note(c);
  if (c.kind == reportKind::added || c.kind == reportKind::deleted) {
    candidate& k = impl_->cands.emplace_back();
    k.added = c.kind == reportKind::added;
    k.raw.assign(c.raw);
    // An addition has just an end record, a deletion just a begin record.
    k.e = k.added ? *c.end : *c.begin;
  } else if (impl_->keepModified && c.kind == reportKind::modified && c.begin->Type == kTypeFile &&
             c.end->Type == kTypeFile && c.begin->Size > 0 &&
             (c.begin->Hash.empty() || c.begin->Hash != c.end->Hash)) {
    // Equal known digests mean unchanged content and are left out; without a begin digest the file
    // is kept, as a change cannot be ruled out.
    impl_->modified.push_back({std::string(c.raw), *c.begin});
  }
  return inner_->take(c);
}

// Keeps the hash key and the keepModified setting. All else goes, so views and pointers handed out
// before become invalid.
void renameFinder::clear() {
  const bool keep = impl_->keepModified;
  impl_ = std::make_unique<Impl>(impl_->nameKey);
  impl_->keepModified = keep;
}

void renameFinder::keepModified(bool on) { impl_->keepModified = on; }

const std::vector<renameFinder::beginFile>& renameFinder::modifiedFiles() const {
  return impl_->modified;
}

// The order matters: identity is the stronger proof and goes first, directories are matched
// through the pairs of their entries, and collapsing needs the finished pairs.
size_t renameFinder::settle() {
  Impl& m = *impl_;
  m.pairBy([](const candidate& k) {
    const manifestEntry& e = k.e;
    if (!e.Strict || e.Ino == 0 || !knownTime(e.Btim)) return std::string();
    return identityKey(e);
  });
  // Digests on one side are not enough to pair links. Read after the whole pass, since its last
  // change may still set a flag.
  const bool links = m.digestsBegin && m.digestsEnd;
  m.pairBy([links](const candidate& k) { return contentKey(k.e, links); });
  m.pairDirectories();
  m.collapse();
  return renameCount();
}

size_t renameFinder::renameCount() const {
  size_t n = 0;
  for (const candidate& k : impl_->cands) {
    // Counting the added side counts a pair once.
    if (k.added && k.partner >= 0 && !k.hidden) n++;
  }
  return n;
}

// Ids are positions in cands, and raw and e point into it, so the result is good until the next
// take() or clear().
std::vector<renameFinder::unpairedFile> renameFinder::unpairedFiles() const {
  std::vector<unpairedFile> out;
  for (size_t i = 0; i < impl_->cands.size(); i++) {
    const candidate& k = impl_->cands[i];
    if (k.partner >= 0 || k.e.Type != kTypeFile || k.e.Size <= 0) continue;
    out.push_back({i, k.added, k.raw, &k.e});
  }
  return out;
}

// Ids out of range, swapped sides and paths already paired are ignored. Nothing is collapsed
// afterwards, so such a pair keeps its own line.
void renameFinder::pairSimilar(size_t deletedId, size_t addedId, unsigned percent) {
  Impl& m = *impl_;
  if (deletedId >= m.cands.size() || addedId >= m.cands.size() || m.cands[deletedId].added ||
      !m.cands[addedId].added || m.cands[deletedId].partner >= 0 ||
      m.cands[addedId].partner >= 0) {
    return;
  }
  m.pair(deletedId, addedId);
  m.cands[deletedId].similarity = m.cands[addedId].similarity = static_cast<int>(percent);
}

uint64_t renameFinder::pairedPaths() const {
  uint64_t n = 0;
  for (const candidate& k : impl_->cands) {
    if (k.added && k.partner >= 0) n++;
  }
  return n;
}

std::vector<renameFinder::pairing> renameFinder::pairs() const {
  std::vector<pairing> out;
  for (const candidate& d : impl_->cands) {
    if (d.added || d.partner < 0) continue;
    const candidate& a = impl_->cands[static_cast<size_t>(d.partner)];
    out.push_back({d.raw, a.raw, &d.e, &a.e, d.hidden});
  }
  return out;
}

std::unique_ptr<changeSink> renameFinder::apply(changeSink* inner) const {
  return std::make_unique<renameApplier>(*impl_, inner);
}

}  // namespace vk
