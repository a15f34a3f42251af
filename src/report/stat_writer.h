// git's overviews of a diff, from the counts the diff stage takes of each
// file (reportChange::lines): --numstat, "ADDED\tDELETED\tPATH" a file, and
// --stat, the diffstat of `git diff --stat=80`:
//
//    NAME | N +++---            (text: the graph scaled to the width)
//    NAME | Bin OLD -> NEW bytes (git's binary rule)
//    NAME |   -                 (content not at hand; a note says why)
//    N files changed, X insertions(+), Y deletions(-)
//
// The files are those git would list between two commits of the trees
// (regular files and links, relative to the root, in git's order: their
// paths compared byte by byte, a rename at its new path), each named as
// git names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/git_patch.h"
#include "report/report_writer.h"

namespace vk {

// One file of the overview.
struct statFile {
  std::string path;     // raw, relative to the root (a rename's new path)
  std::string oldPath;  // a rename's old path; empty for none
  gitLineCounts::form what = gitLineCounts::form::text;
  uint64_t added = 0, deleted = 0;  // lines, or for binary the new and old sizes
};

// A file's name as git writes it in these forms: the path, or for a
// rename "OLD => NEW" with the leading directories and the trailing part
// from a '/' that both share written once around "{OLD => NEW}"
// ("x/{a => b}/f", "{d => e}/f", "a/{ => c}/b"); when either path needs
// quoting, both quoted and nothing shared.
void appendStatName(std::string& out, const statFile& f);

// The '+' and '-' of one file's graph when the graph has `width` columns
// and the largest change of the list is `most` lines: the counts as they
// are when they fit, else scaled down, each count that is not 0 keeping at
// least one mark.
struct graphMarks {
  uint64_t plus = 0, minus = 0;
};
graphMarks scaleGraph(uint64_t added, uint64_t deleted, uint64_t width, uint64_t most);

// The diffstat of `files`, in their order, `width` columns wide; the marks
// in git's colours (+ green, - red) with `color`. Nothing for no file.
void appendDiffstat(std::string& out, const std::vector<statFile>& files, uint64_t width,
                    bool color);

// The numstat lines of `files`: "-\t-\t" for binary or unknown counts.
void appendNumstat(std::string& out, const std::vector<statFile>& files);

class statWriter : public reportWriter {
 public:
  struct settings {
    bool numstat = false;
    bool color = false;
    uint64_t width = 80;
    // Where the note of the files whose content is not at hand goes.
    std::vector<std::string>* notes = nullptr;
  };
  statWriter(const settings& s, reportOutput out);

  void root(std::string_view raw) override { root_.assign(raw); }
  Status take(const reportChange& c) override;
  void clear() override;
  // The files moved with a directory are renames of their own.
  bool everyPath() const override { return true; }
  // The counts come with the diffs, in the second pass.
  bool held(bool withDiffs) const override { return !withDiffs; }
  Status finish(const passOutcome&, uint64_t) override;

 private:
  settings s_;
  reportOutput out_;
  std::string root_;
  std::vector<statFile> files_;
  uint64_t unknown_ = 0;
  std::vector<std::string> reasons_;  // the first few distinct reasons of unknown counts
};

}  // namespace vk
