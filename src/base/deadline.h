// A point in time on the monotonic clock after which work should stop, or
// none. Wall-clock changes do not move it.
#pragma once

#include <time.h>

namespace vk {

class Deadline {
 public:
  // No deadline: passed() is always false.
  Deadline() = default;
  // The given monotonic time point.
  static Deadline at(struct timespec when);
  // Now plus seconds; none for 0, negative or NaN. A duration beyond what
  // int64 nanoseconds hold (about 292 years, or infinity) is clamped to that
  // maximum, which is effectively none.
  static Deadline in(double seconds);

  bool set() const { return set_; }
  // True when set and the clock is strictly past the point. Reads the clock.
  bool passed() const;

 private:
  bool set_ = false;
  struct timespec at_ {};
};

}  // namespace vk
