#include "report/path_match.h"

#include <algorithm>
#include <cstring>

namespace vk {

namespace {

// The bracket classes, as git's matcher has them: ASCII only, and "space"
// without vertical tab and form feed.
bool inClass(std::string_view name, unsigned c, bool* known) {
  *known = true;
  const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool graph = c >= 0x21 && c <= 0x7e;
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return graph;
  if (name == "lower") return lower;
  if (name == "print") return graph || c == ' ';
  if (name == "punct") return graph && !upper && !lower && !digit;
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  *known = false;
  return false;
}

std::unexpected<Error> malformed(std::string_view text, std::string_view why) {
  std::string m = "malformed pattern ";
  m.append(text);
  m.append(": ");
  m.append(why);
  return fail(std::move(m));
}

// Drops trailing blanks that no "\" escapes, as git does.
std::string_view trimTrailingSpaces(std::string_view s) {
  size_t keep = 0;  // length up to the last byte that is not a bare blank
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      i++;
      keep = i + 1;
    } else if (s[i] != ' ') {
      keep = i + 1;
    }
  }
  return s.substr(0, keep);
}

bool isGlobSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

}  // namespace

splitPath::splitPath(std::string_view path) : path_(path) {
  if (path.empty()) return;
  while (true) {
    size_t slash = path.find('/');
    comps_.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

std::string_view splitPath::prefix(size_t n) const {
  if (n == 0) return path_.substr(0, 0);
  const std::string_view& c = comps_[n - 1];
  return path_.substr(0, static_cast<size_t>(c.data() - path_.data()) + c.size());
}

Result<pathPattern> pathPattern::compile(std::string_view text) {
  pathPattern p;
  p.text_.assign(text);
  if (text.find('\0') != std::string_view::npos) return malformed(text, "a NUL byte");
  std::string_view b = trimTrailingSpaces(text);
  if (!b.empty() && b[0] == '!') {
    p.negated_ = true;
    b.remove_prefix(1);
  }
  if (b.empty()) return malformed(text, "empty");
  if (b == "/") {
    p.root_ = true;
    p.dirOnly_ = true;
    return p;
  }
  if (b.back() == '/') {
    p.dirOnly_ = true;
    b.remove_suffix(1);
  }
  if (b.empty()) return malformed(text, "empty");
  p.basename_ = b.find('/') == std::string_view::npos;
  if (!p.basename_ && b[0] == '/') b.remove_prefix(1);
  p.all_ = p.basename_ && b.size() >= 2 && b.find_first_not_of('*') == std::string_view::npos;

  // A literal start followed by "**" and then the end or a slash: git
  // compares the start on its own and then treats the "**" as if it began
  // the pattern.
  size_t rest = 0;
  if (!p.basename_) {
    size_t lead = 0;
    while (lead < b.size() && !isGlobSpecial(b[lead])) lead++;
    if (lead > 0 && lead < b.size() && b[lead - 1] != '/' && b.substr(lead).starts_with("**")) {
      if (b.substr(0, lead).find("//") != std::string_view::npos) {
        return malformed(text, "an empty component");
      }
      size_t k = lead;
      while (k < b.size() && b[k] == '*') k++;
      if (k == b.size()) {
        p.quirkLead_.assign(b.substr(0, lead));
        p.quirkTail_ = true;
        return p;
      }
      size_t after = b[k] == '/' ? k + 1 : (b.substr(k).starts_with("\\/") ? k + 2 : 0);
      if (after != 0) {
        p.quirkLead_.assign(b.substr(0, lead));
        p.toks_.push_back({tokKind::globstar, b[k] == '/' ? uint8_t{0} : uint8_t{1}});
        p.toks_.push_back({tokKind::sep});
        rest = after;
        if (rest == b.size()) return malformed(text, "an empty component");
      }
    }
  }

  // Tokens.
  const size_t len = b.size();
  for (size_t i = rest; i < len; i++) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == '\\') {
      if (i + 1 == len) return malformed(text, "a trailing \\");
      i++;
      if (b[i] == '/') {
        p.toks_.push_back({tokKind::sep});
      } else {
        p.toks_.push_back({tokKind::lit, static_cast<unsigned char>(b[i])});
      }
    } else if (c == '/') {
      p.toks_.push_back({tokKind::sep});
    } else if (c == '?') {
      p.toks_.push_back({tokKind::any});
    } else if (c == '*') {
      size_t k = i;
      while (k < len && b[k] == '*') k++;
      const bool afterSep = i == rest || b[i - 1] == '/';
      const bool beforeSep =
          k == len || b[k] == '/' || (b[k] == '\\' && k + 1 < len && b[k + 1] == '/');
      const bool two = k - i >= 2;
      // git lets a "**/" stand for no directory, but not a "**\/".
      const bool escapedSep = k < len && b[k] == '\\';
      if (two && afterSep && beforeSep && !p.basename_) {
        p.toks_.push_back({tokKind::globstar, escapedSep ? uint8_t{1} : uint8_t{0}});
      } else {
        p.toks_.push_back({tokKind::star});
      }
      i = k - 1;
    } else if (c == '[') {
      std::bitset<256> set;
      size_t j = i + 1;
      bool neg = false;
      if (j < len && (b[j] == '!' || b[j] == '^')) {
        neg = true;
        j++;
      }
      unsigned prev = 0;  // the previous member, which may begin a range; 0 for none
      while (true) {
        if (j >= len) return malformed(text, "an unclosed [");
        unsigned ch = static_cast<unsigned char>(b[j]);
        unsigned cur = ch;
        if (ch == '\\') {
          if (++j >= len) return malformed(text, "an unclosed [");
          cur = static_cast<unsigned char>(b[j]);
          set.set(cur);
        } else if (ch == '-' && prev != 0 && j + 1 < len && b[j + 1] != ']') {
          unsigned hi = static_cast<unsigned char>(b[++j]);
          if (hi == '\\') {
            if (++j >= len) return malformed(text, "an unclosed [");
            hi = static_cast<unsigned char>(b[j]);
          }
          for (unsigned x = prev; x <= hi; x++) set.set(x);
          cur = 0;
        } else if (ch == '[' && j + 1 < len && b[j + 1] == ':') {
          size_t close = b.find(']', j + 2);
          if (close == std::string_view::npos) return malformed(text, "an unclosed [");
          if (close == j + 2 || b[close - 1] != ':') {
            set.set('[');  // no ":]": an ordinary "["
          } else {
            std::string_view name = b.substr(j + 2, close - 1 - (j + 2));
            bool known = false;
            for (unsigned x = 1; x < 256; x++) {
              if (inClass(name, x, &known)) set.set(x);
              if (!known) break;
            }
            inClass(name, 'a', &known);
            if (!known) return malformed(text, "an unknown class [:" + std::string(name) + ":]");
            j = close;
            cur = 0;
          }
        } else {
          set.set(ch);
        }
        prev = cur;
        if (++j >= len) return malformed(text, "an unclosed [");
        if (b[j] == ']') break;
      }
      if (neg) set.flip();
      set.reset('/');
      set.reset(0);
      p.toks_.push_back({tokKind::cls, 0, static_cast<uint32_t>(p.classes_.size())});
      p.classes_.push_back(set);
      i = j;
    } else {
      p.toks_.push_back({tokKind::lit, static_cast<unsigned char>(c)});
    }
  }

  // Components.
  span cur;
  cur.begin = 0;
  for (uint32_t i = 0; i <= p.toks_.size(); i++) {
    if (i == p.toks_.size() || p.toks_[i].kind == tokKind::sep) {
      cur.end = i;
      if (cur.end == cur.begin) return malformed(text, "an empty component");
      cur.globstar = cur.end - cur.begin == 1 && p.toks_[cur.begin].kind == tokKind::globstar;
      cur.minOne = cur.globstar && p.toks_[cur.begin].ch == 1;
      cur.hasStar = false;
      if (!cur.globstar) {
        for (uint32_t t = cur.begin; t < cur.end; t++) {
          cur.hasStar = cur.hasStar || p.toks_[t].kind == tokKind::star;
        }
      }
      if (cur.hasStar) {
        cur.pieceBegin = static_cast<uint32_t>(p.pieces_.size());
        piece pc;
        pc.begin = cur.begin;
        for (uint32_t t = cur.begin; t <= cur.end; t++) {
          if (t < cur.end && p.toks_[t].kind != tokKind::star) continue;
          pc.end = t;
          p.pieces_.push_back(pc);
          pc.begin = t + 1;
        }
        cur.pieceEnd = static_cast<uint32_t>(p.pieces_.size());
        // The failure tables of the pieces of plain bytes between stars.
        for (uint32_t k = cur.pieceBegin + 1; k + 1 < cur.pieceEnd; k++) {
          piece& q = p.pieces_[k];
          q.literal = q.end > q.begin;
          for (uint32_t t = q.begin; t < q.end; t++) {
            q.literal = q.literal && p.toks_[t].kind == tokKind::lit;
          }
          if (!q.literal) continue;
          q.fail = static_cast<uint32_t>(p.fails_.size());
          const uint32_t plen = q.end - q.begin;
          p.fails_.push_back(0);
          for (uint32_t i2 = 1, f = 0; i2 < plen; i2++) {
            const unsigned char c = p.toks_[q.begin + i2].ch;
            while (f > 0 && p.toks_[q.begin + f].ch != c) f = p.fails_[q.fail + f - 1];
            if (p.toks_[q.begin + f].ch == c) f++;
            p.fails_.push_back(f);
          }
        }
      }
      p.comps_.push_back(cur);
      cur.begin = i + 1;
    }
  }
  return p;
}

