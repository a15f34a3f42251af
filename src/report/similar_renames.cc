#include "report/similar_renames.h"

#include <algorithm>
#include <string_view>

#include "base/output_names.h"
#include "base/sha256.h"
#include "report/archive_side.h"
#include "report/similarity.h"
#include "report/trust.h"

namespace vk {

namespace {

using unpaired = renameFinder::unpairedFile;

uint64_t sizeOf(const unpaired& f) { return static_cast<uint64_t>(f.e->Size); }

// A file to read from an archive: fingerprinted when it may be half of a
// rename with an edit, else only kept for the diffs.
struct toRead {
  unpaired f;
  bool print = true;
};

void sortWalk(std::vector<toRead>& v) {
  std::sort(v.begin(), v.end(),
            [](const toRead& x, const toRead& y) { return walkOrder(x.f.raw, y.f.raw) < 0; });
}

// The files of one side that can reach the threshold against some file of
// the other (whose sizes are sorted), in walk order, each within `bound`
// bytes and all within `cap`; *over counts those left out for the bounds.
// With `all`, the others too, not to be fingerprinted.
std::vector<toRead> worthReading(const std::vector<unpaired>& side,
                                 const std::vector<uint64_t>& other, uint32_t threshold,
                                 uint64_t bound, uint64_t cap, bool all, uint64_t* over) {
  std::vector<toRead> out;
  for (const unpaired& f : side) out.push_back({f, false});
  sortWalk(out);
  uint64_t total = 0;
  for (toRead& r : out) {
    const uint64_t n = sizeOf(r.f);
    // The sizes nearest n on either side are the ones most likely to reach.
    auto it = std::lower_bound(other.begin(), other.end(), n);
    const bool reach = (it != other.end() && sizesCanReach(n, *it, threshold)) ||
                       (it != other.begin() && sizesCanReach(n, *(it - 1), threshold));
    if (!reach) continue;
    if (n > bound || n > cap - total) {
      (*over)++;
      continue;
    }
    total += n;
    r.print = true;
  }
  if (!all) std::erase_if(out, [](const toRead& r) { return !r.print; });
  return out;
}

// Reads each file's content from the archive at path and keeps its digest
// and fingerprint (and, with `keep`, the content); a file whose member is
// not found (or an archive that cannot be read further) is left out, and
// so is one whose fingerprint has more than the *entries left (counted in
// *over). The files come in walk order.
Status readSide(Env* env, const std::string& path, size_t bound, size_t cap,
                const std::vector<toRead>& files, printMaker& maker, renameSpool* keep,
                std::vector<similarFile>* out, std::vector<size_t>* ids, size_t* entries,
                uint64_t* over) {
  if (files.empty()) return {};
  auto ar = archiveSide::open(env, path, bound);
  if (!ar) return fail(ar.error());
  for (const toRead& r : files) {
    const unpaired& f = r.f;
    const memberState st = (*ar)->find(f.raw, *f.e);
    if (st == memberState::unreadable || st == memberState::unordered) break;
    if (st != memberState::found) continue;
    const std::string& content = (*ar)->content();
    if (keep != nullptr) {
      bool fits = false;
      if (auto kept = keep->keep(f.raw, content, cap, &fits); !kept) return kept;
    }
    if (!r.print) continue;
    chunkPrint p = maker.make(content);
    if (p.spans.size() > *entries) {
      (*over)++;
      continue;
    }
    *entries -= p.spans.size();
    similarFile& s = out->emplace_back();
    s.name = f.raw;
    s.digest = sha256Hex(content);
    s.print = std::move(p);
    ids->push_back(f.id);
  }
  return {};
}

std::string oneLine(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

Status findSimilarRenames(Env* env, const similarSettings& s, renameFinder& found,
                          std::vector<std::string>* notes) {
  std::vector<unpaired> deleted, added;
  for (const unpaired& f : found.unpairedFiles()) (f.added ? added : deleted).push_back(f);
  if (deleted.empty() || added.empty()) return {};

  const diffSettings& a = s.archives;
  auto beginRefusal = archiveRefusal(env, a.beginBytes, a.beginGiven, a.beginRun, kBeginBytes,
                                     a.beginManifestMtime,
                                     "no begin archive (begin ran without --bytes)");
  if (!beginRefusal) return fail(beginRefusal.error().wrap("begin archive"));
  auto endRefusal = archiveRefusal(env, a.endDelta, a.endGiven, a.endRun, kEndDelta,
                                   a.endManifestMtime, "no end archive (the end run did not finish)");
  if (!endRefusal) return fail(endRefusal.error().wrap("end archive"));
  if (!beginRefusal->empty() || !endRefusal->empty()) {
    if (s.asked && notes != nullptr) {
      notes->push_back("renames with edits are not looked for without both archives: " +
                       oneLine(beginRefusal->empty() ? *endRefusal : *beginRefusal));
    }
    return {};
  }

  std::vector<uint64_t> deletedSizes, addedSizes;
  for (const unpaired& f : deleted) deletedSizes.push_back(sizeOf(f));
  for (const unpaired& f : added) addedSizes.push_back(sizeOf(f));
  std::sort(deletedSizes.begin(), deletedSizes.end());
  std::sort(addedSizes.begin(), addedSizes.end());
  // A file is read whole, within the diff bound; a side within the spool's.
  const uint64_t bound = a.bounds.bytes, cap = a.bounds.spoolBytes;
  uint64_t over = 0;
  // With the diffs to show, the begin side of every deleted and modified
  // file is kept as the archive is read, so that it is read once.
  const bool keep = s.keep != nullptr;
  std::vector<toRead> readD =
      worthReading(deleted, addedSizes, s.threshold, bound, cap, keep, &over);
  const std::vector<toRead> readA =
      worthReading(added, deletedSizes, s.threshold, bound, cap, false, &over);
  const bool any = std::any_of(readD.begin(), readD.end(), [](const toRead& r) { return r.print; });
  if (!any || readA.empty()) return {};
  if (keep) {
    for (const renameFinder::beginFile& m : found.modifiedFiles()) {
      readD.push_back({{0, false, m.raw, &m.e}, false});
    }
    sortWalk(readD);
  }

  printMaker maker(a.key);
  size_t entries = kPrintEntries;
  std::vector<similarFile> filesD, filesA;
  std::vector<size_t> idsD, idsA;
  if (auto st = readSide(env, a.beginBytes, bound, cap, readD, maker, s.keep, &filesD, &idsD,
                         &entries, &over); !st) {
    return fail(st.error().wrap("begin archive"));
  }
  if (filesD.empty()) return {};
  if (auto st = readSide(env, a.endDelta, bound, cap, readA, maker, nullptr, &filesA, &idsA,
                         &entries, &over); !st) {
    return fail(st.error().wrap("end archive"));
  }
  similarSkip skip = similarSkip::none;
  for (const similarPair& p : pairSimilarFiles(filesD, filesA, s.threshold, s.limit, &skip)) {
    found.pairSimilar(idsD[p.deleted], idsA[p.added], shownPercent(p.score, p.identical));
  }
  if (notes == nullptr) return {};
  if (over != 0) {
    notes->push_back("renames with edits: " + std::to_string(over) +
                     (over == 1 ? " file is" : " files are") +
                     " left as deletions and additions: over the diff bound (" +
                     std::to_string(bound >> 20) + " MiB) each, or past the rename spool's " +
                     std::to_string(cap >> 20) + " MiB or " + std::to_string(kPrintEntries) +
                     " fingerprint entries in all");
  }
  if (skip == similarSkip::overLimit) {
    notes->push_back("renames with edits are not looked for: more than " +
                     std::to_string(s.limit) + " x " + std::to_string(s.limit) +
                     " deleted and added files to compare");
  } else if (skip == similarSkip::overBudget) {
    notes->push_back("renames with edits are not looked for: the deleted and added files hold "
                     "too much to compare in bounded time");
  }
  return {};
}

}  // namespace vk
