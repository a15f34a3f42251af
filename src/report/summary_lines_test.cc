/*
 * Checks the reader of summary lines, first one JSON object at a time through parseSummaryJson,
 * then whole texts through parseSummaryText. Most cases are tables of an input and the exact
 * message it must give, byte position included, so a change in where the cursor stops shows up as
 * a failure. The checks on schema, phase and required keys run after the whole object has been
 * read. An input that ends in the schema message has therefore passed the grammar, and several
 * rows use that to show that a value was accepted.
 */
#include "report/summary_lines.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vk {
namespace {

// Only the form of a digest is checked, 64 lowercase hex digits, so a repeated letter will do.
const std::string kSha(64, 'a');

// A full line of phase "end", 478 bytes long without extra. It also carries keys the parser passes
// over, such as "skipped_mounts" and "hash_mode". The text in extra lands before the closing
// brace, so it has to begin with a comma.
std::string endLine(const std::string& extra = "") {
  return R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{"end-delta.tar.gz":{"sha256":")" +
         kSha + R"(","size_bytes":29},"end-manifest.jsonl.gz":{"sha256":")" + kSha +
         R"(","size_bytes":116}},"stats":{"added":0,"begin_entries":4,"deleted":-3},)"
         R"("skipped_mounts":["/a\"b"],"truncated":false,"dropped":null,"dropped_count":0,)"
         R"("errors":["x: \u00e9\ud83d\ude00 \/"],"hash_mode":"fast")" +
         extra + "}";
}

// Each case's line read: accepted where `want` is empty, else refused with
// exactly that message.
void expectOutcomes(std::span<const std::pair<std::string, std::string>> cases) {
  for (const auto& [json, want] : cases) {
    // A new summary for each case: the parser fills the maps in place and does not empty them
    // first, so entries of an earlier case would stay.
    runSummary s;
    Status st = parseSummaryJson(json, &s);
    if (want.empty()) {
      EXPECT_TRUE(st) << json << ": " << st.error().message();
    } else if (st) {
      ADD_FAILURE() << "accepted: " << json;
    } else {
      EXPECT_EQ(st.error().message(), want) << json;
    }
  }
}

TEST(SummaryJson, AsPrinted) {
  runSummary s;
  ASSERT_TRUE(parseSummaryJson(endLine(), &s));
  EXPECT_EQ(s.phase, "end");
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files["end-manifest.jsonl.gz"].Sha256, kSha);
  EXPECT_EQ(s.files["end-manifest.jsonl.gz"].SizeBytes, 116);
  EXPECT_EQ(s.stats["begin_entries"], 4);
  // Counters may be negative, unlike "size_bytes", which is refused below 0.
  EXPECT_EQ(s.stats["deleted"], -3);
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(s.droppedCount, 0);
  EXPECT_EQ(s.errors, std::vector<std::string>{"x: \u00e9\U0001F600 /"});
}

// What tells a stopped run: "truncated", "dropped_count" and the texts of
// "errors", each of its own type; a key that is not there keeps its zero.
TEST(SummaryJson, StopKeys) {
  // Left without its closing brace so that each case can add its own tail. It is 84 bytes long, so
  // a tail starts at byte 85: the value after ,"truncated": (13 bytes) is at byte 98.
  const std::string head = R"({"schema":"vexal.korvane-trailer/1","phase":"begin","files":{},)"
                           R"("stats":{"entries":3})";
  runSummary s;
  ASSERT_TRUE(parseSummaryJson(
      head + R"(,"truncated":true,"dropped_count":7,"errors":["a","scan b; c"]})", &s));
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.droppedCount, 7);
  EXPECT_EQ(s.errors, (std::vector<std::string>{"a", "scan b; c"}));
  // A second summary, since the first already holds true and two errors; here the missing
  // "truncated" must leave the default.
  runSummary none;
  ASSERT_TRUE(parseSummaryJson(head + R"(,"errors":null})", &none));
  EXPECT_FALSE(none.truncated);
  EXPECT_TRUE(none.errors.empty());
  const std::pair<std::string, std::string> bad[] = {
      {R"(,"truncated":1})", "want true or false at byte 98"},
      {R"(,"dropped_count":true})", "want an integer at byte 102"},
      {R"(,"errors":[1]})", "want a string at byte 96"},
      {R"(,"errors":"a"})", "want a list at byte 95"},
  };
  for (const auto& [tail, want] : bad) {
    runSummary r;
    Status st = parseSummaryJson(head + tail, &r);
    ASSERT_FALSE(st) << tail;
    EXPECT_EQ(st.error().message(), want) << tail;
  }
}

