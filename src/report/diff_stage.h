// What changed inside each file (--diff), for the change records of a pass:
// read beside the manifests from the begin byte archive and the end delta in
// the same order, holding one member of each.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/siphash.h"
#include "report/compare.h"
#include "report/content_diff.h"
#include "report/git_patch.h"
#include "report/renames.h"
#include "report/summary_lines.h"

namespace vk {

struct diffSettings {
  std::string beginBytes, endDelta;           // the archives' paths
  bool beginGiven = false, endGiven = false;  // named on the command line
  // The summaries of the runs that wrote the manifests, when known: an
  // archive is trusted only when it is the one its run's summary names.
  const runSummary* beginRun = nullptr;
  const runSummary* endRun = nullptr;
  // Without a summary, an archive older than the manifest of its run is
  // taken for one left from an earlier run.
  timespec beginManifestMtime{};
  timespec endManifestMtime{};
  diffBounds bounds;
  sipKey key;               // keys the table of renamed files' old paths
  // Where the renamed files' old content is kept ($TMPDIR); /tmp when empty
  // or when no file can be made there.
  std::string spoolDir;
  bool text = false;         // --text: content that is not text shown escaped
  bool binaryPatch = false;  // --binary: binary content as git's binary patch
};

// Old content of renamed files, kept for the pass that shows their diffs:
// an unnamed spool file (in `dir`, else /tmp) and where each file's content
// lies in it, or the line that says why it is not there. The search for
// renames with edits fills one as it reads the begin archive (the deleted
// and the modified files), and the diffs take it over rather than read that
// archive again.
class renameSpool {
 public:
  renameSpool(Env* env, const sipKey& key, std::string dir);
  ~renameSpool();
  renameSpool(const renameSpool&) = delete;
  renameSpool& operator=(const renameSpool&) = delete;

  // Adds the begin content of raw, when it fits within `cap` bytes in all
  // (*fits).
  Status keep(std::string_view raw, std::string_view content, size_t cap, bool* fits);
  // Records why the content of raw is not kept.
  void refuse(std::string_view raw, std::string line);
  // Whether the content of raw is kept, and its size.
  bool has(std::string_view raw, size_t* size) const;
  // The content of raw into *out, or the line that says why not into why.
  bool fetch(std::string_view raw, std::string* out, std::string& why);
  // Forgets every entry; the file is written again from its start.
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of one change's diff, without colour: the change's part in git's
// form (appendGitPatch), its content read from the archives.
class diffStage {
 public:
  ~diffStage();

  // Opens the archives. An archive that is missing at its default place is
  // a "cannot show" for every change; one named on the command line that
  // cannot be opened is an error.
  static Result<std::unique_ptr<diffStage>> open(Env* env, const diffSettings& s);

  // The diff text of a change (the part under its line). Asked for in walk
  // order, as the archives are read.
  void appendDiff(std::string& out, const reportChange& c);

  // What git's --numstat says of a change, its content read as appendDiff
  // reads it (and asked for in the same order). A change that leaves the
  // content as it was reads the begin side alone, and only when git's mode
  // of the file changes (to tell git's binary rule); a path not reached is
  // unknown.
  gitLineCounts countLines(const reportChange& c);

  // Before the pass that has renames in it: reads the begin archive once
  // (in walk order) for the old content of the renamed regular files and
  // keeps it, up to the diff bound a file and the spool bound in all, in an
  // unnamed spool file; a rename's diff then takes its begin side from
  // there, since the pass meets the old path elsewhere than at the
  // rename's line. A pair whose two digests are equal keeps nothing: its
  // content is the same. The files and links moved with a directory that
  // reads as one rename are shown under that directory's line, each as a
  // rename of its own.
  // After takeAhead, only what its spool lacks is read.
  Status keepRenamed(const std::vector<renameFinder::pairing>& pairs);
  // Old content read before the diffs were opened, for the next keepRenamed.
  void takeAhead(std::unique_ptr<renameSpool> ahead);

 private:
  explicit diffStage(const sipKey& key);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk
