// Test driver for the path matcher: reads NUL-ended records from standard
// input, "P" and a pattern (added to the list), "D" or "F" and a path (a
// directory or not: decided against the patterns so far), "R" and nothing
// (the list emptied), "C" and a pattern (prints "ok" or "malformed" for it,
// adding nothing), and prints for
// each path "INDEX SELECTED\n" (INDEX -1 when no pattern matched). An
// argument "--steps" adds the steps the decision took. Exit 2 and the
// message on standard error for a pattern that does not compile.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "report/path_match.h"

int main(int argc, char** argv) {
  const bool showSteps = argc > 1 && std::string(argv[1]) == "--steps";
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  vk::pathPatternList list;
  size_t at = 0;
  auto next = [&](std::string& out) {
    size_t z = in.find('\0', at);
    if (z == std::string::npos) return false;
    out = in.substr(at, z - at);
    at = z + 1;
    return true;
  };
  std::string tag, value;
  while (next(tag) && next(value)) {
    if (tag == "C") {
      std::printf("%s\n", vk::pathPattern::compile(value) ? "ok" : "malformed");
    } else if (tag == "R") {
      list = vk::pathPatternList();
    } else if (tag == "P") {
      if (auto s = list.add(value); !s) {
        std::fprintf(stderr, "%s\n", s.error().message().c_str());
        return 2;
      }
    } else {
      uint64_t steps = 0;
      auto d = list.decide(value, tag == "D", &steps);
      std::printf("%d %d", d.index, d.matched ? 1 : 0);
      if (showSteps) std::printf(" %llu", static_cast<unsigned long long>(steps));
      std::printf("\n");
    }
  }
  return 0;
}
