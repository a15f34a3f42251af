// A program's options as one table: each row names an option, says what it
// sets and how, and carries its help text. Both programs look their options
// up in such a table and take their defaults from it; each keeps its own
// reading of the command line (dashes, "=", "--", operands), its own value
// syntax and its own messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace vk {

// The kinds of option, over the settings type S: the member each sets and
// its default.
template <class S>
struct textOption {
  std::string S::*member;
  std::string_view defaultValue;
};
// Takes no value of its own (a program may allow one after "=").
template <class S>
struct switchOption {
  bool S::*member;
  bool defaultValue;
};
template <class S>
struct intOption {
  int64_t S::*member;
  int64_t defaultValue;
};
template <class S>
struct floatOption {
  double S::*member;
  double defaultValue;
};
// A value the program reads itself: `read` stores it, or returns the
// program's message for a value it refuses. Its default is the settings'
// own.
template <class S>
struct customOption {
  Status (*read)(S& settings, std::string_view value);
};

template <class S>
using optionField =
    std::variant<textOption<S>, switchOption<S>, intOption<S>, floatOption<S>, customOption<S>>;

template <class S>
struct optionRow {
  std::string_view name;  // without dashes
  optionField<S> field;
  std::string_view help = {};

  // Whether the option takes a value: every kind but a switch does.
  constexpr bool takesValue() const { return !std::holds_alternative<switchOption<S>>(field); }
};

// The row named `name`, or null.
template <class S>
const optionRow<S>* findOption(std::span<const optionRow<S>> table, std::string_view name) {
  for (const optionRow<S>& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The name of the row nearest to `name`, a name no row has, for a "did
// you mean" hint: the fewest single-character insertions, deletions,
// substitutions and swaps of two neighbours that turn one into the other,
// at most 1 for a name of up to 4 characters and 2 for a longer one, and
// fewer than the name's length; the first such row of the table on a tie.
// Empty when no row is that near.
template <class S>
std::string_view nearestOption(std::span<const optionRow<S>> table, std::string_view name);

// Sets each member a row names to the row's default.
template <class S>
void setOptionDefaults(std::span<const optionRow<S>> table, S& settings) {
  for (const optionRow<S>& row : table) {
    std::visit(
        [&settings]<class F>(const F& f) {
          if constexpr (!std::is_same_v<F, customOption<S>>) settings.*f.member = f.defaultValue;
        },
        row.field);
  }
}

// The edit distance of nearestOption (optimal string alignment), capped:
// any distance over `cap` reads as cap + 1.
size_t optionDistance(std::string_view a, std::string_view b, size_t cap);

template <class S>
std::string_view nearestOption(std::span<const optionRow<S>> table, std::string_view name) {
  const size_t cap = name.size() <= 4 ? 1 : 2;
  std::string_view best;
  size_t bestDistance = cap + 1;
  for (const optionRow<S>& row : table) {
    const size_t d = optionDistance(name, row.name, cap);
    if (d < bestDistance && d < name.size()) {
      best = row.name;
      bestDistance = d;
    }
  }
  return best;
}

// A visitor made of lambdas, one per kind: std::visit(overloaded{...}, field).
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

}  // namespace vk
