// The manifest line decoder's fast path held against the full decoder, on
// lines the writer writes and on altered copies of them.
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
#include "delta/manifest_decode.h"
#include "output/manifest_line.h"
#include "testing/entries.h"

namespace vk {
namespace {

using testutil::sameEntry;
using testutil::showEntry;

// ---------------------------------------------------------------------------
// The fast path against the full decoder.

std::string errText(const Status& st) { return st ? "" : st.error().message(); }

// Decodes line with the fast path, the full decoder and decodeManifestLine,
// each into a record that starts out dirty. decodeManifestLine must give the
// full decoder's result in every respect, and a line the fast path takes
// must be one that the full decoder decodes, to the same record. Returns
// whether the fast path took the line.
bool agrees(std::string_view line) {
  // Every record starts from the same leftovers, so a field that one decoder resets and another
  // leaves alone shows up as a difference between the records.
  auto dirty = [] {
    manifestEntry e;
    e.Path = "stale";
    e.Link = "stale";
    e.Size = 99;
    e.Mtim = 3;
    e.GID = 7;
    return e;
  };
  manifestEntry fast = dirty(), full = dirty(), got = dirty();
  const bool took = decodeCanonicalManifestLine(line, fast);
  const Status stFull = decodeManifestLineFull(line, full);
  const Status st = decodeManifestLine(line, got);
  const std::string shown = quote(line);
  // Success reads as empty text, so this one comparison covers both whether the line decoded and
  // which error it gave.
  EXPECT_EQ(errText(st), errText(stFull)) << shown;
  // Compared after a failed decode too: whatever a rejected line leaves in the record must match
  // as well.
  EXPECT_TRUE(sameEntry(got, full))
      << shown << "\n got  " << showEntry(got) << "\n full " << showEntry(full);
  // Nothing is asked of `fast` when the line was declined; declining is correct for any line, and
  // callers that expect one outcome check the return value.
  if (took) {
    EXPECT_EQ(errText(stFull), "") << shown << " taken by the fast path";
    EXPECT_TRUE(sameEntry(fast, full))
        << shown << "\n fast " << showEntry(fast) << "\n full " << showEntry(full);
  }
  return took;
}

// Records of every shape the writer meets: paths with quotes, backslashes,
// control bytes, HTML characters, line separators, multi-byte characters and
// bytes that are not UTF-8; times with and without fractions, negative,
// tiny, huge and subnormal; sizes and ids across the whole int64 range.
class recordGen {
 public:
  // A fixed seed replays the same draws, so a failure can be reproduced. The draws form one
  // stream: adding, dropping or reordering a below() call changes every record after it.
  explicit recordGen(uint64_t seed) : rng_(seed) {}

