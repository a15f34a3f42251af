// The report program: two manifests in, one line per change out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "report/format.h"

namespace vk {

class pagerOutput;

struct reportOptions {
  std::string beginManifest, endManifest;
  reportFormat format = reportFormat::text;
  bool byDir = false;
  uint32_t depth = 0;
  bool help = false, version = false;
  // Files of saved summary lines (--summary, repeatable).
  std::vector<std::string> summaries;
  // --diff: what changed inside each file, from the archives (by default
  // beside the manifests); --color auto, always or never.
  bool diff = false, beginBytesGiven = false, endDeltaGiven = false;
  bool text = false, binary = false;  // --text, --binary: how --diff shows bytes
  // --stat, --numstat: git's overviews of the diffs, counted from the archives.
  bool stat = false, numstat = false;
  enum class colorMode { automatic, always, never } color = colorMode::automatic;
  bool noPager = false;  // --no-pager: the text straight to a terminal
  std::string beginBytes, endDelta;
  // Lists for scripts: paths only; records ended by NUL with paths raw; the
  // kinds shown (kindMask bits, all when 0); renames left as A and D.
  bool nameOnly = false, nul = false, noRenames = false;
  // --all-dirs: list the directories changed in their times alone by
  // entries added, deleted or renamed in them, which the text list and the
  // page fold.
  bool allDirs = false;
  // -M[N] / --find-renames[=N]: the least similarity, in millionths, of a
  // deleted and an added file paired by their contents; whether given.
  uint32_t renameScore = 500000;
  bool renameScoreGiven = false;
  unsigned filter = 0;
  // --path: the root-relative patterns that select the changes the list,
  // its counts and the exit status take (all when empty).
  std::vector<std::string> paths;
  // --rules files, --default allow, --violations-only.
  std::vector<std::string> rules;
  bool defaultAllow = false, violationsOnly = false;
  // --security: only the security-relevant changes in the list.
  bool security = false;
};

// Parses the arguments after the program name. Options may stand anywhere
// before "--", with one dash or two, a value after "=" or as the next
// argument.
Status parseReportOptions(const std::vector<std::string>& args, reportOptions* opts);

// The help text.
std::string reportUsage();

// Where the report goes and what it may hold back.
struct reportSettings {
  Env* env = defaultEnv();
  int outFd = 1;
  std::string outName = "standard output";
  bool terminal = false;  // a header of counts before the lines
  // Lines held back while the first pass runs; with more, the lines come
  // from a second pass.
  size_t spoolBytes = size_t{8} << 20;
  // Where the notes for standard error go (what the report sees but cannot
  // prove: a stale-looking end manifest, two roots); main writes them.
  std::vector<std::string>* notes = nullptr;
  // The pager the output goes through instead of outFd (report/pager.h);
  // null for none. runReport waits for it before it returns; when it quit
  // before the output ended, the report stops there with the exit status
  // of what it found.
  pagerOutput* pager = nullptr;
};

// The exit status of a report: 0 no change, 1 changes (with --path, of
// the changes selected); with rules, 0 when no change is a violation, 1 when
// one is. A rules file or a --path pattern that cannot be read is an error
// before anything is written. Refused, as an
// error: an empty manifest; with summary lines, a manifest whose digest or
// size is not the one the summary of its phase names, and an end manifest
// whose run's counts of begin entries, added and deleted paths are not
// those of this pair (its run read another begin manifest).
Result<int> runReport(const reportOptions& opts, const reportSettings& settings);

}  // namespace vk
