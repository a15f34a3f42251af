// The option set of a phase: definitions, parser, usage listing, the
// exclusion list and the free-space budget.
#include "driver/options.h"

#include <charconv>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/json.h"
#include "base/option_table.h"
#include "base/text.h"

namespace vk {

namespace {

// Sorted by name, which is the order of the usage listing.
constexpr optionRow<options> kOptions[] = {
    {"begin-manifest", textOption<options>{&options::beginManifest, ""},
     "begin manifest path (end phase)"},
    {"bytes", switchOption<options>{&options::bytes, false},
     "begin phase: also archive every inventoried file/symlink into begin-bytes.tar.gz"},
    {"exclude", textOption<options>{&options::exclude, ""},
     "colon-separated extra path prefixes to exclude"},
    {"hash", switchOption<options>{&options::hash, false},
     "sha256 every regular file (slow, closes mtime-preserving edits)"},
    {"max-begin-bytes", intOption<options>{&options::maxBeginBytes, 34359738368},
     "begin archive guard (further capped at 50% free space)"},
    {"max-delta-bytes", intOption<options>{&options::maxDeltaBytes, 2147483648},
     "delta tar guard (further capped at 50% free space)"},
    {"max-files", intOption<options>{&options::maxFiles, 2000000}, "inventory guard"},
    {"max-seconds", floatOption<options>{&options::maxSeconds, 0},
     "self-imposed wall-clock deadline; 0 disables. Set below the caller's exec timeout so the "
     "process exits itself."},
    {"root", textOption<options>{&options::root, "/"}, "scan root"},
    {"strict", switchOption<options>{&options::strict, false},
     "also record inode, device, birth and change times and security xattrs (capabilities, "
     "ACLs, labels); count any difference between two strict manifests as modified"},
    {"workdir", textOption<options>{&options::workdir, ""}, "output directory (required)"},
};

// Result of both number parsers. numErrText supplies the wording that parseOptions puts after the
// flag name, and an empty wording counts as success there, so a new refusal needs a non-empty
// text.
enum class numErr { none, syntax, range };

// What a refused number is called in the message; empty for none.
std::string numErrText(numErr e) {
  switch (e) {
    case numErr::none: return {};
    case numErr::syntax: return "parse error";
    case numErr::range: return "value out of range";
  }
  return {};
}

// Sets bit 0x20, which turns 'A' (0x41) into 'a' (0x61) and leaves digits and lower-case letters
// as they are. Other bytes can change too ('[' becomes '{'), so the result is only fit for
// comparison with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the underscores of a number literal stand only between digits, or
// between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // The last thing seen decides whether an underscore may stand here. "1__0" fails because the
  // second underscore follows '_' and not '0'; "_1" fails because the state is still '^'.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so an underscore may follow it directly: "0x_ff" is accepted.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    const char c = s[i];
    // Letters are digits only after a hex prefix. In a decimal float the 'e' is "other", so "1_e3"
    // is refused below.
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end has no digit after it, as in "1_".
  return saw != '_';
}

// Integer literal with optional sign and base prefix. The digits are read
// from the left and the range is judged as soon as it is exceeded.
numErr parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return numErr::syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return numErr::syntax;
  // Keeps the prefix that is cut from s below, because underscoreOK needs it to accept "0x_ff" and
  // "0_7".
  const std::string_view digits0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" therefore falls to the octal
    // branch, where 'x' is worth 33 and is refused as a digit.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero alone means octal: "010" is 8 and "08" is a syntax error. For a plain "0"
      // nothing is left to read and n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits 64 bits. In base 16 it is 2^60, since 2^60 *
  // 16 is 2^64.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10 to 35 in every base, and the one comparison with base below sorts out
      // the wrong ones.
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return numErr::syntax;
    }
    if (d >= base) return numErr::syntax;
    // Leaves the loop without looking at the remaining characters, so "99999999999999999999x" is a
    // range error and not a syntax error.
    if (n >= cutoff) {
      overflow = true;
      break;
    }
    n *= base;
    const uint64_t n1 = n + d;
    // Unsigned addition wraps around, so a sum smaller than n shows that it passed 2^64 - 1.
    if (n1 < n) {
      overflow = true;
      break;
    }
    n = n1;
  }
  // Comes before the signed limit, so "9223372036854775808_" is a syntax error. After an overflow
  // it is skipped, as the literal was not read to its end.
  if (!overflow && underscores && !underscoreOK(digits0)) return numErr::syntax;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // n holds the magnitude only. 2^63 itself fits an int64_t with a minus sign but not without one.
  if (overflow || (!neg && n >= kLimit) || (neg && n > kLimit)) return numErr::range;
  // The magnitude 2^63 has no positive int64_t to negate, so the minimum is stored directly.
  if (neg) {
    *out = n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  } else {
    *out = static_cast<int64_t>(n);
  }
  return numErr::none;
}

