// How alike two files' contents are, for renames with edits: each content
// cut into chunks (a line, or 64 bytes of a longer line), each chunk hashed
// (64-bit SipHash under the run's key, so that nobody can make two chunks
// collide and, by chance, two practically never do), and the bytes per
// distinct hash kept (a fingerprint, not the content). Two files share,
// per hash, the smaller of their two byte counts; the score is the bytes
// shared over the larger file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/siphash.h"

namespace vk {

inline constexpr size_t kChunkBytes = 64;
// Scores and thresholds are in millionths.
inline constexpr uint32_t kScoreOne = 1000000;
inline constexpr uint32_t kDefaultRenameScore = kScoreOne / 2;
// Deleted times added candidates above the square of this are not compared.
inline constexpr uint64_t kRenameLimit = 1000;
// The fingerprint entries kept in all (16 bytes each): files past it are
// not compared.
inline constexpr size_t kPrintEntries = size_t{1} << 21;
// Deleted and added files are not compared by score when comparing them
// all would merge more fingerprint entries than this (a second or two).
inline constexpr uint64_t kCompareBudget = uint64_t{1} << 30;

struct chunkPrint {
  // (hash, bytes), one entry per distinct chunk hash, sorted by hash.
  std::vector<std::pair<uint64_t, uint32_t>> spans;
  uint64_t size = 0;
};

// Builds fingerprints, reusing one buffer.
class printMaker {
 public:
  explicit printMaker(const sipKey& key) : key_(key) {}
  // The fingerprint of data (nothing for 4 GiB or more).
  chunkPrint make(std::string_view data);

 private:
  sipKey key_;
  std::vector<std::pair<uint64_t, uint32_t>> chunks_;
};

// The bytes the two contents share by the measure above.
uint64_t sharedBytes(const chunkPrint& a, const chunkPrint& b);

// The score of two contents of these sizes sharing `shared` bytes, in
// millionths of the larger size (0 when both are empty).
uint32_t scoreOf(uint64_t shared, uint64_t sizeA, uint64_t sizeB);

// Whether two sizes can reach the threshold at all: the bytes shared are
// never more than the smaller size.
bool sizesCanReach(uint64_t sizeA, uint64_t sizeB, uint32_t threshold);

// The threshold N of -M[N] / --find-renames[=N] in millionths: "NN%" a
// percentage from 0 to 100, else the digits read as a fraction with a
// decimal point before them ("9" 0.9, "05" 0.05, "75" 0.75); empty: the
// default, 50 %. False for anything else.
bool parseRenameScore(std::string_view text, uint32_t* threshold);

// The similarity shown, in whole percent, rounded down: 100 only for the
// same bytes.
unsigned shownPercent(uint32_t score, bool identical);

// One file that may be half of a rename: its content's digest and
// fingerprint; `name` its raw path (for the tie-breaks).
struct similarFile {
  std::string_view name;
  std::string digest;  // SHA-256 of the content
  chunkPrint print;
};

struct similarPair {
  size_t deleted, added;  // indices into the two lists
  uint32_t score;         // kScoreOne for the same bytes
  bool identical;
};

// Why the pairs by score were not looked for.
enum class similarSkip { none, overLimit, overBudget };

// Pairs the deleted and the added files (each list in walk order), each
// file at most once: first those with the same bytes (those of the same
// base name, then each added file in order with the first deleted one), then,
// unless the files left are more than limit x limit pairs or their
// comparison would take more than `budget` (*skip says which), the pairs
// that reach the threshold, best score first, ties to the pair whose base
// names are the same, then by the order of the added and the deleted file.
std::vector<similarPair> pairSimilarFiles(const std::vector<similarFile>& deleted,
                                          const std::vector<similarFile>& added,
                                          uint32_t threshold, uint64_t limit, similarSkip* skip,
                                          uint64_t budget = kCompareBudget);

}  // namespace vk