TEST(SummaryJson, RefusedWithTheCause) {
  // In the rows with "a" under "stats" the value starts at byte 75. 9223372036854775808 is one too
  // large and is refused only after its 19 digits, at byte 94, while the same digits with a minus
  // are the lowest 64-bit value and pass. In "deep" the first bracket is at depth 2 and byte 486,
  // so the eighth, at depth 9 and byte 493, is over the limit of 8.
  const std::pair<std::string, std::string> cases[] = {
      {"", "want an object at byte 1"},
      {"[]", "want an object at byte 1"},
      {endLine() + "x", "want the end of the line at byte 479"},
      {endLine(R"(,"later":{"a":[1,2.5e-3,{"b":[true]}]})"), ""},  // other keys pass
      {endLine(R"(,"deep":[[[[[[[[1]]]]]]]])"), "want less nesting at byte 493"},
      {R"({"schema":"vexal.korvane-trailer/2","phase":"end","files":{},"stats":{}})",
       "want \"schema\" \"vexal.korvane-trailer/1\""},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"middle","files":{},"stats":{}})",
       "want \"phase\" begin or end"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","stats":{}})",
       "want \"files\" and \"stats\""},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{"m":{"sha256":"AB","size_bytes":1}},"stats":{}})",
       "file m wants \"sha256\" and \"size_bytes\""},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{},"stats":{"a":1.5}})",
       "want an integer at byte 76"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{},"stats":{"a":9223372036854775808}})",
       "want an integer in range at byte 94"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{},"stats":{"a":-9223372036854775808}})",
       ""},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{},"stats":{"a":01}})",
       "want an integer at byte 75"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end\q","files":{},"stats":{}})",
       "want an escape at byte 51"},
      {"{\"schema\":\"a\tb\"}", "want the end of a string at byte 14"},
      // Values passed over are still checked: numbers, escapes.
      {R"({"x":x})", "want a value at byte 6"},
      {R"({"x":-a})", "want a value at byte 7"},
      {R"({"x":1.})", "want a digit at byte 8"},
      {R"({"x":1e+})", "want a digit at byte 9"},
      {R"({"x":-0.5E-07,"y":"\u12G4"})", "want four hex digits at byte 25"},
      {R"({"x":"\ud83d\ude00\/\b"})", "want \"schema\" \"vexal.korvane-trailer/1\""},
  };
  expectOutcomes(cases);
}

// The bytes a name in "files" decodes to: escapes, the \u rule, and raw
// bytes (valid UTF-8 or not) kept as they are.
TEST(SummaryJson, NamesDecoded) {
  // A high surrogate joins only with a low one right after it; any other lone half becomes U+FFFD
  // (ef bf bd) and the next escape is read on its own. So d800 d800 dc00 gives one U+FFFD and then
  // U+10000 from the last two.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
      {R"(\ud800x)", "\xef\xbf\xbdx"},
      {R"(\ud800\u0041)", "\xef\xbf\xbd" "A"},
      {R"(\ud800\ud800\udc00)", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"(\udc00\ud800)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc3\xa9\xff\x80", "\xc3\xa9\xff\x80"},
  };
  for (const auto& [escaped, want] : cases) {
    // The escaped text goes between the quotes as it is, so a case must not hold a bare quote. The
    // size of 0 is the smallest accepted.
    const std::string json = R"({"schema":"vexal.korvane-trailer/1","phase":"begin","files":{")" +
                             escaped + R"(":{"sha256":")" + kSha +
                             R"(","size_bytes":0}},"stats":{}})";
    runSummary s;
    Status st = parseSummaryJson(json, &s);
    ASSERT_TRUE(st) << escaped << ": " << st.error().message();
    // Has to stop the test on failure, as begin() of an empty map may not be read below.
    ASSERT_EQ(s.files.size(), 1u) << escaped;
    EXPECT_EQ(s.files.begin()->first, want) << escaped;
  }
}

