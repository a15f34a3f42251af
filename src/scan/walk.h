// The tree walk: pre-order, byte-wise sorted listings, no following of
// links, exclusions, the file-system boundary, the entry guard and the
// deadline.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "base/io.h"
#include "scan/entry.h"

namespace vk {

// The handler called for every admitted path with its attribute record and
// its finished record. An error stops the walk and is returned by walk.
using entryHandler = std::function<Status(const fileInfo&, const manifestEntry&)>;

struct scanConfig {
  // Settings.
  std::string root;
  std::string workdir;
  std::vector<std::string> excludes;
  bool hash = false;
  int64_t maxFiles = 0;
  bool sameDevice = true;
  Deadline deadline;  // none by default
  Env* env = defaultEnv();
  // The output directory's identity (stat of it as given): a directory with
  // this device and inode is left out wherever the walk meets it.
  bool outputDirKnown = false;
  dev_t outputDirDev = 0;
  ino_t outputDirIno = 0;

  // Results.
  uint64_t rootDev = 0;
  bool rootDevKnown = false;
  std::vector<std::string> skippedMounts;
  std::vector<std::string> errs;
  int64_t filesScanned = 0;
  int64_t entryCount = 0;
  bool stopped = false;
  bool deadlineHit = false;

  // Walks the tree from root and calls handler for every admitted path.
  Status walk(const entryHandler& handler);

  // True when path lies under an exclusion prefix (never the root itself).
  bool excluded(std::string_view path) const;

  // Ends the scan at the deadline: sets stopped and deadlineHit and returns
  // the guard's error, which the walk passes up.
  Error stopAtDeadline();

  // Appends "label: message" while errs holds fewer than 100 lines.
  void recordErr(std::string_view label, const Error& err);
  void recordErr(std::string_view label, std::string_view message);
};

}  // namespace vk
