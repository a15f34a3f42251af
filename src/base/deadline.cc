/*
 * Turns a duration into an absolute monotonic time once, so that later checks only read the clock
 * and compare seconds, then nanoseconds.
 */
#include "base/deadline.h"

#include <cstdint>
#include <limits>

namespace vk {

Deadline Deadline::at(struct timespec when) {
  Deadline d;
  d.set_ = true;
  d.at_ = when;
  return d;
}

Deadline Deadline::in(double seconds) {
  if (!(seconds > 0)) return Deadline();  // 0, negative, NaN
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  double ns = seconds * 1e9;
  // The literal rounds to 2^63 as a double, so >= keeps every value the cast cannot represent away
  // from it.
  int64_t dur =
      ns >= 9223372036854775807.0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ns);
  int64_t secs = dur / 1000000000;
  int64_t nsec = dur % 1000000000 + now.tv_nsec;
  // Both parts are below one second, so a single carry is enough.
  if (nsec >= 1000000000) {
    nsec -= 1000000000;
    secs++;
  }
  // now.tv_sec + secs cannot overflow: secs <= 9223372036 and the monotonic
  // clock counts from boot.
  return at({now.tv_sec + static_cast<time_t>(secs), static_cast<long>(nsec)});
}

bool Deadline::passed() const {
  if (!set_) return false;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > at_.tv_sec || (now.tv_sec == at_.tv_sec && now.tv_nsec > at_.tv_nsec);
}

}  // namespace vk
