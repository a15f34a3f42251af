#include "driver/run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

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

constexpr const char* kBeginManifest = "begin-manifest.jsonl.gz";
constexpr const char* kEndManifest = "end-manifest.jsonl.gz";
constexpr const char* kBeginBytes = "begin-bytes.tar.gz";
constexpr const char* kEndDelta = "end-delta.tar.gz";

std::string joinOutput(const std::string& workdir, const char* name) {
  return cleanPath(workdir + "/" + name);
}

// The end phase empties its outputs before it reads the begin manifest, so
// a begin manifest that is one of them (the previous end manifest given as
// the baseline, or a link to it) would be destroyed unread. Nothing is
// created here; a begin manifest that cannot be examined is left to the
// load to report.
Status checkBaselineIsNoOutput(const std::string& beginManifest, const std::string& workdir) {
  struct stat bm;
  if (::stat(beginManifest.c_str(), &bm) != 0) return {};
  for (const char* name : {kEndManifest, kEndDelta}) {
    struct stat st;
    if (::stat(joinOutput(workdir, name).c_str(), &st) == 0 && st.st_dev == bm.st_dev &&
        st.st_ino == bm.st_ino) {
      return fail("begin manifest " + beginManifest + " is an output of this run (" + name +
                  ")");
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

Status mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failSys("mkdir", dir, ENOTDIR);
  }
  // Create the parent first.
  size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && dir[j - 1] != '/') j--;
  if (j > 1) {
    if (auto r = mkdirAll(dir.substr(0, j - 1)); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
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

Status runPhase(const std::vector<std::string>& args, Env* env, int outFd, int errFd) {
  if (args.size() < 2) {
    std::string prog = args.empty() ? "vexal-korvane" : args[0];
    return fail("usage: " + prog + " begin|end --workdir DIR [flags]");
  }
  const std::string& phase = args[1];
  if (phase != "begin" && phase != "end") {
    return fail("unknown phase " + quote(phase) + " (want begin|end)");
  }
  const bool isEnd = phase == "end";

  options opts;
  {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    std::string errOut;
    auto r = parseOptions(phase, rest, &opts, &errOut);
    if (!errOut.empty()) (void)writeAllFd(errFd, errOut.data(), errOut.size(), "/dev/stderr");
    if (!r) return r;
  }
  if (opts.workdir.empty()) return fail("--workdir is required");
  if (isEnd && opts.beginManifest.empty()) return fail("end phase requires --begin-manifest");
  if (isEnd && opts.bytes) return fail("--bytes is a begin-phase flag");

  if (auto r = mkdirAll(opts.workdir); !r) return r;
  if (isEnd) {
    if (auto r = checkBaselineIsNoOutput(opts.beginManifest, opts.workdir); !r) return r;
  }

  scanSettings settings;
  settings.root = cleanPath(opts.root);
  settings.excludes = buildExcludes(opts.workdir, opts.exclude);
  settings.hash = opts.hash;
  settings.maxFiles = opts.maxFiles;
  settings.sameDevice = true;
  settings.env = env;
  settings.deadline = Deadline::in(opts.maxSeconds);
  if (struct stat ws; ::stat(opts.workdir.c_str(), &ws) == 0) {
    settings.outputDirKnown = true;
    settings.outputDirDev = ws.st_dev;
    settings.outputDirIno = ws.st_ino;
  }
  scanResults scan;

  trailer t;
  t.Phase = phase;
  t.HashMode = opts.hash ? "sha256" : "fast";

  const char* manifestName = isEnd ? kEndManifest : kBeginManifest;
  auto mw = newManifestWriter(joinOutput(opts.workdir, manifestName), env);
  if (!mw) return std::unexpected(mw.error());

  ownerNames names;
  std::unique_ptr<archiveWriter> delta, bytes;
  std::optional<beginIndex> index;
  if (isEnd) {
    auto ix = loadBeginIndex(opts.beginManifest, settings.deadline, env);
    if (!ix) return std::unexpected(ix.error().wrap("load begin manifest"));
    index.emplace(std::move(*ix));
    int64_t budget = freeSpaceBudget(opts.workdir, opts.maxDeltaBytes);
    auto dw = newArchiveWriter(joinOutput(opts.workdir, kEndDelta), budget, &names, env,
                               settings.deadline);
    if (!dw) return std::unexpected(dw.error());
    delta = std::move(*dw);
    t.Stats["delta_budget_bytes"] = budget;
  } else if (opts.bytes) {
    int64_t budget = freeSpaceBudget(opts.workdir, opts.maxBeginBytes);
    auto bw = newArchiveWriter(joinOutput(opts.workdir, kBeginBytes), budget, &names, env,
                               settings.deadline);
    if (!bw) return std::unexpected(bw.error());
    bytes = std::move(*bw);
    t.Stats["begin_bytes_budget_bytes"] = budget;
  }

  entryHandlerState hs;
  hs.manifest = mw->get();
  hs.beginBytes = bytes.get();
  hs.delta = delta.get();
  hs.index = index ? &*index : nullptr;
  hs.scan = &scan;
  auto walked = walkTree(settings, scan, [&hs](const fileInfo& info, const manifestEntry& e) {
    return handleEntry(hs, info, e);
  });
  if (!walked && !scan.stopped) return walked;

  // Finish, in fixed order.
  auto mf = (*mw)->close();
  if (!mf) return std::unexpected(mf.error());
  t.Files[manifestName] = *mf;
  if (delta) {
    auto df = delta->close();
    if (!df) return std::unexpected(df.error());
    t.Files[kEndDelta] = *df;
    t.Truncated = scan.stopped || delta->truncated();
    t.Dropped = delta->dropped();
    t.DroppedCount = delta->droppedN();
    t.Stats["added"] = hs.added;
    t.Stats["modified"] = hs.modified;
    t.Stats["deleted"] = index->deletedCount();
    t.Stats["begin_entries"] = index->size();
  } else {
    t.Truncated = scan.stopped;
  }
  if (bytes) {
    auto bf = bytes->close();
    if (!bf) return std::unexpected(bf.error());
    t.Files[kBeginBytes] = *bf;
    if (bytes->truncated()) t.Truncated = true;
    t.Dropped = bytes->dropped();
    t.DroppedCount = bytes->droppedN();
  }
  t.Stats["entries"] = scan.entryCount;
  t.Stats["files_scanned"] = scan.filesScanned;
  t.SkippedMounts = std::move(scan.skippedMounts);
  t.Errors = scan.errors.take();
  if (scan.deadlineHit) {
    t.Errors.push_back("scan hit --max-seconds deadline after " + std::to_string(scan.entryCount) +
                       " entries; manifest is partial");
  }
  std::sort(t.SkippedMounts.begin(), t.SkippedMounts.end());
  return emitTrailer(t, outFd);
}

}  // namespace
}  // namespace vk
