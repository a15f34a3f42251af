// Record numbers under 64-bit keys, open-addressed with linear probing.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vk {

// The table holds record numbers only: the caller's records hold the keys,
// and keyOf(r) reads the key of record r. Keys must be well mixed already
// (keyed hashes); Fibonacci hashing spreads all their bits into the slot
// number. Records are numbered 0, 1, 2, ... in the order they are added.
class keyTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The record number under key, or kNone.
  template <class KeyOf>
  uint32_t find(uint64_t key, const KeyOf& keyOf) const {
    if (count_ == 0) return kNone;
    const size_t mask = count_ - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
      const uint32_t r = slots_[i];
      if (r == kNone || keyOf(r) == key) return r;
    }
  }

  // Files record r under keyOf(r), doubling the table first when it would
  // be more than 70% full. REQUIRES: records 0..r-1 were added, r was not,
  // and r < kNone.
  template <class KeyOf>
  void add(uint32_t r, const KeyOf& keyOf) {
    if ((size_t{r} + 1) * 10 > count_ * 7) {
      // The old table goes first: the records rebuild the new one.
      const size_t n = count_ == 0 ? kMinSlots : count_ * 2;
      slots_.reset();
      slots_ = std::make_unique_for_overwrite<uint32_t[]>(n);
      std::fill_n(slots_.get(), n, kNone);
      count_ = n;
      bits_ = std::countr_zero(n);
      for (uint32_t i = 0; i < r; i++) place(i, keyOf(i));
    }
    place(r, keyOf(r));
  }

  // Bytes held by the slots.
  size_t memoryBytes() const { return count_ * sizeof(uint32_t); }

 private:
  static constexpr size_t kMinSlots = 1024;

  size_t home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits_));
  }
  void place(uint32_t r, uint64_t key) {
    const size_t mask = count_ - 1;
    size_t i = home(key);
    while (slots_[i] != kNone) i = (i + 1) & mask;
    slots_[i] = r;
  }

  std::unique_ptr<uint32_t[]> slots_;
  size_t count_ = 0;  // slots: zero or a power of two
  int bits_ = 0;
};

}  // namespace vk
