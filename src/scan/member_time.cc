#include "scan/member_time.h"

#include <cmath>

#include "base/saturate.h"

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
  // The record's time is a double, so the half is taken with a little
  // slack either way.
  if (!std::isfinite(mtim) || mtim < -9.2e18 || mtim > 9.2e18) return false;
  const double d = static_cast<double>(second) - mtim;
  return d >= -0.5 - 1e-6 && d <= 0.5 + 1e-6;
}

}  // namespace vk
