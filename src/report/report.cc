#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/option_table.h"
#include "base/output_names.h"
#include "base/text.h"
#include "report/compare.h"
#include "report/diff_stage.h"
#include "report/html_page.h"
#include "report/renames.h"
#include "report/sha256.h"
#include "report/summary_lines.h"

namespace vk {

namespace {

constexpr const char* kChanged = "the manifests changed while they were read";

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The file `name` in the directory of `path`.
std::string besideFile(const std::string& path, std::string_view name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(name);
  return joinPath(path.substr(0, slash + 1), name);
}

bool parseDepth(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

// The options as given: the settings and, until it is resolved into the two
// manifests' paths, the --workdir.
struct reportArgs : reportOptions {
  std::optional<std::string> workdir;
};

Status readFormat(reportArgs& a, std::string_view v) {
  if (v == "text") {
    a.format = reportFormat::text;
  } else if (v == "json") {
    a.format = reportFormat::json;
  } else if (v == "html") {
    a.format = reportFormat::html;
  } else {
    return fail("invalid --format " + quote(v) + ": want text, json or html");
  }
  return {};
}

Status readByDir(reportArgs& a, std::string_view v) {
  if (!parseDepth(v, &a.depth)) {
    return fail("invalid --by-dir " + quote(v) + ": want a depth from 0 to 999999999");
  }
  a.byDir = true;
  return {};
}

Status readSummary(reportArgs& a, std::string_view v) {
  a.summaries.emplace_back(v);
  return {};
}

Status readWorkdir(reportArgs& a, std::string_view v) {
  a.workdir = std::string(v);
  return {};
}

Status readFilter(reportArgs& a, std::string_view v) {
  if (!parseKindLetters(v, &a.filter)) {
    return fail("invalid --filter " + quote(v) + ": want letters of A, D, M, P, R");
  }
  return {};
}

Status readColor(reportArgs& a, std::string_view v) {
  using enum reportOptions::colorMode;
  if (v != "auto" && v != "always" && v != "never") {
    return fail("invalid --color " + quote(v) + ": want auto, always or never");
  }
  a.color = v == "auto" ? automatic : v == "always" ? always : never;
  return {};
}

Status readBeginBytes(reportArgs& a, std::string_view v) {
  a.beginBytes = std::string(v);
  a.beginBytesGiven = true;
  return {};
}

Status readEndDelta(reportArgs& a, std::string_view v) {
  a.endDelta = std::string(v);
  a.endDeltaGiven = true;
  return {};
}

// The switches take no value: "--help=x" is an unknown option.
constexpr optionRow<reportArgs> kReportOptions[] = {
    {"begin-bytes", customOption<reportArgs>{readBeginBytes}},
    {"binary", switchOption<reportArgs>{&reportArgs::binary, false}},
    {"by-dir", customOption<reportArgs>{readByDir}},
    {"color", customOption<reportArgs>{readColor}},
    {"diff", switchOption<reportArgs>{&reportArgs::diff, false}},
    {"end-delta", customOption<reportArgs>{readEndDelta}},
    {"filter", customOption<reportArgs>{readFilter}},
    {"format", customOption<reportArgs>{readFormat}},
    {"h", switchOption<reportArgs>{&reportArgs::help, false}},
    {"help", switchOption<reportArgs>{&reportArgs::help, false}},
    {"name-only", switchOption<reportArgs>{&reportArgs::nameOnly, false}},
    {"no-renames", switchOption<reportArgs>{&reportArgs::noRenames, false}},
    {"summary", customOption<reportArgs>{readSummary}},
    {"text", switchOption<reportArgs>{&reportArgs::text, false}},
    {"version", switchOption<reportArgs>{&reportArgs::version, false}},
    {"workdir", customOption<reportArgs>{readWorkdir}},
    {"z", switchOption<reportArgs>{&reportArgs::nul, false}},
};

Status parseInto(const std::vector<std::string>& args, reportArgs* opts) {
  std::vector<std::string> operands;
  bool options = true;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (!options || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    std::string_view name(a);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // "--color" alone is "--color=always", as git has it.
    if (name == "color" && !value) value = "always";
    const optionRow<reportArgs>* row = findOption<reportArgs>(kReportOptions, name);
    if (row == nullptr || (!row->takesValue() && value)) {
      return fail("unknown option " + quote(a));
    }
    if (const auto* sw = std::get_if<switchOption<reportArgs>>(&row->field)) {
      opts->*sw->member = true;
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return fail("option --" + std::string(name) + " needs a value");
      value = args[++i];
    }
    if (auto st = std::get<customOption<reportArgs>>(row->field).read(*opts, *value); !st) {
      return st;
    }
  }
  if (opts->help || opts->version) return {};
  if (opts->diff && opts->byDir) return fail("give either --diff or --by-dir, not both");
  if ((opts->text || opts->binary) && !opts->diff) return fail("--text and --binary go with --diff");
  if ((opts->nameOnly || opts->nul) && (opts->format != reportFormat::text || opts->byDir)) {
    return fail("--name-only and -z make lists of the text form, without --by-dir");
  }
  if (opts->diff && (opts->nameOnly || opts->nul)) {
    return fail("--name-only and -z list paths; --diff shows what changed inside them");
  }
  if (opts->byDir && opts->filter != 0) return fail("--filter lists changes, not --by-dir");
  if (opts->byDir && opts->format == reportFormat::html) {
    return fail("--by-dir makes a table in text or json; the html page holds its own");
  }
  if (opts->workdir) {
    if (!operands.empty()) return fail("give either --workdir or two manifests, not both");
    opts->beginManifest = joinPath(*opts->workdir, kBeginManifest);
    opts->endManifest = joinPath(*opts->workdir, kEndManifest);
  } else if (operands.size() != 2) {
    return fail("want two manifests, BEGIN_MANIFEST END_MANIFEST, or --workdir DIR");
  } else {
    opts->beginManifest = operands[0];
    opts->endManifest = operands[1];
  }
  // The archives of a run lie beside its manifest.
  if (!opts->beginBytesGiven) opts->beginBytes = besideFile(opts->beginManifest, kBeginBytes);
  if (!opts->endDeltaGiven) opts->endDelta = besideFile(opts->endManifest, kEndDelta);
  return {};
}

}  // namespace

Status parseReportOptions(const std::vector<std::string>& args, reportOptions* opts) {
  reportArgs a;
  static_cast<reportOptions&>(a) = std::move(*opts);
  Status st = parseInto(args, &a);
  *opts = std::move(static_cast<reportOptions&>(a));
  return st;
}

std::string reportUsage() {
  return "Usage: vexal-korvane-report [options] BEGIN_MANIFEST END_MANIFEST\n"
         "       vexal-korvane-report [options] --workdir DIR\n"
         "\n"
         "Lists the paths that changed between a begin and an end manifest, one\n"
         "line each. Exit status: 0 no change, 1 changes, 2 trouble.\n"
         "\n"
         "Options:\n"
         "  --workdir DIR  compare DIR/begin-manifest.jsonl.gz with DIR/end-manifest.jsonl.gz\n"
         "  --format FMT   text (the default), json (one object per line) or html (one\n"
         "                 page)\n"
         "  --by-dir N     a table of changes per directory, down to N levels below the root\n"
         "  --summary FILE check the manifests against the runs' summary lines saved in\n"
         "                 FILE (VKRN1 ...); may be given more than once\n"
         "  --name-only    print only the paths (the new path of a rename)\n"
         "  -z             end each record with NUL instead of a line feed, paths raw\n"
         "  --filter KINDS only the changes of these kinds: letters of A (added), D\n"
         "                 (deleted), M (modified), P (properties), R (renamed)\n"
         "  --no-renames   list renamed paths as a deletion and an addition\n"
         "  --diff         under each change, what changed inside the file (git's diff),\n"
         "                 from the begin byte archive and the end delta\n"
         "  --text         with --diff, show content that is not text with its bytes\n"
         "                 escaped (patch and git apply refuse such a file)\n"
         "  --binary       with --diff, binary content as git's binary patch\n"
         "  --color=WHEN   colour the diffs: auto (on a terminal, the default), always,\n"
         "                 never; --color alone is always\n"
         "  --begin-bytes PATH  the begin byte archive (default: beside the begin manifest)\n"
         "  --end-delta PATH    the end delta (default: beside the end manifest)\n"
         "  --version      print the version and exit\n"
         "  -h, --help     print this help and exit\n";
}

namespace {

// A manifest given to the report, opened once and read from its start for
// every pass.
class manifestInput {
 public:
  manifestInput(Env* env, std::string path, const char* label)
      : env_(env), path_(std::move(path)), label_(label) {}
  ~manifestInput() {
    if (fd_ >= 0) env_->closeFd(fd_);
  }
  manifestInput(const manifestInput&) = delete;
  manifestInput& operator=(const manifestInput&) = delete;