  manifestEntry next() {
    manifestEntry e;
    e.Path = text(48);
    // The base64 copy is set only for a path that is not valid UTF-8, which pieces such as a lone
    // \xff bring about.
    if (!validUtf8(e.Path)) appendBase64(e.PathB64, e.Path);
    static const char* const kTypes[] = {"f", "d", "l", "s", "p", "b", "?"};
    // About one type in twenty is arbitrary text, possibly empty, so the decoders are also held to
    // types outside the table. The bound 7 is the table's length and has to follow it.
    e.Type = below(20) == 0 ? text(4) : kTypes[below(7)];
    e.Size = below(3) == 0 ? 0 : integer();
    e.Mtim = time();
    if (below(8) != 0) e.Mode = below(10) == 0 ? text(8) : octalMode();
    // Half of the ids fall in 0 to 4294967295, the unsigned 32-bit range; the others come from
    // integer() and may be negative or at the int64 limits.
    e.UID = below(2) == 0 ? static_cast<int64_t>(below(uint64_t{1} << 32)) : integer();
    e.GID = below(2) == 0 ? static_cast<int64_t>(below(uint64_t{1} << 32)) : integer();
    if (below(4) == 0) e.Link = text(32);
    if (below(4) == 0) {
      if (below(4) == 0) {
        e.Hash = text(16);
      } else {
        for (int i = 0; i < 64; i++) e.Hash.push_back("0123456789abcdef"[below(16)]);
      }
    }
    if (below(6) == 0)
      e.SetId = below(4) == 0 ? text(4) : std::string(1, "1234567"[below(7)]) + "000";
    if (below(6) == 0) e.Rdev = below(4) == 0 ? text(4) : "c" + std::to_string(below(300)) + ":3";
    if (below(6) == 0) e.HashFailed = below(4) == 0 ? integer() : 1;
    if (below(2) == 0) {
      // A strict record: "i" and "dv" always, the rest as it comes.
      e.Strict = true;
      // Zero gets a draw of its own because integer() seldom yields it, and a strict record has to
      // carry both keys even then.
      e.Ino = below(4) == 0 ? 0 : integer();
      e.Dev = below(4) == 0 ? 0 : integer();
      if (below(2) == 0) e.Btim = time();
      e.Ctim = time();
      if (below(3) == 0) {
        e.Xattrs = below(3) == 0 ? text(24)
                                 : "security.capability=cap_setuid=ep\nsystem.posix_acl_access="
                                   "u::rw-,u:1000:r--,g::r--,m::r--,o::---";
      }
      // A quarter of strict records keep the default link count; most of the others get 1 to 4,
      // and the rest any integer.
      if (below(4) != 0) e.Links = below(4) == 0 ? integer() : static_cast<int64_t>(below(4) + 1);
      if (below(3) == 0) e.Flags = below(3) == 0 ? text(4) : "ia";
      if (below(4) == 0) e.XattrGaps = below(3) == 0 ? text(4) : "trusted";
    }
    return e;
  }

  // Gives 0 to n - 1. n must not be zero, since the remainder would then be undefined; callers
  // that pass a computed size rely on it being at least one. The slight bias of the remainder does
  // not matter here.
  uint64_t below(uint64_t n) { return rng_() % n; }

 private:
  std::mt19937_64 rng_;

  // maxPieces counts pieces, not bytes: the longest piece has 15 bytes, so text(48) can reach 720
  // bytes and one more for the NUL. Zero pieces are allowed, which makes empty strings a regular
  // case.
  std::string text(size_t maxPieces) {
    static const char* const kPieces[] = {
        "\"",
        "\\",
        "\x01",
        "\x1f",
        "\n",
        "\t",
        "\b",
        "\x7f",
        "<",
        ">",
        "&",
        "\xc3\xa9",
        "\xe2\x82\xac",
        "\xe2\x80\xa8",
        "\xe2\x80\xa9",
        "\xef\xbf\xbd",
        "\xff",
        "\xc3",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xc0\xaf",
        " ",
        "'",
        "/usr/lib/x86_64",
        "\xf0\x9f\x98\x80",
    };
    constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
    std::string s;
    const size_t n = below(maxPieces + 1);
    for (size_t i = 0; i < n; i++) {
      // Two draws in three add an ordinary character, so odd pieces mostly stand between plain
      // runs. The 18 is the length of the literal; a larger bound would index its terminator or
      // beyond.
      if (below(3) != 0) {
        s.push_back("abcxyzABZ019/._-+~"[below(18)]);
      } else {
        s.append(kPieces[below(kCount)]);
      }
    }
    // The NUL cannot come from kPieces, because append() of a C string stops at the first one; it
    // is pushed on its own, at the end of about one text in sixteen.
    if (below(16) == 0) s.push_back('\0');
    return s;
  }

  // Mixes small counts, the three values at either end of int64, negatives down to -999999 and
  // arbitrary bit patterns, so that overflow checks are met at their exact limits and not only by
  // luck.
  int64_t integer() {
    switch (below(5)) {
      case 0: return static_cast<int64_t>(below(5000));
      case 1: return std::numeric_limits<int64_t>::max() - static_cast<int64_t>(below(3));
      case 2: return std::numeric_limits<int64_t>::min() + static_cast<int64_t>(below(3));
      case 3: return -static_cast<int64_t>(below(1000000));
      default: return static_cast<int64_t>(rng_());
    }
  }

