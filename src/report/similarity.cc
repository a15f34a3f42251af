#include "report/similarity.h"

#include <algorithm>
#include <limits>

namespace vk {

namespace {

// Sorts the chunks by hash and adds up the bytes of each hash, in place.
void mergeChunks(std::vector<std::pair<uint64_t, uint32_t>>& v) {
  std::sort(v.begin(), v.end());
  size_t out = 0;
  for (size_t i = 0; i < v.size(); i++) {
    if (out != 0 && v[out - 1].first == v[i].first) {
      v[out - 1].second += v[i].second;  // the sum is at most the file's size
    } else {
      v[out++] = v[i];
    }
  }
  v.resize(out);
}

}  // namespace

chunkPrint printMaker::make(std::string_view data) {
  chunkPrint p;
  p.size = data.size();
  if (data.size() > std::numeric_limits<uint32_t>::max()) return p;
  chunks_.clear();
  // Merged as it grows: a file of many short repeated lines holds few.
  size_t mergeAt = size_t{1} << 16;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t room = std::min(kChunkBytes, data.size() - pos);
    const size_t nl = data.substr(pos, room).find('\n');
    const size_t len = nl == std::string_view::npos ? room : nl + 1;
    chunks_.emplace_back(sipHash13(key_, data.substr(pos, len)), static_cast<uint32_t>(len));
    pos += len;
    if (chunks_.size() == mergeAt) {
      mergeChunks(chunks_);
      mergeAt = std::max(mergeAt, 2 * chunks_.size());
    }
  }
  mergeChunks(chunks_);
  if (chunks_.capacity() - chunks_.size() > chunks_.size() / 4) {
    p.spans.assign(chunks_.begin(), chunks_.end());
  } else {
    p.spans.swap(chunks_);
  }
  if (chunks_.capacity() > (size_t{1} << 16)) {
    chunks_.clear();
    chunks_.shrink_to_fit();
  }
  return p;
}

uint64_t sharedBytes(const chunkPrint& a, const chunkPrint& b) {
  uint64_t shared = 0;
  auto i = a.spans.begin(), j = b.spans.begin();
  while (i != a.spans.end() && j != b.spans.end()) {
    if (i->first < j->first) {
      ++i;
    } else if (j->first < i->first) {
      ++j;
    } else {
      shared += std::min(i->second, j->second);
      ++i;
      ++j;
    }
  }
  return shared;
}

uint32_t scoreOf(uint64_t shared, uint64_t sizeA, uint64_t sizeB) {
  const uint64_t most = std::max(sizeA, sizeB);
  if (most == 0) return 0;
  shared = std::min(shared, most);
  // shared <= most, so the product fits while most stays below 2^44.
  if (most >= (uint64_t{1} << 44)) return static_cast<uint32_t>(shared / (most / kScoreOne));
  return static_cast<uint32_t>(shared * kScoreOne / most);
}

bool sizesCanReach(uint64_t sizeA, uint64_t sizeB, uint32_t threshold) {
  const uint64_t least = std::min(sizeA, sizeB), most = std::max(sizeA, sizeB);
  if (most == 0) return false;
  return scoreOf(least, least, most) >= threshold;
}

bool parseRenameScore(std::string_view text, uint32_t* threshold) {
  if (text.empty()) {
    *threshold = kDefaultRenameScore;
    return true;
  }
  const bool percent = text.back() == '%';
  if (percent) text.remove_suffix(1);
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  if (percent) {
    uint64_t v = 0;
    for (char c : text) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > 100) return false;
    }
    *threshold = static_cast<uint32_t>(v * (kScoreOne / 100));
    return true;
  }
  // A fraction: the first six digits are millionths, the rest is cut.
  uint32_t v = 0, scale = kScoreOne;
  for (char c : text) {
    if (scale == 1) break;
    scale /= 10;
    v += static_cast<uint32_t>(c - '0') * scale;
  }
  *threshold = v;
  return true;
}

unsigned shownPercent(uint32_t score, bool identical) {
  if (identical) return 100;
  return std::min(score / (kScoreOne / 100), 99u);
}

