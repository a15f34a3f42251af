/*
 * Checks the walk order, the two manifest comparisons and the field comparison against independent
 * answers. Seeded random trees become pairs of manifests that go through mergePass, through
 * beginTable and through the begin index of the end phase, and the three must agree. Pairs made by
 * hand then cover records out of order, broken input and the fields that count as a difference.
 * Each pass reads its own MemorySource over the same bytes, and a collecting sink keeps what it
 * reports for comparison afterwards.
 */
#include "report/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "delta/begin_index.h"
#include "testing/entries.h"
#include "testing/gzip.h"

namespace vk {
namespace {

// walkOrder promises only a sign, not a size, so results are reduced to -1, 0 or 1 before they are
// compared.
int sign(int v) { return (v > 0) - (v < 0); }

// The walk's order spelled out: component by component, each in byte order,
// a directory before what it holds.
int byComponents(std::string_view a, std::string_view b) {
  // For "/r/a/z" and "/r/a-b" the empty component before the first slash and "r" are equal, then
  // "a" against "a-b" gives -1. A plain string comparison would answer the other way, since '-' is
  // 0x2d and '/' is 0x2f.
  for (;;) {
    size_t i = a.find('/'), j = b.find('/');
    // Without a slash left, find gives npos and substr takes the whole rest, so the last component
    // needs no case of its own.
    std::string_view ca = a.substr(0, i), cb = b.substr(0, j);
    if (int c = ca.compare(cb); c != 0) return sign(c);
    // All components so far are equal and at least one path ends here; the one that ends comes
    // first. "/r" against "/r/a" gives 0 - 1 = -1, and two equal paths give 0.
    if (i == std::string_view::npos || j == std::string_view::npos) {
      return (i == std::string_view::npos ? 0 : 1) - (j == std::string_view::npos ? 0 : 1);
    }
    a.remove_prefix(i + 1);
    b.remove_prefix(j + 1);
  }
}

TEST(WalkOrder, Table) {
  const std::tuple<std::string, std::string, int> cases[] = {
      {"/r", "/r", 0},
      {"/r", "/r/a", -1},        // a directory before its entries
      {"/r/a/z", "/r/a-b", -1},  // ... although '-' sorts before '/'
      {"/r/a", "/r/a-b", -1},
      {"/r/a.b/c", "/r/a/c", 1},
      {"/", "/bin", -1},
      {"/r/\xff", "/r/z", 1},  // bytes compare unsigned
      {"/r/ab", "/r/a\x01", 1},
      {"/r/aaaaaaaaaaaaaaaa/x", "/r/aaaaaaaaaaaaaaaa-", -1},  // past a whole word
      {"/r/aaaaaaaa", "/r/aaaaaaab", -1},
  };
  // Each pair is tried both ways round, and the reference byComponents is held to the same table,
  // because the random comparison below relies on it.
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(sign(walkOrder(a, b)), want) << a << " " << b;
    EXPECT_EQ(sign(walkOrder(b, a)), -want) << a << " " << b;
    EXPECT_EQ(byComponents(a, b), want) << a << " " << b;
  }
  std::mt19937 rng(7);
  // '-' and '.' sort just below '/', and the two extreme bytes show up a signed comparison.
  const char alphabet[] = {'a', 'b', '/', '-', '.', '\xff', '\x01'};
  for (int i = 0; i < 20000; i++) {
    std::string a, b;
    for (size_t n = rng() % 12; n > 0; n--) a.push_back(alphabet[rng() % sizeof alphabet]);
    // b begins with a random part of a, so the first difference falls at varied depths instead of
    // mostly in the first byte. The + 1 allows the whole of a and avoids a remainder by zero when
    // a is empty.
    b = a.substr(0, rng() % (a.size() + 1));
    for (size_t n = rng() % 12; n > 0; n--) b.push_back(alphabet[rng() % sizeof alphabet]);
    ASSERT_EQ(sign(walkOrder(a, b)), byComponents(a, b)) << quote(a) << " " << quote(b);
  }
}

// ---- Pairs of manifests ------------------------------------------------------

manifestEntry record(const std::string& raw, std::mt19937& rng) {
  manifestEntry e;
  std::string stored;
  e.Path = storedForm(raw, &stored);
  // Only a path that is not valid UTF-8 carries its raw bytes in base64; endPhaseCounts decodes
  // them again.
  if (!validUtf8(raw)) appendBase64(e.PathB64, raw);
  static const char* const kTypes[] = {"f", "d", "l", "p", "weird"};
  e.Type = kTypes[rng() % 5];
  e.Size = e.Type == "f" ? static_cast<int64_t>(rng() % 4) : 0;
  // A half is exact in binary, so equal times stay exactly equal.
  e.Mtim = static_cast<double>(rng() % 3) + 0.5;
  e.Mode = rng() % 2 ? "100644" : "100600";
  e.UID = rng() % 2;
  e.GID = rng() % 2;
  if (e.Type == "l") e.Link = rng() % 4 ? "target" : "t\xff";
  if (e.Type == "f" && rng() % 2) e.Hash = std::string(64, rng() % 2 ? 'a' : 'b');
  return e;
}

// One of each field changed now and then.
manifestEntry mutate(manifestEntry e, std::mt19937& rng) {
  // Nine draws for eight cases: the ninth leaves the record as it was, so unchanged pairs occur
  // too. The new mode, owner and digest are values that record never makes, so those cases always
  // differ. Size and time also change on directories and links, where they must not count.
  switch (rng() % 9) {
    case 0: e.Type = e.Type == "f" ? "d" : "f"; break;
    case 1: e.Size++; break;
    case 2: e.Mtim += 1; break;
    case 3: e.Mode = "100755"; break;
    case 4: e.UID = 99; break;
    case 5: e.Link = e.Link.empty() ? "new" : ""; break;
    case 6: e.Hash = e.Hash.empty() ? std::string(64, 'c') : ""; break;
    case 7: e.Hash = std::string(64, 'd'); break;
    default: break;
  }
  return e;
}

using testutil::manifest;

using changeSet = std::map<std::string, std::pair<reportKind, uint32_t>>;

// Keeps each change by raw path together with its fields, and fails when a path is reported twice.
// Everything is copied, since a change is valid only during the call.
struct collect : changeSink {
  changeSet got;
  std::vector<std::string> order;
  std::string rootSeen;
  void root(std::string_view raw) override { rootSeen = raw; }
  Status take(const reportChange& c) override {
    // An added or deleted path has one record only, so its fields must be 0.
    uint32_t f = c.begin && c.end ? differingFields(*c.begin, *c.end) : 0;
    EXPECT_EQ(c.fields, f) << c.raw;
    EXPECT_TRUE(got.emplace(std::string(c.raw), std::make_pair(c.kind, f)).second) << c.raw;
    order.emplace_back(c.raw);
    return {};
  }
};

// A random tree's paths in walk order under /r.
std::vector<std::string> randomPaths(std::mt19937& rng) {
  // "a" beside "a-b" and "a.b" makes directories whose entries sort differently under plain byte
  // order, and the two names that are not UTF-8 exercise the base64 form.
  static const char* const kNames[] = {"a", "b", "a-b", "a.b", "\xff", "\xfe", "x y"};
  std::vector<std::string> paths = {"/r"};
  for (int i = 0; i < 60; i++) {
    std::string p = "/r";
    for (size_t d = 1 + rng() % 3; d > 0; d--) p += std::string("/") + kNames[rng() % 7];
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end(),
            [](const auto& a, const auto& b) { return walkOrder(a, b) < 0; });
  // unique drops only neighbours, so the sort must come first. A path left in twice would make
  // mergePass report the manifest as out of order.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

const indexKeys kKeys = {{1, 2}, {3, 4}, {5, 6}};

// What the end phase would count for the pair: the begin index, fed the end
// manifest's records in its order.
std::tuple<uint64_t, uint64_t, uint64_t> endPhaseCounts(const std::string& begin,
                                                        const std::vector<manifestEntry>& end) {
  MemorySource src(begin);
  auto ix = loadBeginIndexFrom(&src, kKeys);
  EXPECT_TRUE(ix.has_value());
  uint64_t added = 0, modified = 0;
  for (const auto& e : end) {
    manifestEntry copy = e;
    std::string raw;
    if (!e.PathB64.empty()) {
      EXPECT_TRUE(decodeBase64(e.PathB64, &raw));
      copy.Path = raw;  // the walk hands on raw paths
      copy.PathB64.clear();
    }
    switch (ix->classify(copy)) {
      case changeKind::added: added++; break;
      case changeKind::modified: modified++; break;
      case changeKind::unchanged: break;
    }
  }
  // Read only after every end record was classified, because the begin entries that none of them
  // matched are the deleted ones.
  return {added, modified, static_cast<uint64_t>(ix->deletedCount())};
}

TEST(MergePass, AgreesWithTheTableAndTheEndPhase) {
  for (uint32_t seed = 0; seed < 200; seed++) {
    std::mt19937 rng(seed);
    std::vector<manifestEntry> begin, end;
    for (const std::string& p : randomPaths(rng)) {
      manifestEntry b = record(p, rng);
      // Each side lacks a path one time in six, so of 36 paths about 25 are in both, 5 only in
      // begin, 5 only in end and 1 in neither.
      bool inBegin = rng() % 6 != 0, inEnd = rng() % 6 != 0;
      if (inBegin) begin.push_back(b);
      if (inEnd) end.push_back(inBegin ? mutate(b, rng) : b);
    }
    const std::string bm = manifest(begin), em = manifest(end);

    collect merged;
    MemorySource b1(bm), e1(em);
    auto r = mergePass(&b1, &e1, &merged);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->ordered) << seed;
    EXPECT_EQ(r->counts.total(), merged.got.size());
    // Only the merged pass is held to walk order; the table hands on unmatched begin records last.
    EXPECT_TRUE(std::is_sorted(merged.order.begin(), merged.order.end(),
                               [](const auto& a, const auto& b) { return walkOrder(a, b) < 0; }));

    collect tabled;
    MemorySource b2(bm), e2(em);
    auto t = beginTable::load(&b2);
    ASSERT_TRUE(t.has_value());
    auto c = t->pass(&e2, &tabled);
    ASSERT_TRUE(c.has_value());
    // This compares the properties and beginPaths counts too, which the index cannot confirm
    // below.
    EXPECT_EQ(*c, r->counts) << seed;
    // Both are maps keyed by path, so the different order of the two passes does not matter.
    EXPECT_EQ(tabled.got, merged.got) << seed;
    EXPECT_EQ(tabled.rootSeen, merged.rootSeen);

    auto [added, modified, deleted] = endPhaseCounts(bm, end);
    EXPECT_EQ(r->counts.added, added) << seed;
    EXPECT_EQ(r->counts.modified, modified) << seed;
    EXPECT_EQ(r->counts.deleted, deleted) << seed;
  }
}

TEST(MergePass, InputOutOfOrderIsFoundAndTheTableTakesOver) {
  std::mt19937 rng(1);
  std::vector<manifestEntry> es;
  for (const char* p : {"/r", "/r/a", "/r/a/x", "/r/a-b", "/r/b"}) es.push_back(record(p, rng));
  const std::string sorted = manifest(es);
  std::vector<manifestEntry> dup = es;
  // Position 2 is directly after "/r/a", so the repeated path stands next to its first record.
  dup.insert(dup.begin() + 2, mutate(es[1], rng));  // a path twice in a row
  std::vector<manifestEntry> swapped = es;
  // Puts "/r/a-b" before "/r/a/x", which is plain byte order but not walk order.
  std::swap(swapped[2], swapped[3]);
  for (const auto& odd : {dup, swapped}) {
    const std::string om = manifest(odd);
    for (bool oddIsBegin : {true, false}) {
      const std::string& bm = oddIsBegin ? om : sorted;
      const std::string& em = oddIsBegin ? sorted : om;
      collect sink;
      MemorySource b(bm), e(em);
      auto r = mergePass(&b, &e, &sink);
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->ordered);
      // The table's answer, held against the end phase's counts.
      MemorySource b2(bm), e2(em);
      auto t = beginTable::load(&b2);
      ASSERT_TRUE(t.has_value());
      collect tabled;
      auto c = t->pass(&e2, &tabled);
      ASSERT_TRUE(c.has_value());
      // The end records must be those behind em: the sorted ones when the odd manifest is the
      // begin side.
      auto [added, modified, deleted] = endPhaseCounts(bm, oddIsBegin ? es : odd);
      EXPECT_EQ(c->added, added);
      EXPECT_EQ(c->modified, modified);
      EXPECT_EQ(c->deleted, deleted);
    }
  }
}

