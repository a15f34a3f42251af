// Hash tables keyed by names: SipHash under a secret key, so that no set of
// names chosen by someone else can be made to collide on purpose. Use these
// instead of std::unordered_map/std::unordered_set wherever a key is a path
// or a string made from one. The hash has no default, so a table cannot be
// built without a key; draw one with randomSipKey. Since the key differs
// from run to run, so does the order of iteration: nothing written out may
// follow it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "base/siphash.h"

namespace vk {

// pathKey under a key; looks up a std::string table by string_view too.
class keyedHash {
 public:
  using is_transparent = void;
  explicit keyedHash(const sipKey& key) : key_(key) {}
  size_t operator()(std::string_view s) const { return static_cast<size_t>(pathKey(key_, s)); }

 private:
  sipKey key_;
};

template <class K>
inline constexpr bool kNameKey =
    std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>;

template <class K, class V>
class keyedMap : public std::unordered_map<K, V, keyedHash, std::equal_to<>> {
  static_assert(kNameKey<K>, "keyedMap is keyed by names: std::string or std::string_view");
  using base = std::unordered_map<K, V, keyedHash, std::equal_to<>>;

 public:
  explicit keyedMap(const sipKey& key, size_t buckets = 0) : base(buckets, keyedHash(key)) {}
};

template <class K>
class keyedSet : public std::unordered_set<K, keyedHash, std::equal_to<>> {
  static_assert(kNameKey<K>, "keyedSet is keyed by names: std::string or std::string_view");
  using base = std::unordered_set<K, keyedHash, std::equal_to<>>;

 public:
  explicit keyedSet(const sipKey& key, size_t buckets = 0) : base(buckets, keyedHash(key)) {}
};

}  // namespace vk