  Status open() {
    auto fd = env_->openRead(path_);
    if (!fd) return fail(fd.error().wrap(label_));
    fd_ = *fd;
    return {};
  }

  // A source at the start of the file. Every pass after the first seeks
  // back, which a pipe cannot: "seek PATH: illegal seek".
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Digest and size of the whole file, read from its start; the next
  // rewind reads from the start again.
  Result<summaryFile> digest() {
    if (int e = env_->rewind(fd_); e != 0) return fail(Error::sys("seek", path_, e).wrap(label_));
    auto f = digestToEnd(env_, fd_, path_);
    if (!f) return fail(f.error().wrap(label_));
    if (int e = env_->rewind(fd_); e != 0) return fail(Error::sys("seek", path_, e).wrap(label_));
    src_.reset();
    return f;
  }

  Result<Source*> rewind() {
    if (int e = src_ ? env_->rewind(fd_) : 0; e != 0) {
      return fail(Error::sys("seek", path_, e).wrap(label_));
    }
    src_.emplace(env_, fd_, path_);
    return &*src_;
  }

 private:
  Env* env_;
  std::string path_;
  const char* label_;
  int fd_ = -1;
  std::optional<FdSource> src_;
};

// Change lines: held back up to a limit (spool), or written out as they
// come (stream); the kinds outside the filter (a set of kindBit, all when
// 0) are left out.
class lineSink : public changeSink {
 public:
  // Spool.
  lineSink(lineForm f, unsigned filter, size_t limit) : form_(f), filter_(filter), limit_(limit) {}
  // Stream to fd.
  lineSink(lineForm f, unsigned filter, int fd, std::string name)
      : form_(f), filter_(filter), fd_(fd), name_(std::move(name)) {}