// Length of the common prefix of s and the lower-case word, ignoring case.
size_t prefixIgnoreCase(std::string_view s, std::string_view word) {
  // Only s is folded to lower case; word has to be lower case already.
  size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) n++;
  return n;
}

// The words for infinity ("inf", "infinity", signed or not, any case) and
// not-a-number ("nan", unsigned). False for anything else; s is not empty.
bool parseFloatWord(std::string_view s, double* out) {
  bool neg = false;
  bool sign = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  // The two lengths admit "inf" and "infinity" and nothing between: "infin" is a prefix too, but
  // has five characters. A lone sign leaves s empty here and matches neither length.
  if ((s.size() == 3 || s.size() == 8) && prefixIgnoreCase(s, "infinity") == s.size()) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // A signed "nan" returns false, and parseFloat64 then refuses it because it finds no digits.
  if (!sign && s.size() == 3 && prefixIgnoreCase(s, "nan") == 3) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// Floating-point literal: decimal or hexadecimal with binary exponent, or
// the words for infinity and not-a-number. Overflow is a range error;
// values too small for a double become zero or subnormal.
numErr parseFloat64(std::string_view s, double* out) {
  if (s.empty()) return numErr::syntax;
  if (parseFloatWord(s, out)) return numErr::none;

  // Check the syntax and note where the value's magnitude lies, as the
  // position of the point relative to the first significant digit plus the
  // exponent (in digits, or in bits for hexadecimal).
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') {
    neg = s[i] == '-';
    i++;
  }
  bool hex = false;
  // Needs a character after the prefix. "0x" stays decimal: the scan reads the 0, stops at the
  // 'x', and the check for leftover characters refuses it.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  const size_t mantStart = i;
  bool underscores = false, sawDot = false, sawDigits = false, nonZero = false;
  // nd counts the digits from the first non-zero one on; dp is where the point lies relative to
  // that digit. For "0.0025" the point resets dp to 0, the two zeros after it make it -2, and nd
  // ends at 2: the value is 0.25 * 10^-2.
  int64_t nd = 0, dp = 0;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) break;
      sawDot = true;
      dp = nd;
      continue;
    }
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
      // A zero before the first significant digit adds nothing to nd. After the point it moves the
      // value down one place; before the point the change to dp is overwritten later by nd.
      if (c == '0' && nd == 0) {
        dp--;
        continue;
      }
      nonZero = true;
      nd++;
      continue;
    }
    break;
  }
  if (!sawDigits) return numErr::syntax;
  // Without a point, the point lies after the last digit: "123" has dp 3.
  if (!sawDot) dp = nd;
  // One hex digit is four bits, which brings dp to the unit of the binary exponent.
  if (hex) dp *= 4;
  // 'e' is a digit in hexadecimal, so the exponent there begins with 'p'.
  const char expChar = hex ? 'p' : 'e';
  int64_t e = 0;
  if (i < s.size() && lower(s[i]) == expChar) {
    i++;
    if (i >= s.size()) return numErr::syntax;
    int64_t esign = 1;
    if (s[i] == '+') {
      i++;
    } else if (s[i] == '-') {
      i++;
      esign = -1;
    }
    if (i >= s.size() || !isDigit(s[i])) return numErr::syntax;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Stops growing once it has reached 10000, so e is at most 99999 and a long run of digits
      // cannot overflow it. The digits are still consumed, and the conversion below reads the
      // exponent from the text itself.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    e *= esign;
  } else if (hex) {
    return numErr::syntax;
  }
  if (i != s.size()) return numErr::syntax;
  if (underscores && !underscoreOK(s)) return numErr::syntax;

  // Convert the literal without sign, prefix and underscores.
  std::string lit;
  // std::from_chars takes neither a plus sign nor a "0x" prefix and would stop at an underscore.
  // The copy starts at the mantissa, and the sign is applied to the result, which also keeps -0.0.
  lit.reserve(s.size());
  for (size_t k = mantStart; k < s.size(); k++) {
    if (s[k] != '_') lit.push_back(s[k]);
  }
  double v = 0;
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v, fmt);
  // from_chars gives the same error for too large and too small, so dp + e tells them apart.
  // "1e400" gives 1 + 400 and is a range error; "1e-400" gives 1 - 400 and becomes zero. A
  // mantissa of zeros is zero under any exponent.
  if (ec == std::errc::result_out_of_range) {
    if (nonZero && dp + e > 0) return numErr::range;
    v = 0;  // too small: rounds to zero
  } else if (ec != std::errc() || ptr != lit.data() + lit.size()) {
    return numErr::syntax;
  }
  *out = neg ? -v : v;
  return numErr::none;
}

