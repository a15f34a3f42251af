// The command-line options of a phase and their parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vk {

// One member per option. The defaults are those of the option table in
// options.cc, which also writes them into the usage listing.
struct options {
  options();

  std::string workdir;
  std::string beginManifest;
  std::string root;
  std::string exclude;
  bool hash;
  int64_t maxFiles;
  int64_t maxDeltaBytes;
  bool bytes;
  int64_t maxBeginBytes;
  double maxSeconds;
  bool strict;
  // The arguments after the options ("--" consumed), which are never read;
  // the summary names them.
  std::vector<std::string> leftOver;
};

// Parses args (the arguments after the phase word) into *opts. `phase` names
// the option set in the usage listing. Parse failures write their message
// line and then the usage listing to `errOut` (a help request writes the
// listing only) and return the message ("flag: help requested" for help).
// Arguments after the first non-option are not read: they are put in
// opts->leftOver.
Status parseOptions(const std::string& phase, const std::vector<std::string>& args, options* opts,
                    std::string* errOut);

// The usage listing for a phase: "Usage of PHASE:\n" then two lines per option.
std::string usageListing(const std::string& phase);

// The exclusion list: /proc /sys /dev /logs, the cleaned workdir, then the
// trimmed, non-empty, cleaned pieces of `exclude` split at ':'.
std::vector<std::string> buildExcludes(const std::string& workdir, const std::string& exclude);

// Arguments as the summary names them: each in the quoted form, separated
// by blanks, at most 10 in at most 1,000 bytes (an argument is shown whole
// or not at all), then "\u2026 and N more" for the rest.
std::string quotedArguments(const std::vector<std::string>& args);

// min(cap, statfs(dir).f_bavail * f_bsize / 2), statfs through env; cap
// when statfs fails.
int64_t freeSpaceBudget(const std::string& dir, int64_t cap, Env* env = defaultEnv());

}  // namespace vk
