// The time an archive member carries: the record's modification time
// brought to a whole second. The tar writer rounds with roundMtime and the
// report checks a member against its record with memberTimeMatches, so the
// rule is written here once.
#pragma once

#include <cstdint>

namespace vk {

// Rounds a modification time (seconds, nanoseconds) to the nearest second,
// a half going up; saturates at the ends of the 64-bit range.
int64_t roundMtime(int64_t sec, int64_t nsec);

// Whether `second`, a member's whole-second time, is what roundMtime makes
// of a time from which the record's rule (mtimeSeconds, the nanosecond
// count wrapped to 64 bits) makes `mtim`. Exact: no slack either way, and
// right for times whose count wraps (before 1678 or after 2262).
bool memberTimeMatches(int64_t second, double mtim);

}  // namespace vk
