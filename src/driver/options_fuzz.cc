// Fuzz target: the option parser of the begin phase, on an argument vector
// made by splitting the input at NUL bytes. It must never crash, and its
// messages go into a string, never to the real standard error. Parsed
// options are fed on to the exclusion list, as a run does.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/options.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "options_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

namespace vk {

// One input; returns 0, or aborts when a promise is broken.
int optionsFuzz(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // "a\0\0b\0" is {"a", "", "b", ""}; no bytes, no arguments.
  for (size_t start = 0; size > 0;) {
    size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  vk::options opts;
  std::string errOut;
  auto st = vk::parseOptions("begin", args, &opts, &errOut);
  if (!st) {
    const std::string& msg = st.error().message();
    if (msg == "flag: help requested") {
      require(errOut == vk::usageListing("begin"), "help writes something besides the listing");
    } else {
      // The message line, then the listing.
      require(errOut == msg + "\n" + vk::usageListing("begin"),
              "a parse failure writes something besides its message and the listing");
    }
    return 0;
  }
  require(errOut.empty(), "a successful parse writes a message");
  auto ex = vk::buildExcludes(opts.workdir, opts.exclude);
  require(ex.size() >= 5, "the exclusion list lacks its fixed entries");
  for (const auto& e : ex) require(!e.empty(), "an exclusion is empty");
  return 0;
}

}  // namespace vk