  Status take(const change& c) override {
    if (overflowed_) return {};
    if (!kindShown(filter_, c.kind)) return {};
    appendListRecord(buf_, form_, c);
    if (fd_ < 0) {
      if (buf_.size() > limit_) {
        overflowed_ = true;
        buf_.clear();
        buf_.shrink_to_fit();
      }
      return {};
    }
    if (buf_.size() >= kFlushBytes) return flush();
    return {};
  }

  Status flush() {
    if (fd_ < 0 || buf_.empty()) return {};
    auto st = writeAllFd(fd_, buf_.data(), buf_.size(), name_);
    buf_.clear();
    return st;
  }

  void clear() {
    buf_.clear();
    overflowed_ = false;
  }
  bool overflowed() const { return overflowed_; }
  const std::string& held() const { return buf_; }

 private:
  static constexpr size_t kFlushBytes = 64 * 1024;
  lineForm form_;
  unsigned filter_ = 0;
  size_t limit_ = 0;
  int fd_ = -1;
  std::string name_;
  std::string buf_;
  bool overflowed_ = false;
};

// The passes over a pair of manifests: merged while they are in walk order,
// else through a table of the begin manifest.
class comparison {
 public:
  comparison(manifestInput* begin, manifestInput* end) : begin_(begin), end_(end) {}

