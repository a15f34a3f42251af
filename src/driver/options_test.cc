/*
 * Tests the option parser, its usage listing, the exclusion list, the quoting of left-over
 * arguments and the free-space budget through their public functions. Most tests run a table of
 * inputs: each case gets a fresh options object, and a trace names the input when a check fails.
 * Accepted arguments are compared with defaults that the case has edited, refused ones by their
 * exact message followed by the listing. The budget tests use the real /tmp for the arithmetic and
 * a fake file system for a failing statfs.
 */
#include "driver/options.h"

#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/fake_fs.h"

namespace vk {
namespace {

using args = std::vector<std::string>;

// Written out in full and not built from the option table, so a changed name, order, help text or
// default shows up as a difference. The help test compares with it too.
const char kUsageBegin[] =
    "Usage of begin:\n"
    "  -begin-manifest string\n"
    "    \tbegin manifest path (end phase)\n"
    "  -bytes\n"
    "    \tbegin phase: also archive every inventoried file/symlink into begin-bytes.tar.gz\n"
    "  -exclude string\n"
    "    \tcolon-separated extra path prefixes to exclude\n"
    "  -hash\n"
    "    \tsha256 every regular file (slow, closes mtime-preserving edits)\n"
    "  -max-begin-bytes int\n"
    "    \tbegin archive guard (further capped at 50% free space) (default 34359738368)\n"
    "  -max-delta-bytes int\n"
    "    \tdelta tar guard (further capped at 50% free space) (default 2147483648)\n"
    "  -max-files int\n"
    "    \tinventory guard (default 2000000)\n"
    "  -max-seconds float\n"
    "    \tself-imposed wall-clock deadline; 0 disables. Set below the caller's exec timeout "
    "so the process exits itself.\n"
    "  -root string\n"
    "    \tscan root (default \"/\")\n"
    "  -strict\n"
    "    \talso record inode, device, birth and change times and security xattrs (capabilities, "
    "ACLs, labels); count any difference between two strict manifests as modified\n"
    "  -workdir string\n"
    "    \toutput directory (required)\n";

TEST(UsageListing, ExactText) {
  EXPECT_EQ(usageListing("begin"), kUsageBegin);
  const std::string end = usageListing("end");
  // The first lines differ in length: "Usage of end:\n" has 14 bytes and "Usage of begin:\n" has
  // 16. Behind them the two listings must be the same.
  EXPECT_EQ(end.substr(0, 14), "Usage of end:\n");
  EXPECT_EQ(end.substr(14), std::string(kUsageBegin).substr(16));
}

// The defaults a run gets without options, stated here on their own.
TEST(Options, Defaults) {
  // ParseOptions.Accepted builds both sides of its comparison with this same constructor, so a
  // wrong default would go unnoticed there and has to be caught here.
  const options o;
  EXPECT_EQ(o.workdir, "");
  EXPECT_EQ(o.beginManifest, "");
  EXPECT_EQ(o.root, "/");
  EXPECT_EQ(o.exclude, "");
  EXPECT_FALSE(o.hash);
  EXPECT_EQ(o.maxFiles, 2000000);
  EXPECT_EQ(o.maxDeltaBytes, 2147483648);
  EXPECT_FALSE(o.bytes);
  EXPECT_EQ(o.maxBeginBytes, 34359738368);
  EXPECT_EQ(o.maxSeconds, 0);
  // -0.0 == 0 holds, so the comparison above does not see the sign.
  EXPECT_FALSE(std::signbit(o.maxSeconds));
}

// Compares every member except leftOver, which some accepted cases fill and their expected side
// does not; ParseOptions.LeftOverArguments checks it. A new option needs a line here, or its cases
// prove nothing.
void expectSame(const options& got, const options& want) {
  EXPECT_EQ(got.workdir, want.workdir);
  EXPECT_EQ(got.beginManifest, want.beginManifest);
  EXPECT_EQ(got.root, want.root);
  EXPECT_EQ(got.exclude, want.exclude);
  EXPECT_EQ(got.hash, want.hash);
  EXPECT_EQ(got.maxFiles, want.maxFiles);
  EXPECT_EQ(got.maxDeltaBytes, want.maxDeltaBytes);
  EXPECT_EQ(got.bytes, want.bytes);
  EXPECT_EQ(got.maxBeginBytes, want.maxBeginBytes);
  // Bitwise, so that the sign of zero counts.
  EXPECT_EQ(std::signbit(got.maxSeconds), std::signbit(want.maxSeconds));
  // A NaN is unequal to itself, so two of them are accepted explicitly.
  EXPECT_TRUE(got.maxSeconds == want.maxSeconds ||
              (std::isnan(got.maxSeconds) && std::isnan(want.maxSeconds)))
      << got.maxSeconds << " vs " << want.maxSeconds;
}

// want edits an options object that holds the defaults. A case thus states only what its arguments
// change, and a change to some other member fails the comparison.
struct goodCase {
  args in;
  std::function<void(options&)> want;
};

// Covers the ways to write an option, what ends the options, and the literals at the edges of
// their ranges. For example, -0x8000000000000000 has the magnitude 2^63, which is accepted with a
// minus sign only, and "010" is 8 as an integer but 10 as a float.
TEST(ParseOptions, Accepted) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const goodCase cases[] = {
      {{}, [](options&) {}},
      // Dash forms and value forms are equivalent.
      {{"-workdir", "/w"}, [](options& o) { o.workdir = "/w"; }},
      {{"--workdir", "/w"}, [](options& o) { o.workdir = "/w"; }},
      {{"-workdir=/w"}, [](options& o) { o.workdir = "/w"; }},
      {{"--workdir=/w"}, [](options& o) { o.workdir = "/w"; }},
      {{"--max-files=7"}, [](options& o) { o.maxFiles = 7; }},
      {{"-max-files", "7"}, [](options& o) { o.maxFiles = 7; }},
      // Values: empty after "=", dash-led as separate argument, "=" inside.
      {{"--workdir="}, [](options& o) { o.workdir = ""; }},
      {{"-root", "-hash"}, [](options& o) { o.root = "-hash"; }},
      {{"-exclude=a=b", "-begin-manifest", "--"},
       [](options& o) {
         // Only the first '=' separates name and value, and "--" is taken as the value of
         // -begin-manifest instead of ending the options.
         o.exclude = "a=b";
         o.beginManifest = "--";
       }},
      // The last of repeated options stands.
      {{"-workdir", "/a", "--workdir=/b"}, [](options& o) { o.workdir = "/b"; }},
      // Booleans never take the next argument; it ends the options here.
      {{"-hash", "false", "-bytes"}, [](options& o) { o.hash = true; }},
      {{"-hash=false", "-bytes=1"}, [](options& o) { o.bytes = true; }},
      {{"-hash=T", "-hash=FALSE", "-bytes=True"}, [](options& o) { o.bytes = true; }},
      {{"-hash=t", "-bytes=TRUE"},
       [](options& o) {
         o.hash = true;
         o.bytes = true;
       }},
      {{"-bytes=0", "-hash=f", "-hash=F", "-hash=true"}, [](options& o) { o.hash = true; }},
      // Ends of the options.
      {{"rest", "-hash"}, [](options&) {}},
      {{"-", "-hash"}, [](options&) {}},
      {{"", "-hash"}, [](options&) {}},
      {{"--", "-hash"}, [](options&) {}},
      {{"-hash", "--", "-bytes", "-nope"}, [](options& o) { o.hash = true; }},
      {{"-workdir", "/w", "x", "-nope"}, [](options& o) { o.workdir = "/w"; }},
      // Integer literals.
      {{"-max-files=0x10"}, [](options& o) { o.maxFiles = 16; }},
      {{"-max-files=0X1f"}, [](options& o) { o.maxFiles = 31; }},
      {{"-max-files=010"}, [](options& o) { o.maxFiles = 8; }},
      {{"-max-files=0o17"}, [](options& o) { o.maxFiles = 15; }},
      {{"-max-files=0B101"}, [](options& o) { o.maxFiles = 5; }},
      {{"-max-files=0"}, [](options& o) { o.maxFiles = 0; }},
      {{"-max-files=-0"}, [](options& o) { o.maxFiles = 0; }},
      {{"-max-files=+42"}, [](options& o) { o.maxFiles = 42; }},
      {{"-max-files=-5"}, [](options& o) { o.maxFiles = -5; }},
      {{"-max-files=1_000_000"}, [](options& o) { o.maxFiles = 1000000; }},
      {{"-max-files=0x_ff"}, [](options& o) { o.maxFiles = 255; }},
      {{"-max-files=0_7"}, [](options& o) { o.maxFiles = 7; }},
      {{"-max-delta-bytes=9223372036854775807"}, [=](options& o) { o.maxDeltaBytes = kMax; }},
      {{"-max-begin-bytes=-9223372036854775808"}, [=](options& o) { o.maxBeginBytes = kMin; }},
      {{"-max-begin-bytes=0x7fffffffffffffff"}, [=](options& o) { o.maxBeginBytes = kMax; }},
      {{"-max-begin-bytes=-0x8000000000000000"}, [=](options& o) { o.maxBeginBytes = kMin; }},
      // Floating-point literals.
      {{"-max-seconds=0.5"}, [](options& o) { o.maxSeconds = 0.5; }},
      {{"-max-seconds", "-1"}, [](options& o) { o.maxSeconds = -1; }},
      {{"-max-seconds=.25"}, [](options& o) { o.maxSeconds = 0.25; }},
      {{"-max-seconds=5."}, [](options& o) { o.maxSeconds = 5; }},
      {{"-max-seconds=1e3"}, [](options& o) { o.maxSeconds = 1000; }},
      {{"-max-seconds=+1.5E-1"}, [](options& o) { o.maxSeconds = 0.15; }},
      {{"-max-seconds=010"}, [](options& o) { o.maxSeconds = 10; }},
      {{"-max-seconds=1_000.5"}, [](options& o) { o.maxSeconds = 1000.5; }},
      {{"-max-seconds=0x1p-2"}, [](options& o) { o.maxSeconds = 0.25; }},
      {{"-max-seconds=-0X1.8P+1"}, [](options& o) { o.maxSeconds = -3; }},
      {{"-max-seconds=0x.8p1"}, [](options& o) { o.maxSeconds = 1; }},
      {{"-max-seconds=0x_1p4"}, [](options& o) { o.maxSeconds = 16; }},
      {{"-max-seconds=inf"}, [=](options& o) { o.maxSeconds = kInf; }},
      {{"-max-seconds=+Infinity"}, [=](options& o) { o.maxSeconds = kInf; }},
      {{"-max-seconds=-INF"}, [=](options& o) { o.maxSeconds = -kInf; }},
      {{"-max-seconds=nAn"},
       [](options& o) { o.maxSeconds = std::numeric_limits<double>::quiet_NaN(); }},
      {{"-max-seconds=1.7976931348623157e308"},
       [](options& o) { o.maxSeconds = std::numeric_limits<double>::max(); }},
      // Too small for a double: zero or subnormal, no error.
      {{"-max-seconds=1e-400"}, [](options& o) { o.maxSeconds = 0; }},
      {{"-max-seconds=-1e-400"}, [](options& o) { o.maxSeconds = -0.0; }},
      {{"-max-seconds=0x1p-1080"}, [](options& o) { o.maxSeconds = 0; }},
      {{"-max-seconds=0e99999"}, [](options& o) { o.maxSeconds = 0; }},
      {{"-max-seconds=5e-324"},
       [](options& o) { o.maxSeconds = std::numeric_limits<double>::denorm_min(); }},
      {{"-max-seconds=0x1p-1074"},
       [](options& o) { o.maxSeconds = std::numeric_limits<double>::denorm_min(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // Both start from the defaults; want is then edited by the case and got by the parser.
    options got, want;
    c.want(want);
    std::string errOut;
    // A failed ASSERT leaves the whole test, so the cases after it are not run; the EXPECT checks
    // go on to the next case.
    ASSERT_TRUE(parseOptions("begin", c.in, &got, &errOut).has_value());
    EXPECT_EQ(errOut, "");
    expectSame(got, want);
  }
}

// What ends the options is left over, "--" excepted; nothing of it is read.
TEST(ParseOptions, LeftOverArguments) {
  // left is what must remain in leftOver, in order. Only the first "--" is consumed: {"-hash",
  // "--", "--", "-bytes"} leaves {"--", "-bytes"}. In the case with "false" the word remains
  // because a switch does not take it as a value.
  const struct {
    args in, left;
  } cases[] = {
      {{}, {}},
      {{"-hash", "-workdir", "/w"}, {}},
      {{"rest", "-hash"}, {"rest", "-hash"}},
      {{"-", "x"}, {"-", "x"}},
      {{"", "-hash"}, {"", "-hash"}},
      {{"--", "-hash"}, {"-hash"}},
      {{"--"}, {}},
      {{"-hash", "--", "--", "-bytes"}, {"--", "-bytes"}},
      {{"-workdir", "/w", "-max-files", "5", "/etc", "--hash"}, {"/etc", "--hash"}},
      {{"-hash", "false", "-bytes"}, {"false", "-bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    options got;
    std::string errOut;
    ASSERT_TRUE(parseOptions("begin", c.in, &got, &errOut).has_value());
    EXPECT_EQ(got.leftOver, c.left);
    // A "-hash" that was left over must not have set the switch. The test of got.hash has to stay
    // first: it is false for the case without arguments, where c.in.back() would have no element
    // to return. A case that sets the switch early and also leaves a final "-hash" would fail
    // here.
    EXPECT_FALSE(got.hash && c.in.back() == "-hash" && !c.left.empty());
  }
}

// Tries both limits from either side. The 998 letters and two quotes make exactly 1,000 bytes and
// are shown; one letter more is not, and the note then stands alone without a leading blank. In
// {"a", k998} the sum is 3 + 1 + 1000, so only "a" is shown. With twelve short arguments the limit
// of ten leaves "2 more".
TEST(QuotedArguments, TenInAThousandBytes) {
  const std::string k998(998, 'k');  // quoted: 1,000 bytes
  const struct {
    args in;
    std::string want;
  } cases[] = {
      {{"/etc", "--hash"}, R"("/etc" "--hash")"},
      {{""}, R"("")"},
      {{"a b", "tab\t", "\x1b[2J", "bad\xff", "say \"hi\""},
       R"("a b" "tab\t" "\x1b[2J" "bad\xff" "say \"hi\"")"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       R"("1" "2" "3" "4" "5" "6" "7" "8" "9" "10")"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"},
       R"("1" "2" "3" "4" "5" "6" "7" "8" "9" "10" )" "\u2026 and 2 more"},
      {{k998}, "\"" + k998 + "\""},
      {{k998, "x"}, "\"" + k998 + "\" \u2026 and 1 more"},
      {{k998 + "k"}, "\u2026 and 1 more"},
      {{"a", k998}, "\"a\" \u2026 and 1 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const std::string got = quotedArguments(c.in);
    EXPECT_EQ(got, c.want);
    // The note comes on top of the 1,000 bytes. sizeof counts the terminating NUL as well, so the
    // bound is one byte wider than a note with a two-digit count.
    EXPECT_LE(got.size(), 1000u + sizeof " \u2026 and 10 more");
  }
}

// message is the whole error text. The usage listing is not part of it; the loop adds that when it
// checks errOut.
struct badCase {
  args in;
  std::string message;
};

// Covers each way an argument can be refused: dash syntax, unknown names (matched with case, so
// "-Hash" is one), a missing value, and bad values of each kind. Syntax and range errors are told
// apart, as with "1e400", which is well formed but too large, and "1e", which lacks its exponent
// digits. The message names the flag with one dash even when it was given with two.
TEST(ParseOptions, Rejected) {
  const badCase cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Hash"}, "flag provided but not defined: -Hash"},
      {{"-workdir", "/w", "-max-files", "x"},
       "invalid value \"x\" for flag -max-files: parse error"},
      {{"-hash=yes"}, "invalid boolean value \"yes\" for -hash: parse error"},
      {{"--bytes="}, "invalid boolean value \"\" for -bytes: parse error"},
      {{"-bytes=tRUE"}, "invalid boolean value \"tRUE\" for -bytes: parse error"},
      {{"-workdir"}, "flag needs an argument: -workdir"},
      {{"--max-seconds"}, "flag needs an argument: -max-seconds"},
      // Integers.
      {{"-max-files=1e3"}, "invalid value \"1e3\" for flag -max-files: parse error"},
      {{"-max-files="}, "invalid value \"\" for flag -max-files: parse error"},
      {{"-max-files=-"}, "invalid value \"-\" for flag -max-files: parse error"},
      {{"-max-files=--5"}, "invalid value \"--5\" for flag -max-files: parse error"},
      {{"-max-files= 5"}, "invalid value \" 5\" for flag -max-files: parse error"},
      {{"-max-files=08"}, "invalid value \"08\" for flag -max-files: parse error"},
      {{"-max-files=0x"}, "invalid value \"0x\" for flag -max-files: parse error"},
      {{"-max-files=0b2"}, "invalid value \"0b2\" for flag -max-files: parse error"},
      {{"-max-files=0x_"}, "invalid value \"0x_\" for flag -max-files: parse error"},
      {{"-max-files=_1"}, "invalid value \"_1\" for flag -max-files: parse error"},
      {{"-max-files=1_"}, "invalid value \"1_\" for flag -max-files: parse error"},
      {{"-max-files=1__0"}, "invalid value \"1__0\" for flag -max-files: parse error"},
      {{"-max-files=1.0"}, "invalid value \"1.0\" for flag -max-files: parse error"},
      {{"-max-files=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-files: value out of range"},
      {{"-max-files=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -max-files: value out of range"},
      {{"-max-files=0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -max-files: value out of range"},
      // The range is judged while reading, before a later bad character.
      {{"-max-files=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -max-files: value out of range"},
      // Floats.
      {{"-max-seconds=abc"}, "invalid value \"abc\" for flag -max-seconds: parse error"},
      {{"-max-seconds="}, "invalid value \"\" for flag -max-seconds: parse error"},
      {{"-max-seconds=."}, "invalid value \".\" for flag -max-seconds: parse error"},
      {{"-max-seconds=1e"}, "invalid value \"1e\" for flag -max-seconds: parse error"},
      {{"-max-seconds=1e+"}, "invalid value \"1e+\" for flag -max-seconds: parse error"},
      {{"-max-seconds=1.5.2"}, "invalid value \"1.5.2\" for flag -max-seconds: parse error"},
      {{"-max-seconds=1s"}, "invalid value \"1s\" for flag -max-seconds: parse error"},
      {{"-max-seconds=0x1"}, "invalid value \"0x1\" for flag -max-seconds: parse error"},
      {{"-max-seconds=0x"}, "invalid value \"0x\" for flag -max-seconds: parse error"},
      {{"-max-seconds=0xp1"}, "invalid value \"0xp1\" for flag -max-seconds: parse error"},
      {{"-max-seconds=1_.5"}, "invalid value \"1_.5\" for flag -max-seconds: parse error"},
      {{"-max-seconds=_1"}, "invalid value \"_1\" for flag -max-seconds: parse error"},
      {{"-max-seconds=+nan"}, "invalid value \"+nan\" for flag -max-seconds: parse error"},
      {{"-max-seconds=infin"}, "invalid value \"infin\" for flag -max-seconds: parse error"},
      {{"-max-seconds=infinityy"},
       "invalid value \"infinityy\" for flag -max-seconds: parse error"},
      {{"-max-seconds=1e400"}, "invalid value \"1e400\" for flag -max-seconds: value out of range"},
      {{"-max-seconds=-1e400"},
       "invalid value \"-1e400\" for flag -max-seconds: value out of range"},
      {{"-max-seconds=1.7976931348623159e308"},
       "invalid value \"1.7976931348623159e308\" for flag -max-seconds: value out of range"},
      {{"-max-seconds=0x1p1024"},
       "invalid value \"0x1p1024\" for flag -max-seconds: value out of range"},
      // Values are quoted in the messages.
      {{"-max-seconds", "a\tb\xff"},
       "invalid value \"a\\tb\\xff\" for flag -max-seconds: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    // Not examined afterwards, since a failed parse may have stored earlier options: in the case
    // with "-workdir", "/w" that value is set before -max-files is refused.
    options got;
    std::string errOut;
    // The phase is "end" here and "begin" in the accepted cases, so the listing must carry the
    // name that was passed in.
    Status st = parseOptions("end", c.in, &got, &errOut);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    // Exact equality also rules out a second message or a second listing.
    EXPECT_EQ(errOut, c.message + "\n" + usageListing("end"));
  }
}

TEST(ParseOptions, HelpWritesListingOnly) {
  // "--h" is the short form with two dashes, and the value in "-help=x" is ignored. In the last
  // case an option is parsed before the request, and "-nope" after it is never reached, or its own
  // message would appear.
  const args cases[] = {{"-help"}, {"--h"}, {"-help=x"}, {"-workdir", "/w", "--help", "-nope"}};
  for (const auto& in : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    options got;
    std::string errOut;
    Status st = parseOptions("begin", in, &got, &errOut);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "flag: help requested");
    // Unlike the other failures, the message is returned only and does not appear before the
    // listing.
    EXPECT_EQ(errOut, kUsageBegin);
  }
}

// Checks trimming, dropping of empty pieces and path cleaning together. An empty workdir becomes
// ".", while an empty piece of the exclude text adds nothing; "/a:/a" keeps both entries, and
// "/y/../z" becomes "/z". In the last case "\x85" alone is not the encoding of U+0085, so it stops
// the trimming and the blank behind it stays.
TEST(BuildExcludes, Table) {
  const std::vector<std::string> fixed = {"/proc", "/sys", "/dev", "/logs"};
  const struct {
    std::string workdir, exclude;
    // Begins with the cleaned workdir, which follows the fixed entries even if exclude is empty.
    std::vector<std::string> extra;  // after the fixed four
  } cases[] = {
      {"/w", "", {"/w"}},
      {"/out//x/", "", {"/out/x"}},
      {"out/", "", {"out"}},
      {"", "", {"."}},
      {"/w", " /tmp :   :/var/cache/ ", {"/w", "/tmp", "/var/cache"}},
      {"/w", ":::", {"/w"}},
      {"/w", "/a:/a", {"/w", "/a", "/a"}},
      {"/w", "rel//x/:/y/../z", {"/w", "rel/x", "/z"}},
      {"/w", "\t\n\v\f\r/a\r\n", {"/w", "/a"}},
      // Unicode white space is trimmed: U+00A0, U+3000, U+0085, U+2000, U+205F.
      {"/w", "\xc2\xa0/a\xe3\x80\x80:\xc2\x85/b\xe2\x80\x80\xe2\x81\x9f", {"/w", "/a", "/b"}},
      // U+200B is no white space; inner blanks stay.
      {"/w", "\xe2\x80\x8b/a: /b c ", {"/w", "\xe2\x80\x8b/a", "/b c"}},
      // An invalid byte ends the trimming.
      {"/w", "\x85 /a \xc2", {"/w", "\x85 /a \xc2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exclude);
    std::vector<std::string> want = fixed;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    // Compares whole vectors, so the order of the entries counts as well.
    EXPECT_EQ(buildExcludes(c.workdir, c.exclude), want);
  }
}

TEST(FreeSpaceBudget, CapAndHalfOfFreeSpace) {
  // statfs fails for a path that does not exist, and the cap comes back as it is, even a negative
  // one.
  EXPECT_EQ(freeSpaceBudget("/nonexistent/vk-options-test", 12345), 12345);
  EXPECT_EQ(freeSpaceBudget("/nonexistent/vk-options-test", -1), -1);

  // Other processes write to /tmp meanwhile: half its free space is read
  // before and after the call, and the call counts only when both agree.
  const char* dir = "/tmp";
  // Works out the expected half by a direct statfs call and not through the Env, with the same
  // ceiling as the function: a product that overflows or passes INT64_MAX counts as INT64_MAX.
  auto halfFree = [dir] {
    struct statfs st;
    EXPECT_EQ(statfs(dir, &st), 0);
    uint64_t product = 0;
    const bool over = __builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail),
                                             static_cast<uint64_t>(st.f_bsize), &product);
    const uint64_t capped = over || product > INT64_MAX ? uint64_t{INT64_MAX} : product;
    return static_cast<int64_t>(capped / 2);
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // -1 stands for "no steady reading yet"; halfFree cannot return it, as its result is never
  // negative.
  int64_t half = -1, got = -1;
  for (int attempt = 0; attempt < 100; attempt++) {
    half = halfFree();
    // With the largest cap the result must be the half itself, since the half is at most INT64_MAX
    // / 2.
    got = freeSpaceBudget(dir, kMax);
    if (halfFree() == half) break;
    // Drops a reading that changed during the call. After 100 such attempts -1 is left, and the
    // assertion below reports that instead of a misleading difference.
    half = -1;
  }
  ASSERT_NE(half, -1) << "the free space of /tmp never held still";
  EXPECT_EQ(got, half);
  // A negative cap is below any half, so it is returned unchanged.
  EXPECT_EQ(freeSpaceBudget(dir, -5), -5);
  // half is at least 0, so the expected value is 0 even on a full disk.
  EXPECT_EQ(freeSpaceBudget(dir, 0), std::min<int64_t>(0, half));
  // A cap well under half the free space stands as it is, however the free
  // space moves meanwhile.
  EXPECT_EQ(freeSpaceBudget(dir, half / 4), half / 4);
}

// The statfs goes through the Env: when it fails the cap stands.
TEST(FreeSpaceBudget, StatfsThroughTheEnv) {
  testutil::FakeFileSystem env;
  // Makes statfs fail for a directory that normally exists. If the function asked the real file
  // system instead, the largest cap would come back halved or lower, and the next check would
  // fail.
  env.failWith("/tmp", testutil::fsCall::statFs, EIO);
  EXPECT_EQ(freeSpaceBudget("/tmp", std::numeric_limits<int64_t>::max(), &env),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(freeSpaceBudget("/tmp", 7, &env), 7);
  // One statfs for each of the two budget calls, with no retry after a failure; the line below
  // confirms that both were the failures set up above.
  EXPECT_EQ(env.calls(testutil::fsCall::statFs), 2);
  EXPECT_EQ(env.failures(testutil::fsCall::statFs), 2);
}

}  // namespace
}  // namespace vk