// Whether a piece matches the name at `at` (which leaves room for it).
bool pathPattern::pieceAt(const piece& pc, std::string_view name, size_t at,
                          uint64_t* steps) const {
  for (uint32_t t = pc.begin; t < pc.end; t++) {
    if (steps) (*steps)++;
    const unsigned char c = static_cast<unsigned char>(name[at + t - pc.begin]);
    const token& x = toks_[t];
    const bool one = x.kind == tokKind::any || (x.kind == tokKind::lit && x.ch == c) ||
                     (x.kind == tokKind::cls && classes_[x.cls].test(c));
    if (!one) return false;
  }
  return true;
}

// The first place in [from, to) where the piece fits whole, or SIZE_MAX.
// Plain bytes are searched with their failure table, in steps linear in the
// span; a piece with "?" or "[...]" is tried at each place.
size_t pathPattern::findPiece(const piece& pc, std::string_view name, size_t from, size_t to,
                              uint64_t* steps) const {
  const size_t len = pc.end - pc.begin;
  if (to < from || to - from < len) return SIZE_MAX;
  if (len == 0) return from;
  if (!pc.literal) {
    for (size_t at = from; at + len <= to; at++) {
      if (pieceAt(pc, name, at, steps)) return at;
    }
    return SIZE_MAX;
  }
  const token* b = toks_.data() + pc.begin;
  const uint32_t* fail = fails_.data() + pc.fail;
  size_t q = 0;
  uint64_t k = 0;
  for (size_t i = from; i < to; i++) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    while (q > 0 && b[q].ch != c) {
      q = fail[q - 1];
      k++;
    }
    k++;
    if (b[q].ch == c) q++;
    if (q == len) {
      if (steps) *steps += k;
      return i + 1 - len;
    }
  }
  if (steps) *steps += k;
  return SIZE_MAX;
}