TEST(MergePass, ReadErrorsCarryTheLoaderTexts) {
  std::mt19937 rng(2);
  const std::string good = manifest({record("/r", rng)});
  // The first line is a good record, so the failure comes only at the second, whose path is a
  // number.
  const std::string bad = testutil::gzipMember("{\"p\":\"/r\"}\n{\"p\":1}\n");
  // The cut falls in the eight-byte gzip trailer, after the compressed records.
  const std::string cut = good.substr(0, good.size() - 3);
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", good, "load begin manifest: EOF"},
      {good, "", "load end manifest: EOF"},
      {bad, good, "load begin manifest: begin manifest line: "},
      {good, bad, "load end manifest: end manifest line: "},
      {good, cut, "load end manifest: unexpected EOF"},
  };
  for (const auto& [bm, em, want] : cases) {
    collect sink;
    MemorySource b(bm), e(em);
    auto r = mergePass(&b, &e, &sink);
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().message().substr(0, want.size()), want);
    MemorySource b2(bm), e2(em);
    auto t = beginTable::load(&b2);
    // A broken begin manifest already fails in load and leaves nothing to pass; a broken end
    // manifest shows only in pass.
    if (!t) {
      EXPECT_EQ(t.error().message().substr(0, want.size()), want);
      continue;
    }
    collect sink2;
    auto c = t->pass(&e2, &sink2);
    ASSERT_FALSE(c.has_value()) << want;
    EXPECT_EQ(c.error().message().substr(0, want.size()), want);
  }
}

