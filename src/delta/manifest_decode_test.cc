/*
 * Feeds JSON lines to decodeManifestLine and checks both the returned status and the record it
 * leaves behind. Four of the tests are tables of cases run by runCases; the last two build their
 * lines in code, because they need a byte moved through many positions or nesting thousands of
 * levels deep. Neither decoding path is called by itself here: a case shows what the fast path and
 * the full decoder behind it yield together, whichever of them took the line.
 */
#include "delta/manifest_decode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "testing/entries.h"

// Expected records are written with designated initializers naming only the
// fields that are set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vk {
namespace {

using testutil::sameEntry;
using testutil::showEntry;

struct Case {
  std::string line;
  std::string err;  // "" when decoding succeeds
  // Compared on failure too: empty after a syntax error, but holding the fields that did decode
  // after a type mismatch.
  manifestEntry want;
};

// Decodes every case into one reused record that starts out dirty, so that
// leftovers from an earlier line would show.
void runCases(const std::vector<Case>& cases) {
  manifestEntry e;
  for (const auto& c : cases) {
    // One text, one integer and one floating-point field are dirtied. For "null" or "{}" the line
    // itself sets nothing, so Size goes from 99 to 0 only if the decoder clears the record.
    e.Path = "stale";
    e.Size = 99;
    e.Mtim = 3;
    auto st = decodeManifestLine(c.line, e);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(st.has_value()) << c.line << ": " << st.error().message();
    } else {
      EXPECT_FALSE(st.has_value()) << c.line;
      // EXPECT_FALSE lets the loop go on after a failure, so error() needs this guard when
      // decoding unexpectedly succeeded.
      if (!st) {
        EXPECT_EQ(st.error().message(), c.err) << c.line;
      }
    }
    EXPECT_TRUE(sameEntry(e, c.want))
        << c.line << "\n got  " << showEntry(e) << "\n want " << showEntry(c.want);
  }
}

TEST(ManifestDecode, Fields) {
  runCases({
      {R"({"p":"a","pb":"YQ==","t":"f","s":5,"m":1.5,"mode":"100644","u":1,"g":2,"lt":"x","h":"ab"})",
       "",
       {.Path = "a",
        .PathB64 = "YQ==",
        .Type = "f",
        .Size = 5,
        .Mtim = 1.5,
        .Mode = "100644",
        .UID = 1,
        .GID = 2,
        .Link = "x",
        .Hash = "ab"}},
      {" \t{ \"p\" : \"a\" , \"t\" : \"d\" }\r\n ", "", {.Path = "a", .Type = "d"}},
      {"{}", "", {}},
      {"null", "", {}},
      {" null ", "", {}},
      // Keys under case folding, including U+017F for "s" and an escaped key.
      {R"({"P":"a","T":"l","MODE":"x","Lt":"y","pB":"z"})",
       "",
       {.Path = "a", .PathB64 = "z", .Type = "l", .Mode = "x", .Link = "y"}},
      {"{\"\xc5\xbf\":7,\"\\u0067\":3}", "", {.Size = 7, .GID = 3}},
      {"{\"\\u017F\":8}", "", {.Size = 8}},
      {"{\"pp\":\"no\",\"mod\":\"no\",\"\xe2\x84\xaa\":1,\"\xc4\xb0\":1,\"p\\u0000\":\"no\"}",
       "",
       {}},
      // Later duplicates win; null leaves a field as it was.
      {R"({"p":"a","p":"b","P":"c"})", "", {.Path = "c"}},
      {R"({"p":"a","p":null,"s":null,"m":null})", "", {.Path = "a"}},
      // Unknown keys and their values, of any nesting, are passed over.
      {R"({"x":{"y":[1,{"z":"}]"}],"w":"\"{"},"q":[[],{}],"n":-1.5e+3,"b":true,"p":"after"})",
       "",
       {.Path = "after"}},
  });
}

