#include "base/keyed_map.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace vk {
namespace {

constexpr sipKey kOne{1, 2}, kTwo{3, 4};

TEST(KeyedMap, HashedUnderItsKeyAndLookedUpByView) {
  // The hash is the keyed path key; another key hashes otherwise.
  EXPECT_EQ(keyedHash(kOne)("a/b"), static_cast<size_t>(pathKey(kOne, "a/b")));
  EXPECT_NE(keyedHash(kOne)("a/b"), keyedHash(kTwo)("a/b"));
  keyedMap<std::string, int> m(kOne);
  m.emplace("dir/x", 1);
  const std::string_view v = "dir/x";
  ASSERT_NE(m.find(v), m.end());  // no std::string made for the lookup
  EXPECT_EQ(m.find(v)->second, 1);
  EXPECT_EQ(m.find(std::string_view("dir/y")), m.end());
  keyedSet<std::string_view> s(kTwo);
  s.insert(v);
  EXPECT_TRUE(s.contains("dir/x"));
  // Neither can be built without a key.
  static_assert(!std::is_default_constructible_v<keyedHash>);
  static_assert(!std::is_default_constructible_v<keyedMap<std::string, int>>);
  static_assert(!std::is_default_constructible_v<keyedSet<std::string>>);
}

}  // namespace
}  // namespace vk