// One component against a glob without slashes: the piece before the first
// "*" at the start, the one after the last at the end, and each one between
// at the first place after the one before it where it fits, which is where
// any match may put it.
bool pathPattern::globMatch(const span& s, std::string_view name, uint64_t* steps) const {
  if (!s.hasStar) {
    const piece whole{s.begin, s.end, false, 0};
    if (steps) (*steps)++;
    return name.size() == s.end - s.begin && pieceAt(whole, name, 0, steps);
  }
  const piece& first = pieces_[s.pieceBegin];
  const piece& last = pieces_[s.pieceEnd - 1];
  const size_t head = first.end - first.begin, tail = last.end - last.begin;
  if (steps) (*steps)++;
  if (name.size() < head + tail) return false;
  if (!pieceAt(first, name, 0, steps) || !pieceAt(last, name, name.size() - tail, steps)) {
    return false;
  }
  size_t pos = head;
  const size_t end = name.size() - tail;
  for (uint32_t k = s.pieceBegin + 1; k + 1 < s.pieceEnd; k++) {
    const piece& pc = pieces_[k];
    size_t at = findPiece(pc, name, pos, end, steps);
    if (at == SIZE_MAX) return false;
    pos = at + (pc.end - pc.begin);
  }
  return true;
}

// The prefixes names[0..j) the components match, for j from `low` to the
// end, in increasing order, each handed to take(j) until it returns true.
// The components are segments of globs between "**": the first anchored at
// the start, each one between put at the first place it fits (which serves
// every j at once), the last anchored at j. Returns whether take did.
template <class Take>
bool pathPattern::eachPrefixMatch(const std::vector<std::string_view>& names, size_t low,
                                  uint64_t* steps, Take take) const {
  const size_t n = names.size();
  const size_t m = comps_.size();
  auto segMatch = [&](size_t a, size_t b, size_t at) {
    for (size_t i = a; i < b; i++) {
      if (!globMatch(comps_[i], names[at + i - a], steps)) return false;
    }
    return true;
  };
  size_t a = 0;
  while (a < m && !comps_[a].globstar) a++;
  // No "**": one segment, anchored at both ends.
  if (a == m) return m >= low && m <= n && segMatch(0, m, 0) && take(m);
  if (a > n || !segMatch(0, a, 0)) return false;
  size_t pos = a;
  // A "**" that ends the pattern takes at least one component, and so does
  // one that git does not let stand for none.
  size_t lastStar = m - 1;
  while (!comps_[lastStar].globstar) lastStar--;
  const size_t tail = m - lastStar - 1;
  const size_t need = tail == 0 ? 1 : tail + comps_[lastStar].minOne;
  if (n < pos + need) return false;
  const size_t limit = n - need;  // where the segments between must end
  for (size_t i = a + 1; i < lastStar + 1;) {
    pos += comps_[i - 1].minOne;
    size_t e = i;
    while (!comps_[e].globstar) e++;
    const size_t len = e - i;
    bool found = false;
    for (; pos + len <= limit; pos++) {
      if (steps) (*steps)++;
      if (segMatch(i, e, pos)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    pos += len;
    i = e + 1;
  }
  for (size_t j = std::max(pos + need, low); j <= n; j++) {
    if (steps) (*steps)++;
    if ((tail == 0 || segMatch(lastStar + 1, m, j - tail)) && take(j)) return true;
  }
  return false;
}

template <class Take>
bool pathPattern::eachLevel(const splitPath& p, size_t low, bool isDir, uint64_t* steps,
                            Take take) const {
  const size_t n = p.size();
  // Levels below n are directories; level n is the path itself.
  auto ok = [&](size_t level) { return !dirOnly_ || level < n || isDir; };
  if (n == 0) return low == 0 && (root_ || all_) && ok(0) && take(size_t{0});
  if (root_) return false;
  if (low == 0) low = 1;
  if (basename_) {
    for (size_t k = low; k <= n; k++) {
      if (ok(k) && globMatch(comps_[0], p.component(k - 1), steps) && take(k)) return true;
    }
    return false;
  }
  if (quirkLead_.empty()) {
    return eachPrefixMatch(p.components(), low, steps, [&](size_t j) { return ok(j) && take(j); });
  }
  std::vector<std::string_view> names;
  // After git's literal start: the rest of the path, split at its "/", the
  // first part maybe empty or in the middle of a component.
  std::string_view path = p.path();
  if (steps) *steps += quirkLead_.size();
  if (!path.starts_with(quirkLead_)) return false;
  // The level whose component ends where the rest does.
  size_t level = 0;
  auto levelAt = [&](size_t end) {
    while (level < n && p.prefix(level).size() < end) level++;
    return p.prefix(level).size() == end ? level : SIZE_MAX;
  };
  if (quirkTail_) {
    for (size_t k = std::max(low, size_t{1}); k <= n; k++) {
      if (p.prefix(k).size() >= quirkLead_.size() && ok(k) && take(k)) return true;
    }
    return false;
  }
  std::string_view rest = path.substr(quirkLead_.size());
  size_t at = quirkLead_.size();
  while (true) {
    size_t slash = rest.find('/');
    names.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<size_t> levels;
  levels.reserve(names.size());
  for (std::string_view s : names) {
    at = static_cast<size_t>(s.data() - path.data()) + s.size();
    levels.push_back(levelAt(at));
  }
  return eachPrefixMatch(names, 1, steps, [&](size_t j) {
    size_t k = levels[j - 1];
    return k != SIZE_MAX && k >= low && ok(k) && take(k);
  });
}

std::vector<std::string> pathPattern::literalLead() const {
  std::vector<std::string> lead;
  if (basename_ || root_ || all_ || !quirkLead_.empty()) return lead;
  for (const span& c : comps_) {
    if (c.globstar || c.hasStar) break;
    std::string name;
    for (uint32_t t = c.begin; t < c.end; t++) {
      if (toks_[t].kind != tokKind::lit) return lead;
      name.push_back(static_cast<char>(toks_[t].ch));
    }
    lead.push_back(std::move(name));
  }
  return lead;
}

bool pathPattern::matches(const splitPath& p, bool isDir, uint64_t* steps) const {
  return eachLevel(p, p.size(), isDir, steps, [](size_t) { return true; });
}

bool pathPattern::covers(const splitPath& p, bool isDir, uint64_t* steps) const {
  return eachLevel(p, 0, isDir, steps, [](size_t) { return true; });
}

Status pathPatternList::add(std::string_view text) {
  auto p = pathPattern::compile(text);
  if (!p) return std::unexpected(p.error());
  patterns_.push_back(std::move(*p));
  return {};
}

pathPatternList::decision pathPatternList::decide(const splitPath& p, bool isDir,
                                                  uint64_t* steps) const {
  // The last pattern that matches each level: the directories above the
  // path (1 to n-1) and the path itself (n; 0 for the root).
  const size_t n = p.size();
  std::vector<int> last(n + 1, -1);
  for (size_t i = 0; i < patterns_.size(); i++) {
    patterns_[i].eachLevel(p, 0, isDir, steps, [&](size_t k) {
      last[k] = static_cast<int>(i);
      return false;
    });
  }
  // A directory above the path that the list excludes decides for it.
  for (size_t k = 1; k < n; k++) {
    int i = last[k];
    if (i >= 0 && !patterns_[static_cast<size_t>(i)].negated()) return {true, i};
  }
  int i = last[n];
  if (i < 0) return {};
  return {!patterns_[static_cast<size_t>(i)].negated(), i};
}

}  // namespace vk