// Integer limits sit on either side of the int64 range: 9223372036854775807 fits, and one more
// fails with the number quoted in the error. For doubles the value decides, not the exponent:
// -0.0001e312 is -1e308 and fits, while -0.0001e313 is -1e309 and does not. Too large is an error,
// but too small is not.
TEST(ManifestDecode, Numbers) {
  runCases({
      {R"({"s":9223372036854775807,"u":-9223372036854775808})",
       "",
       {.Size = INT64_MAX, .UID = INT64_MIN}},
      {R"({"g":-0})", "", {}},
      {R"({"s":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into manifest field s of type int64",
       {}},
      {R"({"u":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into manifest field u of type int64",
       {}},
      {R"({"s":1.5})", "json: cannot unmarshal number 1.5 into manifest field s of type int64", {}},
      {R"({"s":1e3})", "json: cannot unmarshal number 1e3 into manifest field s of type int64", {}},
      {R"({"g":1.0})", "json: cannot unmarshal number 1.0 into manifest field g of type int64", {}},
      {R"({"m":1700000000.1234567})", "", {.Mtim = 1700000000.1234567}},
      {R"({"m":-2E-3})", "", {.Mtim = -0.002}},
      {R"({"m":5e-324})", "", {.Mtim = 5e-324}},
      {R"({"m":1e400})",
       "json: cannot unmarshal number 1e400 into manifest field m of type float64",
       {}},
      {R"({"m":-0.0001e313})",
       "json: cannot unmarshal number -0.0001e313 into manifest field m of type float64",
       {}},
      {R"({"m":-0.0001e312})", "", {.Mtim = -1e308}},
      // Too small for a double: rounds to zero, keeping the sign.
      {R"({"m":1e-400})", "", {}},
      {R"({"m":-1e-400})", "", {.Mtim = -0.0}},
      {R"({"m":123e-99999999999999999999})", "", {}},
  });
}

// The error names the field by its own key, so "U" is reported as u. The number's text is left out
// when a number meets a text field, unlike the range errors of the numeric fields. A top-level
// value that is neither an object nor null names the record type instead and sets nothing.
TEST(ManifestDecode, TypeMismatches) {
  runCases({
      {R"({"s":"5"})", "json: cannot unmarshal string into manifest field s of type int64", {}},
      {R"({"p":5})", "json: cannot unmarshal number into manifest field p of type string", {}},
      {R"({"t":true})", "json: cannot unmarshal bool into manifest field t of type string", {}},
      {R"({"m":false})", "json: cannot unmarshal bool into manifest field m of type float64", {}},
      {R"({"h":[1,[2]]})", "json: cannot unmarshal array into manifest field h of type string", {}},
      {R"({"U":{"a":{}}})",
       "json: cannot unmarshal object into manifest field u of type int64",
       {}},
      // The first mismatch is reported; the rest of the line is still decoded.
      {R"({"s":"x","p":1,"t":"f","s":3,"p":"a"})",
       "json: cannot unmarshal string into manifest field s of type int64",
       {.Path = "a", .Type = "f", .Size = 3}},
      {"[1]", "json: cannot unmarshal array into manifest value of type manifestEntry", {}},
      {R"("p")", "json: cannot unmarshal string into manifest value of type manifestEntry", {}},
      {"-5", "json: cannot unmarshal number into manifest value of type manifestEntry", {}},
      {"true", "json: cannot unmarshal bool into manifest value of type manifestEntry", {}},
  });
}

TEST(ManifestDecode, Strings) {
  runCases({
      {R"({"p":"a\/b\"\\\b\f\n\r\t"})", "", {.Path = "a/b\"\\\b\f\n\r\t"}},
      {R"({"p":"\u00e9\u20AC\u0000"})", "", {.Path = std::string("\xc3\xa9\xe2\x82\xac\0", 6)}},
      {R"({"p":"\ud83d\ude00"})", "", {.Path = "\xf0\x9f\x98\x80"}},
      {R"({"p":"\ud800"})", "", {.Path = "\xef\xbf\xbd"}},
      {R"({"p":"\udc00x"})", "", {.Path = "\xef\xbf\xbdx"}},
      {R"({"p":"\ud800\u0041"})",
       "",
       {.Path = "\xef\xbf\xbd"
                "A"}},
      {R"({"p":"\ud800\ud800\udc00"})", "", {.Path = "\xef\xbf\xbd\xf0\x90\x80\x80"}},
      {"{\"p\":\"a\xff"
       "b\xe2\x82\"}",
       "",
       {.Path = "a\xef\xbf\xbd"
                "b\xef\xbf\xbd\xef\xbf\xbd"}},
      {"{\"p\":\"\xed\xa0\x80\xc3\xa9\"}",
       "",
       {.Path = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9"}},
      {"{\"\xff\":1,\"p\":\"\xf0\x9f\x98\x80\x7f\"}", "", {.Path = "\xf0\x9f\x98\x80\x7f"}},
  });
}

