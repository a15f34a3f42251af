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
#include "scan/error_list.h"

namespace vk {

// The handler called for every admitted path with its attribute record and
// its finished record. An error stops the walk and is returned by walk.
using entryHandler = std::function<Status(const fileInfo&, const manifestEntry&)>;

inline constexpr int64_t kRacyMargin = 20'000'000;           // 20 ms
inline constexpr int64_t kRacyMarginCoarse = 1'000'000'000;  // 1 s
inline constexpr int64_t kRacyMaxFiles = 10'000;
inline constexpr int64_t kRacyMaxBytes = int64_t{256} << 20;  // 256 MiB

// What to scan and how.
struct scanSettings {
  std::string root;
  std::vector<std::string> excludes;  // path prefixes left out, never the root
  bool hash = false;                  // SHA-256 of every regular file
  bool strict = false;                // strict records: inode, device, times, xattrs
  // With strict, at begin: the scan's start on the real-time clock, in
  // nanoseconds since the epoch. A regular file whose change time is not
  // older than it by kRacyMargin (kRacyMarginCoarse when the file's times
  // have no nanoseconds) is racy: an edit within the clock's grain would
  // leave size and times as they are, so its content digest goes into "rh"
  // (without --hash), at most kRacyMaxFiles files and kRacyMaxBytes bytes
  // per scan; over them "rx" is 1. 0: no racy digests.
  int64_t racySince = 0;
  // With strict, at end: whether the begin record of a path holds "rh" or
  // "rx"; the file's content digest then goes into "rh" for the compare.
  std::function<bool(const manifestEntry&)> wantsContent;
  // With strict: the attribute namespaces this run cannot list ("trusted"
  // without CAP_SYS_ADMIN), written as "xn" in every strict record; empty
  // when it lists them all.
  std::string xattrGaps;
  int64_t maxFiles = 0;               // the entry guard
  bool sameDevice = true;             // stay on the root's file system
  // The kernel's mount table, which names the mount points to skip before
  // they are touched; none when empty.
  std::string mountTable = "/proc/self/mountinfo";
  Deadline deadline;  // none by default
  Env* env = defaultEnv();
  // The output directory's identity (stat of it as given): a directory with
  // this device and inode is left out wherever the walk meets it.
  bool outputDirKnown = false;
  dev_t outputDirDev = 0;
  ino_t outputDirIno = 0;

  // True when path lies under an exclusion prefix (never the root itself).
  bool excluded(std::string_view path) const;
};

// What the scan gathered besides the records it handed on. The error list
// also takes the problems of the stages that handle the records.
struct scanResults {
  std::vector<std::string> skippedMounts;  // at most 100, in walk order
  errorList errors;
  int64_t filesScanned = 0;  // regular files handed on
  int64_t entryCount = 0;    // admitted paths, the one a guard stopped at included
  bool stopped = false;      // a guard ended the scan
  bool deadlineHit = false;  // the guard was the deadline

  // Ends the scan at the deadline: sets stopped and deadlineHit and returns
  // the guard's error, which the walk passes up.
  Error stopAtDeadline();
};

// Walks the tree from settings.root and calls handler for every admitted
// path. Errors: "stat root: lstat ROOT: reason", running out of
// descriptors, a guard's error (results.stopped set) or the handler's.
Status walkTree(const scanSettings& settings, scanResults& results, const entryHandler& handler);

}  // namespace vk
