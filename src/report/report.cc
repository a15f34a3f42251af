#include "report/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "delta/output_names.h"
#include "report/compare.h"

namespace vk {

namespace {

constexpr const char* kChanged = "the manifests changed while they were read";

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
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

}  // namespace

Status parseReportOptions(const std::vector<std::string>& args, reportOptions* opts) {
  std::vector<std::string> operands;
  std::string workdir;
  bool haveWorkdir = false;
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
    if ((name == "h" || name == "help" || name == "version") && !value) {
      (name == "version" ? opts->version : opts->help) = true;
      continue;
    }
    if (name != "format" && name != "by-dir" && name != "workdir") {
      return fail("unknown option " + quote(a));
    }
    if (!value) {
      if (i + 1 == args.size()) return fail("option --" + std::string(name) + " needs a value");
      value = args[++i];
    }
    if (name == "format") {
      if (*value == "text") {
        opts->format = reportFormat::text;
      } else if (*value == "json") {
        opts->format = reportFormat::json;
      } else {
        return fail("invalid --format " + quote(*value) + ": want text or json");
      }
    } else if (name == "by-dir") {
      if (!parseDepth(*value, &opts->depth)) {
        return fail("invalid --by-dir " + quote(*value) + ": want a depth from 0 to 999999999");
      }
      opts->byDir = true;
    } else {
      workdir = *value;
      haveWorkdir = true;
    }
  }
  if (opts->help || opts->version) return {};
  if (haveWorkdir) {
    if (!operands.empty()) return fail("give either --workdir or two manifests, not both");
    opts->beginManifest = joinPath(workdir, kBeginManifest);
    opts->endManifest = joinPath(workdir, kEndManifest);
    return {};
  }
  if (operands.size() != 2) {
    return fail("want two manifests, BEGIN_MANIFEST END_MANIFEST, or --workdir DIR");
  }
  opts->beginManifest = operands[0];
  opts->endManifest = operands[1];
  return {};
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
         "  --format FMT   text (the default) or json (one object per line)\n"
         "  --by-dir N     a table of changes per directory, down to N levels below the root\n"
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
  Result<Source*> rewind() {
    if (src_ && ::lseek(fd_, 0, SEEK_SET) != 0) {
      return fail(Error::sys("seek", path_, errno).wrap(label_));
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
// come (stream).
class lineSink : public changeSink {
 public:
  // Spool.
  lineSink(reportFormat f, size_t limit) : format_(f), limit_(limit) {}
  // Stream to fd.
  lineSink(reportFormat f, int fd, std::string name)
      : format_(f), fd_(fd), name_(std::move(name)) {}

  Status take(const change& c) override {
    if (overflowed_) return {};
    appendChangeLine(buf_, format_, c);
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
  reportFormat format_;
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

}  // namespace

Result<int> runReport(const reportOptions& opts, const reportSetting& setting) {
  manifestInput begin(setting.env, opts.beginManifest, "load begin manifest");
  manifestInput end(setting.env, opts.endManifest, "load end manifest");
  if (auto st = begin.open(); !st) return fail(st.error());
  if (auto st = end.open(); !st) return fail(st.error());
  comparison cmp(&begin, &end);
  auto write = [&setting](std::string_view s) {
    return writeAllFd(setting.outFd, s.data(), s.size(), setting.outName);
  };

  if (opts.byDir) {
    dirTally tally(opts.depth);
    auto counts = cmp.pass(&tally, [&tally] { tally.clear(); });
    if (!counts) return fail(counts.error());
    if (auto st = write(tally.table(opts.format)); !st) return fail(st.error());
    return counts->total() == 0 ? 0 : 1;
  }

  lineSink spool(opts.format, setting.spoolBytes);
  auto counts = cmp.pass(&spool, [&spool] { spool.clear(); });
  if (!counts) return fail(counts.error());
  if (setting.terminal && opts.format == reportFormat::text) {
    if (auto st = write(countsHeader(*counts)); !st) return fail(st.error());
  }
  if (!spool.overflowed()) {
    if (auto st = write(spool.held()); !st) return fail(st.error());
  } else {
    // Too many lines to hold: read both manifests again and write the lines
    // as they come.
    lineSink out(opts.format, setting.outFd, setting.outName);
    auto again = cmp.pass(&out, nullptr);
    if (!again) return fail(again.error());
    if (auto st = out.flush(); !st) return fail(st.error());
    if (!(*again == *counts)) return fail(kChanged);
  }
  return counts->total() == 0 ? 0 : 1;
}

}  // namespace vk