  // One pass into sink. The first pass that finds the manifests out of order
  // switches to the table for this and every later pass; what the sink took
  // before the switch is dropped by `restart`. A later pass (restart null)
  // that finds them out of order fails: they changed under the report.
  Result<changeCounts> pass(changeSink* sink, const std::function<void()>& restart) {
    if (!table_) {
      auto b = begin_->rewind();
      if (!b) return fail(b.error());
      auto e = end_->rewind();
      if (!e) return fail(e.error());
      auto r = mergePass(*b, *e, sink);
      if (!r) return fail(r.error());
      if (r->ordered) return r->counts;
      if (!restart) return fail(kChanged);
      restart();
      auto b2 = begin_->rewind();
      if (!b2) return fail(b2.error());
      auto t = beginTable::load(*b2);
      if (!t) return fail(t.error());
      table_.emplace(std::move(*t));
    }
    auto e = end_->rewind();
    if (!e) return fail(e.error());
    return table_->pass(*e, sink);
  }

 private:
  manifestInput* begin_;
  manifestInput* end_;
  std::optional<beginTable> table_;
};

// Hands everything on, and keeps the first record of each manifest.
class rootWatch : public changeSink {
 public:
  explicit rootWatch(changeSink* inner) : inner_(inner) {}
  void beginRoot(std::string_view raw) override {
    begin_.assign(raw);
    haveBegin_ = true;
    inner_->beginRoot(raw);
  }
  void root(std::string_view raw) override {
    end_.assign(raw);
    haveEnd_ = true;
    inner_->root(raw);
  }
  Status take(const change& c) override { return inner_->take(c); }

  // The note when the two manifests begin at different roots.
  void note(std::vector<std::string>* notes) const {
    if (notes == nullptr || !haveBegin_ || !haveEnd_ || begin_ == end_) return;
    notes->push_back("the manifests were taken at different roots: begin " +
                     quote(begin_, invisibleChar) + ", end " + quote(end_, invisibleChar) +
                     "; a path under one is never the same path under the other");
  }