TEST(DifferingFields, WhatCountsAsADifference) {
  manifestEntry f;
  f.Type = "f";
  f.Size = 1;
  f.Mtim = 2;
  f.Mode = "100644";
  manifestEntry d = f;
  d.Type = "d";
  d.Size = 0;
  // The expected sets are built from field keys, so the table does not depend on the bit each
  // field has.
  auto fields = [](std::initializer_list<const char*> keys) {
    uint32_t m = 0;
    for (const char* k : keys) m |= fieldBit(k);
    return m;
  };
  // Takes the record by value, so f and d stay as they are for the other cases.
  auto with = [](manifestEntry e, auto change) {
    change(e);
    return e;
  };
  // For f against d the size counts because one side is a regular file and 1 differs from 0; the
  // times are both 2 and add nothing.
  const std::tuple<manifestEntry, manifestEntry, uint32_t> cases[] = {
      {f, f, 0},
      {f, d, fields({"t", "s"})},
      {d, with(d, [](auto& e) { e.Mtim = 9; }), 0},  // a directory's time is no change
      {f, with(f, [](auto& e) { e.Mtim = 9; }), fields({"m"})},
      {f, with(f, [](auto& e) { e.Hash = std::string(64, 'a'); }), 0},  // one digest only
      {with(f, [](auto& e) { e.Hash = "x"; }), with(f, [](auto& e) { e.Hash = "y"; }),
       fields({"h"})},
      {f,
       with(f,
            [](auto& e) {
              e.UID = 1;
              e.GID = 2;
              e.Mode = "100600";
            }),
       fields({"u", "g", "mode"})},
      // A target kept with ill-formed bytes equals its stored form.
      {with(f, [](auto& e) { e.Link = "a\xEF\xBF\xBD"; }),
       with(f, [](auto& e) { e.Link = "a\xff"; }), 0},
      {with(f, [](auto& e) { e.Link = "a"; }), f, fields({"lt"})},
  };
  for (const auto& [b, e, want] : cases) EXPECT_EQ(differingFields(b, e), want);
}

}  // namespace
}  // namespace vk
