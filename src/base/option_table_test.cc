/*
 * Exercises option lookup, defaults and near-name hints against one small constexpr table over a
 * local settings type.
 */
#include "base/option_table.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

// The initial values differ from the defaults in kTable, so a row whose default was not applied
// shows up.
struct settings {
  std::string name = "unset";
  bool on = true;
  int64_t count = -1;
  double limit = -1;
  std::string seen = "own default";
};

Status readSeen(settings& s, std::string_view v) {
  if (v.empty()) return fail("empty");
  s.seen = v;
  return {};
}

constexpr optionRow<settings> kTable[] = {
    {"count", intOption<settings>{&settings::count, 7}, "how many"},
    {"limit", floatOption<settings>{&settings::limit, 0.5}},
    {"name", textOption<settings>{&settings::name, "n"}},
    {"on", switchOption<settings>{&settings::on, false}},
    {"seen", customOption<settings>{readSeen}},
};

TEST(OptionTable, DefaultsComeFromTheRowsAndCustomOptionsKeepTheirOwn) {
  settings s;
  // The explicit template argument is needed because S cannot be deduced through the conversion
  // from array to span.
  setOptionDefaults<settings>(kTable, s);
  EXPECT_EQ(s.name, "n");
  EXPECT_FALSE(s.on);
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.limit, 0.5);
  EXPECT_EQ(s.seen, "own default");
}

TEST(OptionTable, FindsRowsByExactNameAndKnowsWhichTakeAValue) {
  for (std::string_view name : {"count", "limit", "name", "on", "seen"}) {
    const optionRow<settings>* row = findOption<settings>(kTable, name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->name, name);
    EXPECT_EQ(row->takesValue(), name != "on") << name;
  }
  for (std::string_view name : {"", "coun", "counts", "Count", "-count", "count="}) {
    EXPECT_EQ(findOption<settings>(kTable, name), nullptr) << name;
  }
  EXPECT_EQ(findOption<settings>(kTable, "count")->help, "how many");
  EXPECT_EQ(findOption<settings>(kTable, "name")->help, "");
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

TEST(OptionTable, NearestName) {
  // "naem" has four letters, so its cap is 1; it matches "name" because a swap counts as one edit,
  // where two substitutions would exceed the cap. "o" is one edit from "on", within the cap, but
  // that is not fewer than its own length, so nothing is suggested.
  const std::pair<const char*, const char*> rows[] = {
      {"cuont", "count"},  // two neighbours swapped
      {"limt", "limit"},   // one left out
      {"naem", "name"},
      {"onn", "on"},
      {"sen", "seen"},
      {"countx", "count"},
      {"coutnx", "count"},  // two edits in a longer name
      {"cx", ""},           // a short name: one edit at most
      {"limitsxy", ""},     // three edits
      {"o", ""},            // as many edits as letters
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", ""},
  };
  for (const auto& [typed, want] : rows) {
    EXPECT_EQ(nearestOption<settings>(kTable, typed), want) << typed;
  }
  EXPECT_EQ(optionDistance("ab", "ba", 5), 1u);
  EXPECT_EQ(optionDistance("kitten", "sitting", 5), 3u);
  // The lengths differ by only one, so the early length check does not end this call; the table is
  // filled and the final minimum gives cap + 1, which here equals the true distance.
  EXPECT_EQ(optionDistance("kitten", "sitting", 2), 3u);  // capped: over 2
}

}  // namespace
}  // namespace vk