// In {"p":"a"}x the fast path has already stored "a" when it meets the trailing byte, yet the
// record must come back empty. A leading zero is a complete number, so in 01 the 1 is reported as
// following the value. An offending byte from 0x80 up is shown as the code point of the same
// number: 0xff appears as U+00FF.
TEST(ManifestDecode, SyntaxErrorsSetNothing) {
  runCases({
      {"", "unexpected end of JSON input", {}},
      {"  \r", "unexpected end of JSON input", {}},
      {"{", "unexpected end of JSON input", {}},
      {R"({"p":"a","s":1)", "unexpected end of JSON input", {}},
      {R"({"p":"a)", "unexpected end of JSON input", {}},
      {R"({"p":"a"}x)", "invalid character 'x' after top-level value", {}},
      {R"({"p":"a"} {})", "invalid character '{' after top-level value", {}},
      {R"({"p" "a"})", "invalid character '\"' after object key", {}},
      {R"({"p":"a" "t":"f"})", "invalid character '\"' after object key:value pair", {}},
      {"[1 2]", "invalid character '2' after array element", {}},
      {"{p:1}", "invalid character 'p' looking for beginning of object key string", {}},
      {"{'p':1}", "invalid character '\\'' looking for beginning of object key string", {}},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", {}},
      {R"({"p":"a","s":})", "invalid character '}' looking for beginning of value", {}},
      {"[1,]", "invalid character ']' looking for beginning of value", {}},
      {"{\"p\":\"a\x01\"}", "invalid character '\\x01' in string literal", {}},
      {"{\"p\":\"a\nb\"}", "invalid character '\\n' in string literal", {}},
      {R"({"p":"\x"})", "invalid character 'x' in string escape code", {}},
      {R"({"p":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape", {}},
      {R"({"s":-})", "invalid character '}' in numeric literal", {}},
      {R"({"s":1.})", "invalid character '}' after decimal point in numeric literal", {}},
      {R"({"s":1e+})", "invalid character '}' in exponent of numeric literal", {}},
      {R"({"s":01})", "invalid character '1' after object key:value pair", {}},
      {R"({"t":tru})", "invalid character '}' in literal true (expecting 'e')", {}},
      {R"({"t":fals})", "invalid character '}' in literal false (expecting 'e')", {}},
      // Cut off anywhere, inside a token too: the input ended early.
      {"nul", "unexpected end of JSON input", {}},
      {"-", "unexpected end of JSON input", {}},
      {"1.", "unexpected end of JSON input", {}},
      {"\"\\", "unexpected end of JSON input", {}},
      {"\"\\u00", "unexpected end of JSON input", {}},
      {"\"abc", "unexpected end of JSON input", {}},
      // The offending byte, shown as a character.
      {"\\", "invalid character '\\\\' looking for beginning of value", {}},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value", {}},
      {"\x85", "invalid character '\\u0085' looking for beginning of value", {}},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value", {}},
      {"{}\t\x1b", "invalid character '\\x1b' after top-level value", {}},
  });
}

// A raw control byte is found wherever it stands in a long string, also in
// a key and in the value of an unknown key.
TEST(ManifestDecode, ControlByteAnywhereInALongString) {
  manifestEntry e;
  for (const char* before : {"{\"p\":\"", "{\"", "{\"x\":\""}) {
    for (int c = 0; c < 0x20; c++) {
      // Forty positions put the byte at every offset within an 8, 16 or 32-byte stretch, so a scan
      // that works in blocks is tried at each place in a block.
      for (size_t at = 0; at < 40; at++) {
        std::string text(40, 'a');
        text[at] = static_cast<char>(c);
        // The tail completes the line only when the text is a key. After the other two openings
        // the second colon is a syntax error as well, but the control byte comes earlier and must
        // be the one reported.
        const std::string line = before + text + "\":\"b\"}";
        auto st = decodeManifestLine(line, e);
        ASSERT_FALSE(st.has_value()) << quote(line);
        // Built with a count, so that c = 0 gives a one-byte string and not an empty one.
        const std::string q = quote(std::string(1, static_cast<char>(c)));  // "\x01"
        // Cuts off the double quotes that quote() puts around its result: "\x01" has six
        // characters, and substr(1, 4) leaves \x01.
        EXPECT_EQ(st.error().message(),
                  "invalid character '" + q.substr(1, q.size() - 2) + "' in string literal")
            << quote(line);
      }
    }
  }
}

TEST(ManifestDecode, DeepNesting) {
  manifestEntry e;
  // Far beyond any sane depth: rejected without exhausting the stack.
  auto st = decodeManifestLine(std::string(1000000, '['), e);
  ASSERT_FALSE(st.has_value());
  // The brackets are never closed either, but the depth limit is hit before the end of the input,
  // so that is the error expected.
  EXPECT_EQ(st.error().message(), "invalid character '[' exceeded max depth");

  // 10000 levels are still accepted, also as the value of an unknown key.
  std::string deep = "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"p\":\"a\"}";
  // The outer object is the first level, and the 9999 arrays inside it make 10000.
  st = decodeManifestLine(deep, e);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The key after the deep value must still be decoded, so the scan has to come back out to the
  // object's own level.
  EXPECT_EQ(e.Path, "a");
  deep = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // One array more makes 10001 levels with the object. This line is otherwise well formed, so only
  // the depth can reject it.
  st = decodeManifestLine(deep, e);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid character '[' exceeded max depth");
}

}  // namespace
}  // namespace vk
