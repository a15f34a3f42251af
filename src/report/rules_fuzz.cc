// Fuzz target: a rules file's text, then after the first zero byte paths
// separated by zero bytes, each led by one byte of facts (bit 0 a
// directory, bits 1-2 the kind, bit 3 not reached, bits 4-7 choose keys).
// Neither reading the rules nor judging may crash; every change gets one
// verdict from a rule that matches it (the one a walk over every rule
// finds), the default or the unreached path;
// a path a pattern matches is covered by it; and matching takes steps
// bounded by the product of the lengths, never more.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "report/rules.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "rules_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

namespace vk {

int rulesFuzz(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t z = in.find('\0');
  std::string_view text = in.substr(0, z);
  std::string_view rest = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
  ruleSet rs;
  if (!rs.parse("fuzz.rules", text)) return 0;
  const reasonKeys keyChoice[] = {0, reasonKeyBit("ms"), reasonKeyBit("cap"),
                                  reasonKeyBit("s") | reasonKeyBit("m")};
  const reportKind kinds[] = {reportKind::added, reportKind::deleted, reportKind::modified,
                              reportKind::properties};
  verdictSettings vs;
  while (!rest.empty()) {
    const size_t e = rest.find('\0');
    std::string_view rec = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e + 1);
    if (rec.empty()) continue;
    const unsigned f = static_cast<unsigned char>(rec[0]);
    changeFacts c;
    c.path = rec.substr(1);
    c.isDir = (f & 1) != 0;
    c.kind = kinds[(f >> 1) & 3];
    c.notReached = (f & 8) != 0;
    c.keys = keyChoice[(f >> 4) & 3];
    vs.defaultAllow = (f & 0x40) != 0;
    const judgement j = judge(rs, vs, c);
    if (c.notReached) {
      require(j.from == judgement::source::notReached && j.violation(), "unreached not denied");
      continue;
    }
    // The same verdict from every rule in order, without the index.
    int lastDeny = -1, last = -1;
    reasonKeys keys = c.keys;
    if (keys & reasonKeyBit("cap")) keys |= reasonKeyBit("xa");
    for (size_t i = 0; i < rs.size(); i++) {
      const rule& r = rs.at(i);
      if (r.kinds != 0 && (r.kinds & changeKindBit(c.kind)) == 0) continue;
      if (r.keys != 0 && (r.keys & keys) == 0) continue;
      if (!r.pattern.covers(c.path, c.isDir)) continue;
      last = static_cast<int>(i);
      if (r.what == verdict::deny) lastDeny = last;
    }
    require(j.rule == (lastDeny >= 0 ? lastDeny : last), "the index changed the deciding rule");
    if (j.from == judgement::source::rule) {
      require(j.rule >= 0 && static_cast<size_t>(j.rule) < rs.size(), "rule out of range");
      require(rs.at(static_cast<size_t>(j.rule)).pattern.covers(c.path, c.isDir),
              "verdict from a rule that does not match");
    }
    for (size_t i = 0; i < rs.size(); i++) {
      const pathPattern& p = rs.at(i).pattern;
      uint64_t steps = 0;
      const bool m = p.matches(c.path, c.isDir, &steps);
      const bool cv = p.covers(c.path, c.isDir, &steps);
      require(!m || cv, "a match that does not cover");
      const uint64_t bound = 16 * (p.text().size() + 1) * (c.path.size() + 2);
      require(steps <= bound, "matching took more steps than pattern times path");
    }
  }
  return 0;
}

}  // namespace vk
