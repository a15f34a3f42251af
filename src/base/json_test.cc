#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vk {
namespace {

// An oracle for the float form that does not use std::to_chars: the
// significant digits come from printf's correctly rounded "%.*e" forms and
// strtod, the layout from the rule of the form (plain notation when the
// decimal exponent lies from -6 to 20, else d.ddde±X with no leading zeros
// in the exponent).

// The significant digits (no trailing zeros) and decimal exponent of a, a
// finite positive double, with the fewest digits from `from` on that read
// back as a: at each length the nearest decimal of that length, then its
// neighbour on a's other side (the nearest need not read back where the
// gap to the next double differs on either side).
struct decimalForm {
  std::string digits;  // d1 d2 ... : a = d1.d2... x 10^exp
  int exp = 0;
};

decimalForm normalForm(uint64_t mantissa, int lowExp) {  // mantissa x 10^lowExp
  decimalForm f{std::to_string(mantissa), 0};
  f.exp = lowExp + static_cast<int>(f.digits.size()) - 1;
  while (f.digits.size() > 1 && f.digits.back() == '0') f.digits.pop_back();
  return f;
}

decimalForm shortestDigits(double a, int from) {
  for (int p = std::max(from, 1); p <= 17; p++) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, a);
    uint64_t m = 0;
    const char* q = buf;
    for (; *q != 'e'; q++) {
      if (*q != '.') m = m * 10 + static_cast<uint64_t>(*q - '0');
    }
    const int lowExp = std::atoi(q + 1) - (p - 1);
    const double nearest = std::strtod(buf, nullptr);
    if (nearest == a) return normalForm(m, lowExp);
    const uint64_t other = nearest < a ? m + 1 : m - 1;
    std::snprintf(buf, sizeof buf, "%llue%d", static_cast<unsigned long long>(other), lowExp);
    if (std::strtod(buf, nullptr) == a) return normalForm(other, lowExp);
  }
  ADD_FAILURE() << "no form of at most 17 digits reads back";
  return {};
}

std::string layOut(bool neg, const decimalForm& f) {
  std::string out = neg ? "-" : "";
  const int k = static_cast<int>(f.digits.size());
  if (f.exp >= 21 || f.exp < -6) {
    out += f.digits[0];
    if (k > 1) out += "." + f.digits.substr(1);
    out += f.exp > 0 ? "e+" : "e-";
    out += std::to_string(f.exp > 0 ? f.exp : -f.exp);
  } else if (f.exp >= k - 1) {
    out += f.digits + std::string(static_cast<size_t>(f.exp - (k - 1)), '0');
  } else if (f.exp >= 0) {
    out += f.digits.substr(0, static_cast<size_t>(f.exp + 1)) + "." +
           f.digits.substr(static_cast<size_t>(f.exp + 1));
  } else {
    out += "0." + std::string(static_cast<size_t>(-f.exp - 1), '0') + f.digits;
  }
  return out;
}

// The number of significant digits in a text of the form.
int significantDigits(std::string_view t) {
  std::string d;
  for (char c : t.substr(0, t.find('e'))) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  const size_t first = d.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  const size_t last = d.find_last_not_of('0');
  return static_cast<int>(last - first + 1);
}

// The text the form wants for v. The search starts one digit short of
// `got`, so that a longer text than needed shows as well as a shorter one
// (a shorter form always has a form one digit short of got's length too).
std::string oracleFloat(double v, std::string_view got) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return layOut(std::signbit(v), shortestDigits(std::fabs(v), significantDigits(got) - 1));
}

// The escape rules byte by byte, for comparison with appendJsonString.
std::string referenceString(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t k = 0;  // length of a well-formed character here, or 0
      const auto at = [&](size_t j) {
        return static_cast<unsigned char>(i + j < s.size() ? s[i + j] : 0);
      };
      const auto cont = [&](size_t j) { return (at(j) & 0xC0) == 0x80; };
      if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        k = 2;
      } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        const unsigned char b = at(1);
        if ((c != 0xE0 || b >= 0xA0) && (c != 0xED || b < 0xA0)) k = 3;
      } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        const unsigned char b = at(1);
        if ((c != 0xF0 || b >= 0x90) && (c != 0xF4 || b < 0x90)) k = 4;
      }
      if (k == 0) {
        out += "\\ufffd";
        i++;
      } else if (k == 3 && c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) {
        out += at(2) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, k));
        i += k;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  out.push_back('"');
  return out;
}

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