// Accepts just these spellings, so "tRUE" and "yes" are refused; *out is untouched then.
bool parseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

// The scalar members have no initializers of their own, so each needs a row in kOptions to start
// with a defined value. leftOver has no row and starts empty.
options::options() { setOptionDefaults<options>(kOptions, *this); }

std::string usageListing(const std::string& phase) {
  std::string out = "Usage of " + phase + ":\n";
  for (const optionRow<options>& d : kOptions) {
    out.append("  -").append(d.name);
    // The value's kind, then after the help text the default unless it is
    // the zero value.
    std::string defaultText;
    // A switch gets no kind word, since it needs no value. A text default is quoted, as in
    // (default "/"), while an empty string, false or 0 is not shown at all.
    std::visit(overloaded{
                   [&](const textOption<options>& o) {
                     out.append(" string");
                     if (!o.defaultValue.empty()) defaultText = quote(o.defaultValue);
                   },
                   [&](const switchOption<options>& o) {
                     if (o.defaultValue) defaultText = "true";
                   },
                   [&](const intOption<options>& o) {
                     out.append(" int");
                     if (o.defaultValue != 0) defaultText = std::to_string(o.defaultValue);
                   },
                   [&](const floatOption<options>& o) {
                     out.append(" float");
                     if (o.defaultValue != 0) (void)appendJsonFloat(defaultText, o.defaultValue);
                   },
                   [&](const customOption<options>&) { out.append(" value"); },
               },
               d.field);
    out.append("\n    \t").append(d.help);
    if (!defaultText.empty()) out.append(" (default ").append(defaultText).append(")");
    out.push_back('\n');
  }
  return out;
}

