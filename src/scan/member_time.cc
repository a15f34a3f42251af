#include "scan/member_time.h"

#include "base/saturate.h"
#include "scan/entry.h"

namespace vk {

namespace {

constexpr int64_t kNsPerSec = 1000000000;

}  // namespace

int64_t roundMtime(int64_t sec, int64_t nsec) {
  // Normalise nsec into [0, 1e9) first.
  int64_t carry = nsec / kNsPerSec;
  int64_t frac = nsec % kNsPerSec;
  if (frac < 0) {
    frac += kNsPerSec;
    carry--;
  }
  if (frac >= kNsPerSec / 2) carry++;
  return addSat(sec, carry);
}

bool memberTimeMatches(int64_t second, double mtim) {
  // The times that round to `second` run from half a second before it
  // (included) to half a second after it (excluded). The record makes its
  // time from the nanosecond count wrapped to 64 bits (mtimeSeconds), which
  // is monotone in the wrapped count: so the records of that second lie
  // between the records of its two ends, unless the count wraps between
  // them, when they lie above the first end or below the second.
  const double lo = mtimeSeconds(second, -kNsPerSec / 2);
  const double hi = mtimeSeconds(second, kNsPerSec / 2 - 1);
  if (lo <= hi) return lo <= mtim && mtim <= hi;
  return mtim >= lo || mtim <= hi;
}

}  // namespace vk
