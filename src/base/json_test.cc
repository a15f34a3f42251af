#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vk {
namespace {

std::string floatText(double v) {
  std::string out;
  auto st = appendJsonFloat(out, v);
  EXPECT_TRUE(st.has_value()) << v;
  return out;
}

TEST(JsonFloat, Forms) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {1.5, "1.5"},
      {0.25, "0.25"},
      {-42.5, "-42.5"},
      {1e-6, "0.000001"},
      {1.234e-5, "0.00001234"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {2.5e-8, "2.5e-8"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {1.0000000000000002, "1.0000000000000002"},
      {1700000000.123456789, "1700000000.1234567"},
      {-1700000000.5, "-1700000000.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(floatText(c.v), c.want) << c.want;
}

TEST(JsonFloat, ModificationTimesReadBackExactly) {
  // Times as the scanner forms them: whole nanoseconds divided by 1e9.
  const int64_t secs[] = {0, 1, 999, 1700000000, 1712345678, 4102444800, -86400, -1};
  const int64_t nsecs[] = {0, 1, 123456789, 500000000, 999999999, 100, 7};
  for (int64_t s : secs) {
    for (int64_t ns : nsecs) {
      double v = static_cast<double>(s * 1000000000 + ns) / 1e9;
      std::string t = floatText(v);
      double back = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), back);
      ASSERT_EQ(r.ec, std::errc()) << t;
      ASSERT_EQ(r.ptr, t.data() + t.size()) << t;
      EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << t;
    }
  }
}

TEST(JsonFloat, NonFiniteFailsAndAppendsNothing) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    std::string out = "x";
    auto st = appendJsonFloat(out, v);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(out, "x");
  }
  std::string out;
  EXPECT_EQ(appendJsonFloat(out, std::nan("")).error().message(), "json: unsupported value: NaN");
}

TEST(JsonInt, Decimal) {
  std::string out = "[";
  appendJsonInt(out, 0);
  out += ',';
  appendJsonInt(out, -1);
  out += ',';
  appendJsonInt(out, std::numeric_limits<int64_t>::max());
  out += ',';
  appendJsonInt(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "[0,-1,9223372036854775807,-9223372036854775808");
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotation marks
  };
  const Case cases[] = {
      {"", ""},
      {"/usr/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x01\x1f\x00\x0b", 4), "\\u0001\\u001f\\u0000\\u000b"},
      {"<a>&b", "\\u003ca\\u003e\\u0026b"},
      {"del\x7f", "del\x7f"},
      // Well-formed multi-byte characters stay, U+FFFD itself included.
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7", "\\u2028|\\u2029|\xe2\x80\xa7"},
      // Every byte outside well-formed UTF-8 becomes one replacement.
      {"a\xff", "a\\ufffd"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xe2\x82", "\\ufffd\\ufffd"},
      {"\xe2\x82x", "\\ufffd\\ufffdx"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\x80\xc3\xa9", "\\ufffd\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string out = "pre";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "pre\"" + c.want + "\"") << c.want;
  }
}

}  // namespace
}  // namespace vk