Status parseOptions(const std::string& phase, const std::vector<std::string>& args, options* opts,
                    std::string* errOut) {
  // Ends every parse failure except the help request: the message goes out once as a line before
  // the listing and once as the returned error. errOut may be null.
  auto failure = [&](std::string msg) -> Status {
    if (errOut != nullptr) {
      errOut->append(msg).push_back('\n');
      errOut->append(usageListing(phase));
    }
    return fail(std::move(msg));
  };

  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // An empty argument, a lone "-" and a word without a dash end the options. next is not
    // advanced, so the argument itself becomes the first of leftOver.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        next++;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Catches what follows the dashes: "---x" leaves "-x" and "--=x" leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    next++;
    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits, so "-exclude=a=b" has the value "a=b". hasValue is kept apart
    // from value because "--workdir=" gives an empty value, which must not make the parser take
    // the next argument.
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const optionRow<options>* def = findOption<options>(kOptions, name);
    if (def == nullptr) {
      // Looked at only when the table has no such name. A value is ignored, so "-help=x" asks for
      // help too.
      if (name == "help" || name == "h") {
        if (errOut != nullptr) errOut->append(usageListing(phase));
        return fail("flag: help requested");
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }

    // Handled before a value is fetched from args, because a switch takes one only after '='. In
    // "-hash false" the switch becomes true and "false" ends the options.
    if (const auto* flag = std::get_if<switchOption<options>>(&def->field)) {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        return failure("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                       ": parse error");
      }
      opts->*flag->member = b;
      continue;
    }

    if (!hasValue) {
      if (next >= args.size()) return failure("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: "-root -hash" sets root to "-hash", and
      // "--" can be a value as well.
      value = args[next++];
    }
    // Why the value is refused, if it is.
    const std::string reason =
        std::visit(overloaded{
                       [&](const textOption<options>& o) {
                         opts->*o.member = value;
                         return std::string();
                       },
                       [&](const intOption<options>& o) {
                         int64_t v = 0;
                         const numErr e = parseInt64(value, &v);
                         // A refused number leaves the member as it was.
                         if (e == numErr::none) opts->*o.member = v;
                         return numErrText(e);
                       },
                       [&](const floatOption<options>& o) {
                         double v = 0;
                         const numErr e = parseFloat64(value, &v);
                         if (e == numErr::none) opts->*o.member = v;
                         return numErrText(e);
                       },
                       [](const switchOption<options>&) { return std::string(); },  // taken above
                       [&](const customOption<options>& o) {
                         const Status st = o.read(*opts, value);
                         return st ? std::string() : st.error().message();
                       },
                   },
                   def->field);
    // An empty reason means accepted, so the reader of a custom option has to fail with a
    // non-empty message. Options before the refused one are already stored in *opts.
    if (!reason.empty()) {
      return failure("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                     reason);
    }
  }
  // next is the index of the first argument not consumed, or args.size(), which gives an empty
  // list. It is reached on success only.
  opts->leftOver.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return {};
}

std::string quotedArguments(const std::vector<std::string>& args) {
  constexpr size_t kShown = 10, kBytes = 1000;
  std::string list;
  size_t shown = 0;
  for (; shown < args.size() && shown < kShown; shown++) {
    const std::string q = quote(args[shown]);
    // Counts the separating blank too. Stopping at the first argument that does not fit, even if a
    // later one would, keeps the shown ones a prefix, so the rest is args.size() - shown.
    if (list.size() + (shown > 0 ? 1 : 0) + q.size() > kBytes) break;
    if (shown > 0) list.push_back(' ');
    list.append(q);
  }
  // The closing note is not counted in kBytes. If the first argument is already too long, nothing
  // precedes the note and it gets no blank.
  if (shown < args.size()) {
    if (shown > 0) list.push_back(' ');
    list.append("\u2026 and ").append(std::to_string(args.size() - shown)).append(" more");
  }
  return list;
}

namespace {

// Encodings of the white-space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character at the start (or end) of s, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  // Only a whole encoding matches, so a stray byte such as "\x85" without its "\xc2" is no white
  // space and ends the trimming.
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// Takes off one character per step from either end. A string of blanks is used up by the first
// loop, and the second then finds it empty.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::vector<std::string> buildExcludes(const std::string& workdir, const std::string& exclude) {
  std::vector<std::string> out = {"/proc", "/sys", "/dev", "/logs", cleanPath(workdir)};
  std::string_view rest = exclude;
  while (true) {
    const size_t colon = rest.find(':');
    // Without a colon the length is npos, and substr gives all that is left.
    const std::string_view piece = trimSpace(rest.substr(0, colon));
    // The emptiness check has to come before cleanPath, which turns an empty path into ".": a
    // stray colon would otherwise add the current directory to the list. Duplicates are kept.
    if (!piece.empty()) out.push_back(cleanPath(piece));
    // Must leave before the next line: npos + 1 is 0, so rest would never get shorter.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

int64_t freeSpaceBudget(const std::string& dir, int64_t cap, Env* env) {
  struct statfs st;
  if (env->statFs(dir.c_str(), &st) != 0) return cap;
  const auto avail = static_cast<uint64_t>(st.f_bavail);
  const auto bsize = static_cast<uint64_t>(st.f_bsize);
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t bytes;
  // A product beyond int64_t is held at its maximum, so the conversion of the half below cannot
  // turn negative.
  if (__builtin_mul_overflow(avail, bsize, &bytes) || bytes > kMax) bytes = kMax;
  const auto half = static_cast<int64_t>(bytes / 2);
  // With 1000 free blocks of 4096 bytes half is 2048000: a cap of 3000000 is lowered to that, one
  // of 1000000 stands. half is never negative, so a negative cap is returned unchanged.
  return cap <= half ? cap : half;
}

}  // namespace vk