// The grammar around the values, with the byte each refusal names.
TEST(SummaryJson, GrammarRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n{ \"x\" : [ 1 , true , false , null , \"y\" , { } , [ ] ] } \n",
       "want \"schema\" \"vexal.korvane-trailer/1\""},
      {R"({"x":[1 2]})", "want ',' or ']' at byte 9"},
      {R"({"x":1 "y":2})", "want ',' or '}' at byte 8"},
      {R"({"x" 1})", "want ':' at byte 6"},
      {R"({x:1})", "want a string at byte 2"},
      {R"({"x":1,})", "want a string at byte 8"},
      {R"({"x":tru})", "want a value at byte 6"},
      {R"({"x":"ab)", "want the end of a string at byte 9"},
      {R"({"x":"ab\)", "want the end of a string at byte 10"},
      {R"({"x":"\u12)", "want four hex digits at byte 9"},
      {R"({"x":"\ud800\u12G4"})", "want four hex digits at byte 18"},
      {R"({"x":{"a":{"b":{"c":{"d":{"e":{"f":{"g":1}}}}}}}})", "want less nesting at byte 41"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":[],"stats":{}})",
       "want an object at byte 59"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{},"stats":{"a":"1"}})",
       "want an integer at byte 75"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{},"stats":{"a":-}})",
       "want an integer at byte 75"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{},"stats":{"a":1e3}})",
       "want an integer at byte 76"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{},"stats":{"a":99999999999999999999}})",
       "want an integer in range at byte 94"},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{"m":{"sha256":")" + kSha +
           R"(","size_bytes":-1}},"stats":{}})",
       "file m wants \"sha256\" and \"size_bytes\""},
      {R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{"m":{"sha256":")" + kSha +
           R"("}},"stats":{}})",
       "file m wants \"sha256\" and \"size_bytes\""},
      {R"({"schema":1,"phase":"end","files":{},"stats":{}})", "want a string at byte 11"},
  };
  expectOutcomes(cases);
}

// Integers and escapes at their edges: where a refusal points when a number
// runs long, starts with zeros or goes on as a fraction, and when an escape
// breaks off.
TEST(SummaryJson, EdgeRefusals) {
  const std::string head =
      R"({"schema":"vexal.korvane-trailer/1","phase":"end","files":{},"stats":{"a":)";
  // Overflow is found while the digits are added up, before the form of the number is judged. So
  // 0123456789012345678901234 is refused for its range at byte 96, where the 21st digit after the
  // zero no longer fits, and not for its leading zero. A passed-over 01 differs from a counter:
  // its number ends after the 0, and the 1 is refused as a missing comma or brace.
  const std::pair<std::string, std::string> cases[] = {
      {head + "9999999999999999999999999}}", "want an integer in range at byte 94"},
      {head + "0123456789012345678901234}}", "want an integer in range at byte 96"},
      {head + "-01}}", "want an integer at byte 75"},
      {head + "-0}}", ""},
      {head + " -9223372036854775809}}", "want an integer in range at byte 96"},
      {head + "0.5}}", "want an integer at byte 76"},
      {head + "7E5}}", "want an integer at byte 76"},
      {head + "1.}}", "want an integer at byte 76"},
      {head + "- 1}}", "want an integer at byte 75"},
      {head + "00}}", "want an integer at byte 75"},
      {head + "5x}}", "want ',' or '}' at byte 76"},
      {R"({"x":nul})", "want a value at byte 6"},
      {R"({"x":truex})", "want ',' or '}' at byte 10"},
      {R"({"x":-})", "want a value at byte 7"},
      {R"({"x":1.e5})", "want a digit at byte 8"},
      {R"({"x":01})", "want ',' or '}' at byte 7"},
      {R"({"x":"\uZ123"})", "want four hex digits at byte 10"},
      {R"({"x":"\ud800\u12)", "want four hex digits at byte 15"},
      {R"({"x":"\ud800\\u0041"})", "want \"schema\" \"vexal.korvane-trailer/1\""},
      {R"({"x":"\u)", "want four hex digits at byte 9"},
  };
  expectOutcomes(cases);
}

TEST(SummaryText, EveryTaggedLineInOrder) {
  // The tagged lines are 2, 3 and 5: the log line and the empty line are passed over but still
  // counted.
  const std::string text = "log line\nVKRN1 " + endLine() + "\nVKRN1 " + endLine() + "\n\nVKRN1 " +
                           endLine();  // the last without a line feed
  auto got = parseSummaryText(text, "summary f");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].origin, "summary f line 2");
  EXPECT_EQ((*got)[2].line, 5u);
  // The tag includes its space and is matched by case, so neither line counts as a summary.
  auto none = parseSummaryText("VKRN1\nvkrn1 {}\n", "summary f");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "summary f holds no summary line (VKRN1 ...)");
  // One bad tagged line fails the whole text, even after a good one. The empty object is
  // well-formed, so the schema is the first thing missed.
  auto bad = parseSummaryText("VKRN1 " + endLine() + "\nVKRN1 {}\n", "summary f");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "summary f line 2: not a summary line: want \"schema\" \"vexal.korvane-trailer/1\"");
}

}  // namespace
}  // namespace vk