 private:
  changeSink* inner_;
  std::string begin_, end_;
  bool haveBegin_ = false, haveEnd_ = false;
};

constexpr size_t kMaxSummaryFile = size_t{64} << 20;

Result<std::vector<runSummary>> loadSummaries(Env* env, const std::vector<std::string>& files) {
  std::vector<runSummary> all;
  for (size_t source = 0; source < files.size(); source++) {
    const std::string& path = files[source];
    auto fd = env->openRead(path);
    if (!fd) return fail(fd.error().wrap("summary"));
    std::string text;
    char buf[64 * 1024];
    Status st;
    for (;;) {
      auto n = env->read(*fd, buf, sizeof buf, path);
      if (!n) {
        st = fail(n.error().wrap("summary"));
        break;
      }
      if (*n == 0) break;
      if (text.size() + *n > kMaxSummaryFile) {
        st = fail("summary " + path + " is larger than 64 MiB");
        break;
      }
      text.append(buf, *n);
    }
    env->closeFd(*fd);
    if (!st) return fail(st.error());
    auto got = parseSummaryText(text, "summary " + path);
    if (!got) return fail(got.error());
    for (runSummary& r : *got) {
      r.source = source;
      all.push_back(std::move(r));
    }
  }
  return all;
}

std::string describe(const summaryFile& f) {
  return std::to_string(f.size) + " bytes with SHA-256 " + f.sha256;
}

// The summary of the run that wrote m, found by the digest and size of m
// among the summaries of `phase` that name `name`; null when none of them
// names the file at all. A summary that names it otherwise refuses it.
Result<const runSummary*> summaryOf(manifestInput& m, const char* what,
                                    const std::vector<runSummary>& all, std::string_view phase,
                                    const std::string& name) {
  std::vector<const runSummary*> candidates;
  for (const runSummary& r : all) {
    if (r.phase == phase && r.files.contains(name)) candidates.push_back(&r);
  }
  if (candidates.empty()) return nullptr;
  auto got = m.digest();
  if (!got) return fail(got.error());
  for (const runSummary* r : candidates) {
    const summaryFile& f = r->files.at(name);
    if (f.sha256 == got->sha256 && f.size == got->size) return r;
  }
  std::string msg = std::string(what) + " " + m.path() + " does not match the summary of its run";
  if (candidates.size() == 1) {
    return fail(msg + " (" + candidates[0]->origin + "): it is " + describe(*got) +
                ", the summary names " + describe(candidates[0]->files.at(name)));
  }
  return fail(msg + ": it is " + describe(*got) + ", which none of the " +
              std::to_string(candidates.size()) + " " + std::string(phase) +
              " summaries given names");
}

// An end run counts the begin manifest's distinct paths and the paths
// added and deleted against it; a pair whose counts differ was not its
// run's pair.
Status checkEndRun(const runSummary& end, const changeCounts& c, const manifestInput& endIn,
                   const manifestInput& beginIn) {
  auto stat = [&end](const char* key) -> int64_t {
    auto it = end.stats.find(key);
    return it == end.stats.end() ? -1 : it->second;
  };
  auto same = [](int64_t want, uint64_t got) {
    return want >= 0 && static_cast<uint64_t>(want) == got;
  };
  const int64_t be = stat("begin_entries"), ad = stat("added"), de = stat("deleted");
  if (same(be, c.beginPaths) && same(ad, c.added) && same(de, c.deleted)) return {};
  return fail("end manifest " + endIn.path() + " was made against another begin manifest than " +
              beginIn.path() + ": its summary (" + end.origin + ") counts begin_entries " +
              std::to_string(be) + ", added " + std::to_string(ad) + ", deleted " +
              std::to_string(de) + "; this pair gives " + std::to_string(c.beginPaths) + ", " +
              std::to_string(c.added) + ", " + std::to_string(c.deleted));
}

// A manifest of no bytes is what a run leaves that failed before it wrote
// its first block.
Status checkNotEmpty(const manifestInput& m, const char* what, struct stat* st) {
  if (::fstat(m.fd(), st) != 0) return fail(Error::sys("stat", m.path(), errno));
  if (S_ISREG(st->st_mode) && st->st_size == 0) {
    return fail(std::string(what) + " " + m.path() +
                " is empty: the run that writes it did not finish");
  }
  return {};
}

bool olderThan(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// Passes on the changes of the kinds in `filter` (a set of kindBit; all
// when 0).
class kindFilter : public changeSink {
 public:
  kindFilter(unsigned filter, changeSink* next) : filter_(filter), next_(next) {}
  void root(std::string_view raw) override { next_->root(raw); }
  void beginRoot(std::string_view raw) override { next_->beginRoot(raw); }
  Status take(const change& c) override {
    if (!kindShown(filter_, c.kind)) return {};
    return next_->take(c);
  }

 private:
  unsigned filter_;
  changeSink* next_;
};

// The page, each row with its change's content diff folded under it. The
// diffs are asked for in walk order, as the archives are read.
class pageWithDiffs : public changeSink {
 public:
  pageWithDiffs(htmlPage* page, unsigned filter) : page_(page), filter_(filter) {}
  void root(std::string_view raw) override { page_->root(raw); }
  Status take(const change& c) override {
    if (auto st = page_->take(c); !st) return st;
    if (diffs == nullptr || !kindShown(filter_, c.kind)) return {};
    text_.clear();
    diffs->appendDiff(text_, c);
    page_->attachDiff(text_);
    return {};
  }
  diffStage* diffs = nullptr;

 private:
  htmlPage* page_;
  unsigned filter_;
  std::string text_;
};

Result<std::unique_ptr<diffStage>> openDiffs(const reportOptions& opts,
                                             const reportSetting& setting,
                                             const runSummary* beginRun, const runSummary* endRun,
                                             const struct stat& beginSt, const struct stat& endSt) {
  diffSetting d;
  d.beginBytes = opts.beginBytes;
  d.endDelta = opts.endDelta;
  d.beginGiven = opts.beginBytesGiven;
  d.endGiven = opts.endDeltaGiven;
  d.beginRun = beginRun;
  d.endRun = endRun;
  d.beginManifestMtime = beginSt.st_mtim;
  d.endManifestMtime = endSt.st_mtim;
  d.text = opts.text;
  d.binaryPatch = opts.binary;
  using enum reportOptions::colorMode;
  const bool color = opts.color == always || (opts.color == automatic && setting.terminal);
  return diffStage::open(setting.env, d, opts.format, color, setting.outFd, setting.outName);
}

}  // namespace

Result<int> runReport(const reportOptions& opts, const reportSetting& setting) {
  manifestInput begin(setting.env, opts.beginManifest, "load begin manifest");
  manifestInput end(setting.env, opts.endManifest, "load end manifest");
  if (auto st = begin.open(); !st) return fail(st.error());
  if (auto st = end.open(); !st) return fail(st.error());
  struct stat beginSt, endSt;
  if (auto st = checkNotEmpty(begin, "begin manifest", &beginSt); !st) return fail(st.error());
  if (auto st = checkNotEmpty(end, "end manifest", &endSt); !st) return fail(st.error());

  // Which run each manifest belongs to, when the runs' summary lines are
  // given; else only what the times suggest.
  const runSummary* beginRun = nullptr;
  const runSummary* endRun = nullptr;
  std::vector<runSummary> summaries;
  if (!opts.summaries.empty()) {
    auto all = loadSummaries(setting.env, opts.summaries);
    if (!all) return fail(all.error());
    summaries = std::move(*all);
    auto b = summaryOf(begin, "begin manifest", summaries, "begin", kBeginManifest);
    if (!b) return fail(b.error());
    auto e = summaryOf(end, "end manifest", summaries, "end", kEndManifest);
    if (!e) return fail(e.error());
    beginRun = *b;
    endRun = *e;
    // Lines saved in one file are in the order the runs ended.
    if (beginRun && endRun && beginRun->source == endRun->source && endRun->line < beginRun->line) {
      return fail("end manifest " + end.path() + " comes from a run before the one that wrote " +
                  begin.path() + ": its summary (" + endRun->origin +
                  ") comes before the begin summary (line " + std::to_string(beginRun->line) + ")");
    }
  }
  if ((!beginRun || !endRun) && setting.notes && S_ISREG(beginSt.st_mode) &&
      S_ISREG(endSt.st_mode) && olderThan(endSt, beginSt)) {
    setting.notes->push_back("end manifest " + end.path() +
                             " was last modified before begin manifest " + begin.path() +
                             ": it may be left from an earlier run (the runs' summary lines, "
                             "given with --summary, tell)");
  }
  // Checks that need the first pass's counts, before anything is written.
  auto afterFirstPass = [&](const changeCounts& c, const rootWatch& roots) -> Status {
    if (endRun) {
      if (auto st = checkEndRun(*endRun, c, end, begin); !st) return st;
    }
    roots.note(setting.notes);
    return {};
  };
  comparison cmp(&begin, &end);
  auto write = [&setting](std::string_view s) {
    return writeAllFd(setting.outFd, s.data(), s.size(), setting.outName);
  };

  if (opts.byDir) {
    auto key = randomSipKey();
    if (!key) return fail(key.error());
    dirTally tally(opts.depth, *key);
    rootWatch watch(&tally);
    auto counts = cmp.pass(&watch, [&tally] { tally.clear(); });
    if (!counts) return fail(counts.error());
    if (auto st = afterFirstPass(*counts, watch); !st) return fail(st.error());
    if (auto st = write(tally.table(opts.format)); !st) return fail(st.error());
    return counts->total() == 0 ? 0 : 1;
  }

  std::unique_ptr<diffStage> diffs;
  // The diffs read the archives beside the manifests in walk order; the
  // begin side of each renamed file is read first, since its old path
  // passes elsewhere than its line.
  auto startDiffs = [&](const renameFinder* found) -> Status {
    auto d = openDiffs(opts, setting, beginRun, endRun, beginSt, endSt);
    if (!d) return fail(d.error());
    diffs = std::move(*d);
    if (found != nullptr) return diffs->keepRenamed(found->renamedFiles());
    return {};
  };

  if (opts.format == reportFormat::html) {
    // The page is written whole at the end; renames found after the first
    // pass, or the content diffs, make the second.
    htmlPage html(opts.filter);
    renameFinder renames(&html);
    rootWatch watch(opts.noRenames ? static_cast<changeSink*>(&html) : &renames);
    auto counts = cmp.pass(&watch, [&html, &renames] {
      html.clear();
      renames.clear();
    });
    if (!counts) return fail(counts.error());
    if (auto st = afterFirstPass(*counts, watch); !st) return fail(st.error());
    const bool withRenames = !opts.noRenames && renames.settle() != 0;
    pageWithDiffs folded(&html, opts.filter);
    changeSink* page = &html;
    if (opts.diff) {
      if (auto st = startDiffs(withRenames ? &renames : nullptr); !st) return fail(st.error());
      folded.diffs = diffs.get();
      page = &folded;
    }
    std::unique_ptr<changeSink> applied;
    changeSink* second = opts.diff ? page : nullptr;
    if (withRenames) {
      applied = renames.apply(page);
      second = applied.get();
    }
    if (second != nullptr) {
      html.clear();
      auto again = cmp.pass(second, nullptr);
      if (!again) return fail(again.error());
      if (!(*again == *counts)) return fail(kChanged);
    }
    std::string all = "vexal-korvane-report --format json ";
    appendShownPath(all, opts.beginManifest);
    all.push_back(' ');
    appendShownPath(all, opts.endManifest);
    if (auto st = write(html.page(*counts, all)); !st) return fail(st.error());
    return counts->total() == 0 ? 0 : 1;
  }

  const lineForm form{opts.format, opts.nameOnly, opts.nul};
  // With --diff nothing is held: the lines and their diffs come from a
  // second pass, with the archives read beside the manifests.
  lineSink spool(form, opts.filter, opts.diff ? 0 : setting.spoolBytes);
  // Renames need the whole first pass: they are found after it, and the
  // lines then come from a second pass.
  renameFinder renames(&spool);
  changeSink* first = opts.noRenames ? static_cast<changeSink*>(&spool) : &renames;
  rootWatch watch(first);
  auto counts = cmp.pass(&watch, [&spool, &renames] {
    spool.clear();
    renames.clear();
  });
  if (!counts) return fail(counts.error());
  if (auto st = afterFirstPass(*counts, watch); !st) return fail(st.error());
  const size_t renamed = opts.noRenames ? 0 : renames.settle();
  if (opts.diff) {
    if (auto st = startDiffs(renamed != 0 ? &renames : nullptr); !st) return fail(st.error());
  }
  if (setting.terminal && opts.format == reportFormat::text && !opts.nameOnly && !opts.nul) {
    if (auto st = write(countsHeader(*counts)); !st) return fail(st.error());
  }
  if (!spool.overflowed() && renamed == 0) {
    if (auto st = write(spool.held()); !st) return fail(st.error());
  } else {
    // Too many lines to hold, renames to put in place, or diffs to show:
    // read both manifests again and write the lines as they come.
    spool.clear();
    lineSink out(form, opts.filter, setting.outFd, setting.outName);
    kindFilter shown(opts.filter, diffs.get());
    changeSink* lines = diffs ? static_cast<changeSink*>(&shown) : &out;
    std::unique_ptr<changeSink> applied;
    changeSink* second = lines;
    if (renamed != 0) {
      applied = renames.apply(lines);
      second = applied.get();
    }
    auto again = cmp.pass(second, nullptr);
    if (!again) return fail(again.error());
    if (auto st = diffs ? diffs->flush() : out.flush(); !st) return fail(st.error());
    if (!(*again == *counts)) return fail(kChanged);
  }
  return counts->total() == 0 ? 0 : 1;
}

}  // namespace vk
