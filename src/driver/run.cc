#include "driver/run.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "base/output_names.h"
#include "base/text.h"
#include "delta/begin_index.h"
#include "driver/handler.h"
#include "driver/options.h"
#include "driver/summary.h"
#include "output/archive_writer.h"
#include "output/manifest_writer.h"
#include "output/owner_names.h"
#include "scan/walk.h"

namespace vk {

namespace {

std::string joinOutput(const std::string& workdir, const char* name) {
  return cleanPath(workdir + "/" + name);
}

// The end phase empties its outputs before it reads the begin manifest, so
// a begin manifest that is one of them (the previous end manifest given as
// the baseline, or a link to it) would be destroyed unread. Nothing is
// created here; a begin manifest that cannot be examined is left to the
// load to report.
Status checkBaselineIsNoOutput(Env* env, const std::string& beginManifest,
                                const std::string& workdir) {
  struct stat bm;
  if (env->statPath(beginManifest.c_str(), &bm) != 0) return {};
  for (const char* name : {kEndManifest, kEndDelta}) {
    struct stat st;
    if (env->statPath(joinOutput(workdir, name).c_str(), &st) == 0 && st.st_dev == bm.st_dev &&
        st.st_ino == bm.st_ino) {
      return fail("begin manifest " + beginManifest + " is an output of this run (" + name + ")");
    }
  }
  return {};
}

// An output directory of another user (root aside) is theirs to change:
// they could swap or read the files written into it.
Status checkOutputDirOwner(Env* env, const std::string& workdir) {
  struct stat st;
  if (int e = env->statPath(workdir.c_str(), &st); e != 0) return failSys("open", workdir, e);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fail("open " + workdir + ": directory belongs to another user");
  }
  return {};
}

// Every output name of the phase is looked at before any is created or
// emptied, so that a refused name leaves the others as they were. The
// creation checks again what it opens.
Status checkOutputOwners(Env* env, const std::string& workdir,
                         std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (name == nullptr) continue;
    std::string p = joinOutput(workdir, name);
    struct stat st;
    if (env->lstatPath(p.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      return fail("open " + p + ": file belongs to another user");
    }
  }
  return {};
}

Status runPhase(const std::vector<std::string>& args, Env* env, int outFd, int errFd);

}  // namespace

void prepareProcess() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor, which is this one.
      int got = ::open("/dev/null", O_RDWR);
      if (got >= 0 && got != fd) ::close(got);
    }
  }
  signal(SIGPIPE, SIG_DFL);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

