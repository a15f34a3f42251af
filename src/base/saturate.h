// Saturating arithmetic for counters and sums that must not wrap.
#pragma once

#include <concepts>
#include <limits>
#include <type_traits>

namespace vk {

// a + b, or the type's largest (smallest, for a negative b) value when the
// sum does not fit.
template <std::integral T>
constexpr T addSat(T a, T b) {
  T out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    if (b < 0) return std::numeric_limits<T>::min();
  }
  return std::numeric_limits<T>::max();
}

}  // namespace vk