// Forms worked out by another implementation (Python's repr, which gives
// the shortest digits that read back, laid out by the same rule), kept
// here as they came out: the edges of the notation switch, both sides of a
// power of two, subnormals and the largest values.
TEST(JsonFloat, FormsOfAnotherImplementation) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::bit_cast<double>(uint64_t{0x444b1ae4d6e2ef4f}), "999999999999999900000"},
      {std::bit_cast<double>(uint64_t{0x3eb0c6f7a0b5ed8c}), "9.999999999999997e-7"},
      {std::bit_cast<double>(uint64_t{0x3eb0c6f7a0b5ed8d}), "0.000001"},
      {std::bit_cast<double>(uint64_t{0x3eb0c6f7a0b5ed8e}), "0.0000010000000000000002"},
      {std::bit_cast<double>(uint64_t{0x4340000000000000}), "9007199254740992"},
      {std::bit_cast<double>(uint64_t{0x4340000000000001}), "9007199254740994"},
      {std::bit_cast<double>(uint64_t{0x43e0000000000000}), "9223372036854776000"},
      {std::bit_cast<double>(uint64_t{0x3fd3333333333334}), "0.30000000000000004"},
      {std::bit_cast<double>(uint64_t{0x3fd5555555555555}), "0.3333333333333333"},
      {std::bit_cast<double>(uint64_t{0x0000000000000003}), "1.5e-323"},
      {std::bit_cast<double>(uint64_t{0x0010000000000000}), "2.2250738585072014e-308"},
      {std::bit_cast<double>(uint64_t{0x7fe0000000000000}), "8.98846567431158e+307"},
      {std::bit_cast<double>(uint64_t{0xbeb0000000000000}), "-9.5367431640625e-7"},
      {std::bit_cast<double>(uint64_t{0x3c36b082c2148b8e}), "1.23e-18"},
      {std::bit_cast<double>(uint64_t{0x44b52d02c7e14af6}), "1e+23"},
      {std::bit_cast<double>(uint64_t{0x447c7e83209e90b2}), "8.41e+21"},
      {std::bit_cast<double>(uint64_t{0x3ea0c6f7a0b5ed8d}), "5e-7"},
      {std::bit_cast<double>(uint64_t{0x41b1de784a000000}), "299792458"},
      {std::bit_cast<double>(uint64_t{0x7fee42d130773b76}), "1.7e+308"},
      {std::bit_cast<double>(uint64_t{0x00000801f4fa1234}), "4.35e-311"},
      {std::bit_cast<double>(uint64_t{0x3f201f31f46ed246}), "0.000123"},
      {std::bit_cast<double>(uint64_t{0x41678c29dcd6e9e0}), "12345678.901234567"},
      {std::bit_cast<double>(uint64_t{0x3fe0000000000000}), "0.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatText(c.v), c.want) << std::bit_cast<uint64_t>(c.v);
  }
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