Status mkdirAll(const std::string& dir, Env* env) {
  struct stat st;
  if (env->statPath(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failSys("mkdir", dir, ENOTDIR);
  }
  // Create the parent first.
  size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && dir[j - 1] != '/') j--;
  if (j > 1) {
    if (auto r = mkdirAll(dir.substr(0, j - 1), env); !r) return r;
  }
  if (int e = env->makeDir(dir.c_str(), 0700); e != 0) {
    if (env->lstatPath(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return failSys("mkdir", dir, e);
  }
  return {};
}

// An allocation that fails anywhere below (std::bad_alloc, or a size the
// library refuses with std::length_error) ends the run with an error value
// like any other failure. "out of memory" fits the string's own storage, so
// building this error allocates nothing.
Status run(const std::vector<std::string>& args, Env* env, int outFd, int errFd) {
  try {
    return runPhase(args, env, outFd, errFd);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail("out of memory");
}

namespace {

// What one run holds from set-up to the summary line. The owner names
// outlive the archive writers that point at them.
struct phaseRun {
  bool isEnd = false;
  options opts;
  scanSettings settings;
  scanResults scan;
  trailer t;
  const char* manifestName = nullptr;
  std::unique_ptr<manifestWriter> manifest;
  ownerNames names;
  std::optional<beginIndex> index;       // end phase
  std::unique_ptr<archiveWriter> delta;  // end phase
  std::unique_ptr<archiveWriter> bytes;  // begin phase with --bytes
  entryHandlerState handler;
};

// The phase word and the options, checked; the output directory exists.
Status parseCommandLine(const std::vector<std::string>& args, Env* env, int errFd, phaseRun& r) {
  if (args.size() < 2) {
    std::string prog = args.empty() ? "vexal-korvane" : args[0];
    return fail("usage: " + prog + " begin|end --workdir DIR [flags]");
  }
  const std::string& phase = args[1];
  if (phase != "begin" && phase != "end") {
    return fail("unknown phase " + quote(phase) + " (want begin|end)");
  }
  r.isEnd = phase == "end";
  r.t.Phase = phase;

  options& opts = r.opts;
  {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    std::string errOut;
    auto p = parseOptions(phase, rest, &opts, &errOut);
    if (!errOut.empty()) (void)writeAllFd(errFd, errOut.data(), errOut.size(), "/dev/stderr");
    if (!p) return p;
  }
  if (opts.workdir.empty()) return fail("--workdir is required");
  if (r.isEnd && opts.beginManifest.empty()) return fail("end phase requires --begin-manifest");
  if (r.isEnd && opts.bytes) return fail("--bytes is a begin-phase flag");
  // The values of extended attributes are read through /proc/self/fd (and
  // so are the lists, on kernels without listxattrat); without it strict
  // records would say "unreadable".
  if (opts.strict && ::access("/proc/self/fd", X_OK) != 0) {
    return fail(Error::sys("access", "/proc/self/fd", errno).wrap("--strict needs /proc"));
  }

  if (auto m = mkdirAll(opts.workdir, env); !m) return m;
  if (auto c = checkOutputDirOwner(env, opts.workdir); !c) return c;
  if (r.isEnd) {
    if (auto c = checkOutputOwners(env, opts.workdir, {kEndManifest, kEndDelta}); !c) return c;
    return checkBaselineIsNoOutput(env, opts.beginManifest, opts.workdir);
  }
  return checkOutputOwners(env, opts.workdir,
                           {kBeginManifest, opts.bytes ? kBeginBytes : nullptr});
}

// The scan's settings from the options; starts the deadline clock. Under
// --strict, asks once whether the run can list trusted.* attributes: the
// kernel lists them only to a process with CAP_SYS_ADMIN. Error: "capget:
// reason".
Status configureScan(phaseRun& r, Env* env) {
  const options& opts = r.opts;
  scanSettings& settings = r.settings;
  settings.root = cleanPath(opts.root);
  settings.excludes = buildExcludes(opts.workdir, opts.exclude);
  settings.hash = opts.hash;
  settings.strict = opts.strict;
  settings.maxFiles = opts.maxFiles;
  settings.sameDevice = true;
  settings.env = env;
  r.names = ownerNames(env);
  settings.deadline = Deadline::in(opts.maxSeconds);
  if (opts.strict) {
    bool admin = false;
    if (int e = env->effectiveCapability(CAP_SYS_ADMIN, &admin); e != 0) {
      return fail(Error::sys("capget", "CAP_SYS_ADMIN", e));
    }
    if (!admin) settings.xattrGaps = kTrustedNamespace;
  }
  if (opts.strict && !r.isEnd) {
    // The racy files' reference: the scan starts after this moment.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    settings.racySince = std::max<int64_t>(
        1, static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + static_cast<int64_t>(now.tv_nsec));
  }
  if (struct stat ws; env->statPath(opts.workdir.c_str(), &ws) == 0) {
    settings.outputDirKnown = true;
    settings.outputDirDev = ws.st_dev;
    settings.outputDirIno = ws.st_ino;
  }
  return {};
}

// Creates an archive under its budget and shows the budget under statKey.
Result<std::unique_ptr<archiveWriter>> openArchive(phaseRun& r, Env* env, const char* name,
                                                   int64_t cap, const char* statKey) {
  int64_t budget = freeSpaceBudget(r.opts.workdir, cap, env);
  auto w = newArchiveWriter(joinOutput(r.opts.workdir, name), budget, &r.names, env,
                            r.settings.deadline);
  if (w) r.t.Stats[statKey] = budget;
  return w;
}

// The phase's manifest, then in the end phase the begin index and the
// delta archive, or in the begin phase with --bytes the byte archive.
Status openOutputs(phaseRun& r, Env* env) {
  const options& opts = r.opts;
  r.manifestName = r.isEnd ? kEndManifest : kBeginManifest;
  auto mw = newManifestWriter(joinOutput(opts.workdir, r.manifestName), env);
  if (!mw) return std::unexpected(mw.error());
  r.manifest = std::move(*mw);

  if (r.isEnd) {
    const auto cover =
        static_cast<xattrCover>(kXattrCoverAll & ~xattrGapCover(r.settings.xattrGaps));
    auto ix = loadBeginIndex(opts.beginManifest, r.settings.deadline, env, cover);
    if (!ix) return std::unexpected(ix.error().wrap("load begin manifest"));
    r.index.emplace(std::move(*ix));
    if (opts.strict) {
      beginIndex* index = &*r.index;
      r.settings.wantsContent = [index](const manifestEntry& e) { return index->wantsContent(e); };
    }
    // Two spellings of one tree share no path: said first in the error list.
    if (const std::string* beginRoot = r.index->firstPath();
        beginRoot && *beginRoot != r.settings.root) {
      r.scan.errors.record("root", quote(r.settings.root),
                           "the begin manifest's root is " + quote(*beginRoot));
    }
    auto dw = openArchive(r, env, kEndDelta, opts.maxDeltaBytes, "delta_budget_bytes");
    if (!dw) return std::unexpected(dw.error());
    r.delta = std::move(*dw);
  } else if (opts.bytes) {
    auto bw = openArchive(r, env, kBeginBytes, opts.maxBeginBytes, "begin_bytes_budget_bytes");
    if (!bw) return std::unexpected(bw.error());
    r.bytes = std::move(*bw);
  }
  // Arguments after the options are not read; the summary names them, after
  // the root line.
  if (!opts.leftOver.empty()) {
    r.scan.errors.record("arguments not read", quotedArguments(opts.leftOver));
  }
  return {};
}

Status setUp(const std::vector<std::string>& args, Env* env, int errFd, phaseRun& r) {
  if (auto p = parseCommandLine(args, env, errFd, r); !p) return p;
  if (auto c = configureScan(r, env); !c) return c;
  r.t.HashMode = r.opts.hash ? "sha256" : "fast";
  return openOutputs(r, env);
}

// Walks the tree with the per-entry handler. A guard's stop is no failure.
Status walkPhase(phaseRun& r) {
  entryHandlerState& hs = r.handler;
  hs.manifest = r.manifest.get();
  hs.beginBytes = r.bytes.get();
  hs.delta = r.delta.get();
  hs.index = r.index ? &*r.index : nullptr;
  hs.scan = &r.scan;
  hs.deadline = r.settings.deadline;
  hs.spaceLimit = freeSpaceBudget(r.opts.workdir, INT64_MAX, r.settings.env);
  auto walked = walkTree(r.settings, r.scan, [&hs](const fileInfo& info, const manifestEntry& e) {
    return handleEntry(hs, info, e);
  });
  if (!walked && !r.scan.stopped) return walked;
  return {};
}

// The run's last step: closes the output writers in fixed order (manifest,
// delta archive, byte archive; each close ends in compressedOutput::finish),
// fills the trailer and prints it as the summary line (emitTrailer).
Status finish(phaseRun& r, int outFd) {
  trailer& t = r.t;
  scanResults& scan = r.scan;
  auto mf = r.manifest->close();
  if (!mf) return std::unexpected(mf.error());
  t.Files[r.manifestName] = *mf;
  t.Truncated = scan.stopped;
  if (r.delta) {
    auto df = r.delta->close();
    if (!df) return std::unexpected(df.error());
    t.Files[kEndDelta] = *df;
    if (r.delta->truncated()) t.Truncated = true;
    t.Dropped = r.delta->dropped();
    t.DroppedCount = r.delta->droppedN();
    t.Stats["added"] = r.handler.added;
    t.Stats["modified"] = r.handler.modified;
    t.Stats["deleted"] = r.index->deletedCount();
    t.Stats["begin_entries"] = r.index->size();
  }
  if (r.bytes) {
    auto bf = r.bytes->close();
    if (!bf) return std::unexpected(bf.error());
    t.Files[kBeginBytes] = *bf;
    if (r.bytes->truncated()) t.Truncated = true;
    t.Dropped = r.bytes->dropped();
    t.DroppedCount = r.bytes->droppedN();
  }
  t.Stats["entries"] = scan.entryCount;
  t.Stats["files_scanned"] = scan.filesScanned;
  t.SkippedMounts = std::move(scan.skippedMounts);
  std::sort(t.SkippedMounts.begin(), t.SkippedMounts.end());
  t.Errors = scan.errors.take();
  if (r.handler.spaceHit) {
    t.Errors.push_back("scan stopped after " + std::to_string(scan.entryCount) +
                       " entries before the outputs passed half the free space of the output "
                       "directory's file system (" +
                       std::to_string(r.handler.spaceLimit) + " bytes); manifest is partial");
  }
  if (scan.deadlineHit) {
    t.Errors.push_back("scan hit --max-seconds deadline after " + std::to_string(scan.entryCount) +
                       " entries; manifest is partial");
  }
  return emitTrailer(t, outFd);
}

Status runPhase(const std::vector<std::string>& args, Env* env, int outFd, int errFd) {
  phaseRun r;
  if (auto s = setUp(args, env, errFd, r); !s) return s;
  if (auto s = walkPhase(r); !s) return s;
  return finish(r, outFd);
}

}  // namespace
}  // namespace vk