  // Six octal digits, three for the kind and three for the permissions: "100" followed by the
  // draws 6, 4 and 4 gives "100644".
  std::string octalMode() {
    static const char* const kKinds[] = {"100", "040", "120", "000"};
    std::string m = kKinds[below(4)];
    for (int i = 0; i < 3; i++) m.push_back(static_cast<char>('0' + below(8)));
    return m;
  }

  double time() {
    // The ends of the double range and values that are hard to round: 5e-324 is the smallest
    // subnormal, and 9007199254740993 (2^53 + 1) has no double of its own and is stored as
    // 9007199254740992.
    static const double kEdges[] = {
        5e-324, 2.2250738585072014e-308, 1e-7, 1e-6, 9.999999e20,
        1e21,   1.7976931348623157e308,  0.1,  1e23, 9007199254740993.0};
    for (;;) {
      double t = 0;
      switch (below(8)) {
        case 0: return 0;
        case 1:  // what the walk makes of seconds and nanoseconds
          t = mtimeSeconds(static_cast<int64_t>(below(4000000000)) - 2000000000,
                           static_cast<int64_t>(below(1000000000)));
          break;
        case 2:
          t = static_cast<double>(static_cast<int64_t>(below(4000000000)) - 2000000000);
          break;
        case 3: t = static_cast<double>(below(1000000)) * 1e-13; break;  // exponent form
        case 4:
          // The exponent runs from -1074 to 1025, so results reach from subnormals up to overflow:
          // 2^19 scaled by 2^1025 is infinite and is drawn again below.
          t = std::ldexp(static_cast<double>(below(1 << 20)), static_cast<int>(below(2100)) - 1074);
          break;
        case 5: t = kEdges[below(sizeof kEdges / sizeof kEdges[0])]; break;
        default: t = std::bit_cast<double>(static_cast<uint64_t>(rng_())); break;
      }
      // JSON has no number for an infinity or a NaN, and random bits or the scaling above can
      // produce them, so the loop draws until the value is finite.
      if (!std::isfinite(t)) continue;
      // The flip can also turn a drawn zero into -0.
      return below(3) == 0 ? -t : t;
    }
  }
};

// A writer's line without its line feed.
std::string lineOf(const manifestEntry& e) {
  std::string line;
  appendManifestLine(line, e);
  line.pop_back();
  return line;
}

// The members ("key":value) of a line the writer wrote, split at the commas
// outside strings, and the object made of such members.
std::vector<std::string> membersOf(std::string_view line) {
  // Starts with one open member and skips the outer braces: {"p":"a,b","s":5} gives "p":"a,b" and
  // "s":5. Nesting is not tracked, so a comma inside an array or object would split too; pass only
  // flat lines.
  std::vector<std::string> out(1);
  bool inString = false, escaped = false;
  for (size_t i = 1; i + 1 < line.size(); i++) {
    const char c = line[i];
    if (inString) {
      // The flag lasts for one character. After an escaped backslash it is clear again, so a quote
      // that follows closes the string, while the quote in \" does not.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ',') {
      out.emplace_back();
      continue;
    }
    out.back().push_back(c);
  }
  return out;
}
// The inverse of membersOf: joining unaltered members gives the line back byte for byte. Nothing
// is checked, so the mutations can build repeated, misplaced or malformed members with it.
std::string objectOf(const std::vector<std::string>& members) {
  std::string s = "{";
  for (size_t i = 0; i < members.size(); i++) {
    if (i > 0) s.push_back(',');
    s.append(members[i]);
  }
  s.push_back('}');
  return s;
}
// For "s":5 the quote and colon are found at 2, so the value starts at 4. From this index, minus 1
// is the colon and minus 2 the key's closing quote, which the mutations use. The member must have
// a key and a colon.
size_t valueStart(const std::string& member) { return member.find("\":") + 2; }

// agrees() alone would accept a declined line; here declining is a failure too, so a change to the
// writer's format that the fast path does not follow is caught.
TEST(ManifestDecodeFastPath, TakesEveryLineTheWriterWrites) {
  recordGen gen(20250101);
  for (int i = 0; i < 4000; i++) {
    const std::string line = lineOf(gen.next());
    EXPECT_TRUE(agrees(line)) << "declined: " << quote(line);
  }
}

TEST(ManifestDecodeFastPath, AgreesWithTheFullDecoderOnAlteredLines) {
  auto oneOf = [](recordGen& g, std::initializer_list<const char*> xs) {
    return std::string(xs.begin()[g.below(xs.size())]);
  };
  // A random member whose key is one of keys (" k1 k2 "), or the first.
  auto pick = [](recordGen& g, const std::vector<std::string>& ms, std::string_view keys) {
    // The blanks around the key keep a short key from matching inside a longer one: " p " is not
    // found in " pb ". With no fitting member, index 0 is used, so a mutation may then hit a value
    // of another kind.
    std::vector<size_t> fit;
    for (size_t i = 0; i < ms.size(); i++) {
      const std::string key = " " + ms[i].substr(1, valueStart(ms[i]) - 3) + " ";
      if (keys.find(key) != std::string_view::npos) fit.push_back(i);
    }
    return fit.empty() ? size_t{0} : fit[g.below(fit.size())];
  };
  struct Mutation {
    const char* name;
    // True only if every draw of the mutation leaves the writer's form. False demands no outcome:
    // a digit dropped from a number, for one, can leave a line the fast path rightly takes.
    bool declined;  // the fast path must pass the result on
    std::function<std::string(std::string, recordGen&)> f;
  };
  const std::vector<Mutation> mutations = {
      {"cut short", true,
       [](std::string l, recordGen& g) { return l.substr(0, g.below(l.size())); }},
      {"byte dropped", false,
       [](std::string l, recordGen& g) { return l.erase(g.below(l.size()), 1); }},
      {"byte replaced", false,
       [&](std::string l, recordGen& g) {
         // The new byte may equal the old one and leave the line intact, one reason why declining
         // is not demanded.
         l[g.below(l.size())] =
             oneOf(g, {"\"", "\\", "0", "9",    "-",    "+",    ".",    "e", "E", ":", ",", "{",
                       "}",  "[",  " ", "\x1f", "\x7f", "\x80", "\xff", "n", "u", "P", "/"})[0];
         return l;
       }},
      {"white space between tokens", true,
       [&](std::string l, recordGen& g) {
         auto ms = membersOf(l);
         std::string& m = ms[g.below(ms.size())];
         const std::string ws = oneOf(g, {" ", "\t", "\r", "\n"});
         // The four places are before the key, before the colon, after the colon and after the
         // value. All lie outside strings, where white space is a change of form and not of
         // content.
         switch (g.below(4)) {
           case 0: m.insert(0, ws); break;
           case 1: m.insert(valueStart(m) - 1, ws); break;
           case 2: m.insert(valueStart(m), ws); break;
           default: m.append(ws); break;
         }
         return objectOf(ms);
       }},
      {"text after the object", true,
       [&](std::string l, recordGen& g) {
         return l + oneOf(g, {" ", "\r", "x", "{}", "}", "\n"});
       }},
      {"members swapped", true,
       [](std::string l, recordGen& g) {
         auto ms = membersOf(l);
         // Needs two members or more, or below() gets zero. The second index runs from a + 1 to
         // the last, so two different members always change places.
         const size_t a = g.below(ms.size() - 1);
         std::swap(ms[a], ms[a + 1 + g.below(ms.size() - 1 - a)]);
         return objectOf(ms);
       }},
      {"member repeated", true,
       [](std::string l, recordGen& g) {
         auto ms = membersOf(l);
         const size_t a = g.below(ms.size());
         const std::string copy = ms[a];
         // The copy lands anywhere from right behind the original to the end of the object, so
         // repeats both adjacent and far apart are tried.
         ms.insert(ms.begin() + static_cast<ptrdiff_t>(a + 1 + g.below(ms.size() - a)), copy);
         return objectOf(ms);
       }},
      {"key spelled otherwise", true,
       [&](std::string l, recordGen& g) {
         auto ms = membersOf(l);
         std::string& m = ms[g.below(ms.size())];
         switch (g.below(4)) {
           case 0: m[1] = static_cast<char>(m[1] - 'a' + 'A'); break;
           // The escape spells p for keys that begin with p and g for all others, so "g" keeps its
           // meaning while "s" becomes another key. Either way the key contains an escape.
           case 1: m.replace(1, 1, m[1] == 'p' ? "\\u0070" : "\\u0067"); break;
           case 2: m.insert(valueStart(m) - 2, oneOf(g, {"x", "P", "\xc5\xbf"})); break;
           default: m.insert(1, "\xc5\xbf"); break;
         }
         return objectOf(ms);
       }},
      {"value null", true,
       [](std::string l, recordGen& g) {
         auto ms = membersOf(l);
         std::string& m = ms[g.below(ms.size())];
         m.replace(valueStart(m), std::string::npos, "null");
         return objectOf(ms);
       }},
      {"unknown member", true,
       [&](std::string l, recordGen& g) {
         auto ms = membersOf(l);
         // The added member may also go last. Its nested value is harmless here because it is
         // inserted after the split.
         ms.insert(ms.begin() + static_cast<ptrdiff_t>(g.below(ms.size() + 1)),
                   oneOf(g, {R"("x":[1,{"p":"y"}])", R"("pX":"q")", R"("":0)", R"("ss":"1")"}));
         return objectOf(ms);
       }},
      {"value of another kind", false,
       [&](std::string l, recordGen& g) {
         auto ms = membersOf(l);
         std::string& m = ms[g.below(ms.size())];
         // The drawn value can suit the field after all, such as 5 for a size or "5" for a path,
         // so either outcome is allowed.
         m.replace(valueStart(m), std::string::npos,
                   oneOf(g, {"true", "false", "[]", "{}", "\"5\"", "5", "-0", "\"\""}));
         return objectOf(ms);
       }},
      {"number reshaped", false,
       [&](std::string l, recordGen& g) {
         auto ms = membersOf(l);
         std::string& m = ms[pick(g, ms, " s m u g ")];
         const size_t v = valueStart(m);
         switch (g.below(4)) {
           case 0:
             m.append(oneOf(g, {".0", ".5", "e0", "E+1", "e-400", "e400", "0", "000000000000"}));
             break;
           case 1: m.insert(v, oneOf(g, {"0", "-", "00", "+", "-0"})); break;
           // Cuts the number at a random character; a cut at its first one leaves a key with no
           // value.
           case 2: m.erase(v + g.below(m.size() - v)); break;
           default:
             // Holds int64's limits and their neighbours: -9223372036854775808 still fits, while
             // 9223372036854775808 and -9223372036854775809 are one too far.
             // 2.4703282292062327e-324 lies just under half the smallest subnormal and rounds to
             // zero.
             m.replace(
                 v, std::string::npos,
                 oneOf(g, {"1e400", "-1e-400", "5e-324", "1E2", "0.0", "-0", "9223372036854775808",
                           "-9223372036854775808", "-9223372036854775809", "18446744073709551616",
                           "1.7976931348623157e308", "2.4703282292062327e-324", "1e", "1.", ".5"}));
             break;
         }
         return objectOf(ms);
       }},
      {"string escaped otherwise", false,
       [&](std::string l, recordGen& g) {
         auto ms = membersOf(l);
         std::string& m = ms[pick(g, ms, " p pb t mode lt h ")];
         const std::string piece =
             oneOf(g, {"\\u0041", "\\u00E9", "\\/", "\\ud83d\\ude00", "\\uD83D\\uDE00", "\\ud800",
                       "\\udc00x", "\\ud800\\u0041", "\\u2028", "\\uFFFD", "\\u0000", "\\x",
                       "\\u12", "\x01", "\xff", "\xc3\xa9", "\xe2\x82", "\xed\xbf\xbf", "\\"});
         m.insert(g.below(2) == 0 ? valueStart(m) + 1 : m.size() - 1, piece);
         return objectOf(ms);
       }},
  };
  // The same generator feeds the records and the mutations, so adding a mutation to the table
  // changes all later lines as well.
  recordGen gen(7);
  for (int i = 0; i < 1500; i++) {
    const std::string line = lineOf(gen.next());
    for (const auto& mu : mutations) {
      // Each mutation gets its own copy of the writer's line, so alterations do not pile up.
      const std::string altered = mu.f(line, gen);
      const bool took = agrees(altered);
      if (mu.declined) {
        EXPECT_FALSE(took) << mu.name << ": " << quote(altered);
      }
    }
  }
}

// What the fast path takes and what it leaves to the full decoder.
TEST(ManifestDecodeFastPath, TakesOnlyTheWritersForm) {
  // Unlike the mutations' flag, `taken` is exact in both directions. Members may be missing, as in
  // {"t":"d"}, but those present must keep the writer's order, and an empty object is declined.
  const struct {
    std::string line;
    bool taken;
  } cases[] = {
      {R"({"p":"/a","t":"f","s":5,"m":1.5,"mode":"100644","u":0,"g":0,"lt":"x","h":"ab"})", true},
      {R"({"p":"\u00e9","pb":"w6k=","t":"l","m":-1e-7,"u":-1,"g":9223372036854775807})", true},
      // Forms the writer does not use but that read the same either way.
      {R"({"p":"\/\u0041\u00E9\u2028\uFFFD\u0000","t":"d","u":0,"g":0})", true},
      {R"({"p":"a","t":"f","s":0,"m":0,"mode":"","u":-0,"g":0,"lt":"","h":""})", true},
      {R"({"p":"a","m":1E+2})", true},
      {R"({"p":"a","m":-0.0})", true},
      {R"({"t":"d"})", true},
      {R"({"m":5e-324})", true},
      {R"({"s":-9223372036854775808})", true},
      {R"({"u":1})", true},  // shorter than a word
      // Left to the full decoder.
      {"{}", false},
      {"null", false},
      {"", false},
      {R"({"p":"a"} )", false},
      {R"( {"p":"a"})", false},
      {R"({"p": "a"})", false},
      {R"({"P":"a"})", false},
      {"{\"\xc5\xbf\":1}", false},
      {R"({"\u0070":"a"})", false},
      {R"({"t":"d","p":"a"})", false},
      {R"({"p":"a","p":"b"})", false},
      {R"({"p":null})", false},
      {R"({"x":1,"p":"a"})", false},
      {R"({"p":"\ud83d\ude00"})", false},
      {R"({"p":"\ud800"})", false},
      {"{\"p\":\"\xff\"}", false},
      {"{\"p\":\"\x01\"}", false},
      {R"({"p":5})", false},
      {R"({"s":"5"})", false},
      {R"({"s":1.0})", false},
      {R"({"s":1e2})", false},
      {R"({"s":01})", false},
      {R"({"s":9223372036854775808})", false},
      {R"({"s":-9223372036854775809})", false},
      {R"({"s":123456789012345678901})", false},
      {R"({"m":1e400})", false},
      {R"({"m":1e-400})", false},
      {R"({"m":.5})", false},
      {R"({"m":true})", false},
      {R"({"p":"a")", false},
      {R"({"p":"a",})", false},
      {R"({"u":})", false},
      {R"({"u"})", false},
      {R"({"":1})", false},
      {R"({"p")", false},
  };
  for (const auto& c : cases) {
    // agrees() also holds each case against the full decoder, so a declined line still has its
    // error text and record compared.
    EXPECT_EQ(agrees(c.line), c.taken) << quote(c.line);
  }
}

}  // namespace
}  // namespace vk