namespace {

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::vector<similarPair> pairSimilarFiles(const std::vector<similarFile>& deleted,
                                          const std::vector<similarFile>& added,
                                          uint32_t threshold, uint64_t limit, similarSkip* skip,
                                          uint64_t budget) {
  *skip = similarSkip::none;
  std::vector<similarPair> out;
  std::vector<bool> usedD(deleted.size(), false), usedA(added.size(), false);

  // The same bytes, in two rounds over the added files: first the deleted
  // file of the same digest and base name, then of the same digest. Each
  // round reads the deleted files sorted by its key (each key's in order)
  // through a cursor per key that only moves on, so that many files of one
  // content take time in their number, not its square.
  auto sameBytes = [&](bool byName) {
    auto key = [&](const similarFile& f) {
      return std::pair<std::string_view, std::string_view>(
          f.digest, byName ? baseName(f.name) : std::string_view());
    };
    std::vector<size_t> order;
    for (size_t d = 0; d < deleted.size(); d++) {
      if (!deleted[d].digest.empty() && !usedD[d]) order.push_back(d);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return key(deleted[x]) < key(deleted[y]);
    });
    std::vector<size_t> cursor(order.size());  // at a key's first place: its next
    for (size_t i = 0; i < order.size(); i++) cursor[i] = i;
    for (size_t a = 0; a < added.size(); a++) {
      if (usedA[a] || added[a].digest.empty()) continue;
      const auto want = key(added[a]);
      const auto first = static_cast<size_t>(
          std::lower_bound(order.begin(), order.end(), want,
                           [&](size_t d, const auto& k) { return key(deleted[d]) < k; }) -
          order.begin());
      if (first == order.size()) continue;
      size_t& next = cursor[first];
      while (next < order.size() && key(deleted[order[next]]) == want && usedD[order[next]]) {
        next++;
      }
      if (next >= order.size() || key(deleted[order[next]]) != want) continue;
      const size_t d = order[next++];
      usedD[d] = usedA[a] = true;
      out.push_back({d, a, kScoreOne, true});
    }
  };
  sameBytes(true);
  sameBytes(false);

  // The rest by score.
  std::vector<size_t> restD, restA;
  for (size_t d = 0; d < deleted.size(); d++) {
    if (!usedD[d]) restD.push_back(d);
  }
  for (size_t a = 0; a < added.size(); a++) {
    if (!usedA[a]) restA.push_back(a);
  }
  if (restD.empty() || restA.empty()) return out;
  const uint64_t squared = limit > (uint64_t{1} << 32) ? std::numeric_limits<uint64_t>::max()
                                                       : limit * limit;
  if (restD.size() > squared / restA.size()) {
    *skip = similarSkip::overLimit;
    return out;
  }
  // The work of the comparisons, counted before any is made.
  uint64_t work = 0;
  for (size_t a : restA) {
    for (size_t d : restD) {
      const chunkPrint& x = deleted[d].print;
      const chunkPrint& y = added[a].print;
      if (!sizesCanReach(x.size, y.size, threshold)) continue;
      work += x.spans.size() + y.spans.size();
      if (work > budget) {
        *skip = similarSkip::overBudget;
        return out;
      }
    }
  }
  struct scored {
    uint32_t score;
    bool sameName;
    size_t d, a;
  };
  std::vector<scored> all;
  for (size_t a : restA) {
    for (size_t d : restD) {
      const similarFile& x = deleted[d];
      const similarFile& y = added[a];
      if (!sizesCanReach(x.print.size, y.print.size, threshold)) continue;
      const uint32_t s = scoreOf(sharedBytes(x.print, y.print), x.print.size, y.print.size);
      if (s < threshold) continue;
      all.push_back({s, baseName(x.name) == baseName(y.name), d, a});
    }
  }
  std::sort(all.begin(), all.end(), [](const scored& x, const scored& y) {
    if (x.score != y.score) return x.score > y.score;
    if (x.sameName != y.sameName) return x.sameName;
    if (x.a != y.a) return x.a < y.a;
    return x.d < y.d;
  });
  for (const scored& s : all) {
    if (usedD[s.d] || usedA[s.a]) continue;
    usedD[s.d] = usedA[s.a] = true;
    out.push_back({s.d, s.a, s.score, false});
  }
  return out;
}

}  // namespace vk