// Every path (whole numbers, plain-notation values below 2^53, the general
// rule) gives the shortest form that reads back, laid out as the form says.
TEST(JsonFloat, ShortestFormOnManyValues) {
  std::mt19937_64 rng(20240611);
  std::vector<double> values;
  const auto pushBoth = [&](double v) {
    values.push_back(v);
    values.push_back(-v);
  };
  for (int i = 0; i < 100000; i++) {
    // Modification times as the scanner forms them, from whole seconds and
    // from seconds with a nanosecond part, over the range whose nanosecond
    // count fits int64 (about 285 years).
    const auto sec = static_cast<int64_t>(rng() % 9000000000ULL);
    const auto nsec = static_cast<int64_t>(rng() % 1000000000ULL);
    pushBoth(static_cast<double>(sec));
    pushBoth(static_cast<double>(sec * 1000000000 + nsec) / 1e9);
    pushBoth(static_cast<double>(sec * 1000000000 + nsec / 1000 * 1000) / 1e9);
    // Whole numbers of every size up to and beyond 2^53.
    pushBoth(static_cast<double>(rng() >> (rng() % 64)));
    // Any finite double, and values spread evenly over the decades.
    const double any = std::bit_cast<double>(rng());
    if (std::isfinite(any)) values.push_back(any);
    std::uniform_real_distribution<double> decade(-10, 25);
    pushBoth(std::pow(10.0, decade(rng)));
  }
  // The edges of the fast paths and of the notation switch.
  for (double edge : {1e-6, 1.0, 0x1p52, 0x1p53, 1e21, 1e-7, 0.5, 1e15, 1e16, 1e17}) {
    double lo = edge, hi = edge;
    for (int i = 0; i < 50; i++) {
      pushBoth(lo);
      pushBoth(hi);
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, HUGE_VAL);
    }
  }
  for (double v : {0.0, -0.0, 5e-324, DBL_MIN, DBL_MAX, 0.1, 0.3, 2.0 / 3, 123.456}) pushBoth(v);

  int mismatches = 0;
  for (double v : values) {
    std::string got;
    ASSERT_TRUE(appendJsonFloat(got, v).has_value());
    const std::string want = oracleFloat(v, got);
    if (got != want && ++mismatches <= 10) {
      ADD_FAILURE() << "bits " << std::bit_cast<uint64_t>(v) << ": got " << got << ", want "
                    << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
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
  out += ',';
  appendJsonUint(out, 0);
  out += ',';
  appendJsonUint(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "[0,-1,9223372036854775807,-9223372036854775808,0,18446744073709551615");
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

// The eight-bytes-at-a-time scan must find every byte that needs attention,
// wherever it sits relative to the eight-byte steps and the end.
// An empty view may have no bytes behind it at all (a default string_view,
// an empty slot of a table).
TEST(JsonString, EmptyViewWithoutData) {
  std::string out = "x";
  appendJsonString(out, std::string_view{});
  EXPECT_EQ(out, "x\"\"");
}

TEST(JsonString, MatchesByteWiseRules) {
  const auto check = [](const std::string& in) {
    std::string out = "x";
    appendJsonString(out, in);
    ASSERT_EQ(out, "x" + referenceString(in)) << ::testing::PrintToString(in);
  };
  // Every byte value at every place of plain strings up to 24 bytes long.
  for (size_t len = 1; len <= 24; len++) {
    for (size_t at = 0; at < len; at++) {
      for (int b = 0; b < 256; b++) {
        std::string in(len, 'a');
        in[at] = static_cast<char>(b);
        check(in);
      }
    }
  }
  // Random strings mixing plain text, characters to escape, well-formed
  // characters (U+2028 and U+2029 among them) and stray bytes.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "0",
                                           "/",
                                           "=",
                                           "?",
                                           "~",
                                           "\x7f",
                                           "\x1f",
                                           "\x20",
                                           "\x21",
                                           "\x3b",
                                           "\x3d",
                                           "\x3f",
                                           "\"",
                                           "\\",
                                           "<",
                                           ">",
                                           "&",
                                           "\n",
                                           std::string(1, '\0'),
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xe2\x80\xa7",
                                           "\xef\xbf\xbd",
                                           "\xff",
                                           "\x80",
                                           "\xc0",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80",
                                           "\xe2\x82",
                                           "usr/share/",
                                           "lib/x86_64-linux-gnu"};
  std::mt19937 rng(7);
  for (int n = 0; n < 100000; n++) {
    std::string in;
    const size_t parts = rng() % 24;
    for (size_t k = 0; k < parts; k++) {
      if (rng() % 4 == 0) {
        in.push_back(static_cast<char>(rng()));
      } else {
        in += pieces[rng() % pieces.size()];
      }
    }
    check(in);
  }
}

}  // namespace
}  // namespace vk
