/*
 * Ties the manifests and archives of a report to the runs that wrote them, by digest and size
 * where a run summary names the file and by modification time otherwise. findRuns matches both
 * manifests through summaryOf and yields pointers into the caller's summaries, so that vector must
 * outlive them. Such a pointer is the form in which findStop and archiveRefusal take a run, with
 * null meaning that no summary speaks for it. A mismatch comes back as a failed result, except in
 * archiveRefusal, where the refusal is text inside a successful one.
 */
#include "report/trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "base/output_names.h"
#include "delta/begin_index.h"
#include "delta/manifest_reader.h"
#include "report/archive_side.h"

namespace vk {

// Nanoseconds count only when the seconds tie: 5 s 900 ns is older than 6 s 0 ns. Equal times give
// false, so files stamped at the same instant are not taken for stale.
bool olderThan(const timespec& a, const timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec;
  return a.tv_nsec < b.tv_nsec;
}

namespace {

std::string describe(const finishedFile& f) {
  return std::to_string(f.SizeBytes) + " bytes with SHA-256 " + f.Sha256;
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
  // Returning before digest() means a manifest that no summary names is not hashed here.
  if (candidates.empty()) return nullptr;
  auto got = m.digest();
  if (!got) return fail(got.error());
  // One match is enough: other runs of the same phase may name the file with another digest, as
  // when several runs' summaries are given together.
  for (const runSummary* r : candidates) {
    const finishedFile& f = r->files.at(name);
    if (f.Sha256 == got->Sha256 && f.SizeBytes == got->SizeBytes) return r;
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

}  // namespace

Status checkEndRun(const runSummary& end, const changeCounts& c, const manifestInput& endIn,
                   const manifestInput& beginIn) {
  // A count the summary lacks becomes -1, which same() can never match, so a missing key refuses
  // the pair just as a wrong number does.
  auto stat = [&end](const char* key) -> int64_t {
    auto it = end.stats.find(key);
    return it == end.stats.end() ? -1 : it->second;
  };
  auto same = [](int64_t want, uint64_t got) {
    // The sign test must come before the cast, which would turn -1 into the largest uint64_t
    // value.
    return want >= 0 && static_cast<uint64_t>(want) == got;
  };
  const int64_t be = stat("begin_entries"), ad = stat("added"), de = stat("deleted");
  // The end run counted the paths it never reached as added or deleted.
  const uint64_t added = c.added + c.unreachedAdded, deleted = c.deleted + c.unreachedDeleted;
  // With 3 paths added and 2 more unreached, the summary has to say added 5.
  if (same(be, c.beginPaths) && same(ad, added) && same(de, deleted)) return {};
  return fail("end manifest " + endIn.path() + " was made against another begin manifest than " +
              beginIn.path() + ": its summary (" + end.origin + ") counts begin_entries " +
              std::to_string(be) + ", added " + std::to_string(ad) + ", deleted " +
              std::to_string(de) + "; this pair gives " + std::to_string(c.beginPaths) + ", " +
              std::to_string(added) + ", " + std::to_string(deleted));
}

namespace {

bool stopNote(std::string_view e) {
  return e.starts_with("scan ") && e.ends_with("; manifest is partial");
}

}  // namespace

Result<runStop> findStop(const runSummary* run, manifestInput& m, const char* phase) {
  runStop s;
  if (run == nullptr || !run->truncated) return s;
  // Each ground can only turn this flag on; a later one never clears it.
  bool stopped = run->droppedCount == 0;
  for (const std::string& e : run->errors) stopped = stopped || stopNote(e);
  auto entries = run->stats.find("entries");
  // This also guards the iterator: with the key missing, stopped is already true, so the test
  // after the loop does not dereference end().
  if (entries == run->stats.end()) stopped = true;
  // The last path in walk order, and the lines, read once.
  auto src = m.rewind();
  // The read happens for every truncated run, even when a stop is already certain, because the
  // last path is wanted as well as the line count.
  if (!src) return fail(src.error());
  const std::string lineLabel = std::string(phase) + " manifest line";
  const std::string loadLabel = "load " + std::string(phase) + " manifest";
  manifestReader reader(*src, lineLabel.c_str());
  manifestEntry e;
  std::string scratch;
  int64_t lines = 0;
  for (;;) {
    auto more = reader.next(e);
    if (!more) return fail(more.error().wrap(loadLabel));
    if (!*more) break;
    lines++;
    const std::string_view raw = rawPath(e, &scratch);
    // The first entry is taken unconditionally, since s.raw holds no path to compare with yet.
    // After that only a path strictly later in walk order replaces it, so the manifest's lines
    // need not be sorted.
    if (s.empty || walkOrder(raw, s.raw) > 0) {
      s.empty = false;
      s.raw.assign(raw);
      s.path = e.Path;
      s.pathB64 = e.PathB64;
    }
  }
  // A summary with entries 101 over a manifest of 100 lines marks a stop.
  if (!stopped && entries->second != lines) stopped = true;
  // s.run is what tells a stopped run: the path fields are filled for any truncated run whose
  // manifest has entries.
  if (stopped) s.run = phase;
  return s;
}

Status checkNotEmpty(Env* env, const manifestInput& m, const char* what, struct stat* st) {
  if (int e = env->statFd(m.fd(), st); e != 0) return fail(Error::sys("stat", m.path(), e));
  // The size is trusted only for a regular file, because a pipe can report 0 and still deliver
  // data.
  if (S_ISREG(st->st_mode) && st->st_size == 0) {
    return fail(std::string(what) + " " + m.path() +
                " is empty: the run that writes it did not finish");
  }
  return {};
}

Result<manifestRuns> findRuns(manifestInput& begin, manifestInput& end,
                              const std::vector<runSummary>& summaries, const struct stat& beginSt,
                              const struct stat& endSt, std::vector<std::string>* notes) {
  manifestRuns runs;
  if (!summaries.empty()) {
    auto b = summaryOf(begin, "begin manifest", summaries, "begin", kBeginManifest);
    if (!b) return fail(b.error());
    auto e = summaryOf(end, "end manifest", summaries, "end", kEndManifest);
    if (!e) return fail(e.error());
    // Either pointer may still be null here, when summaries were given but none names that
    // manifest.
    runs.begin = *b;
    runs.end = *e;
    // Lines saved in one file are in the order the runs ended.
    if (runs.begin && runs.end && runs.begin->source == runs.end->source &&
        runs.end->line < runs.begin->line) {
      return fail("end manifest " + end.path() + " comes from a run before the one that wrote " +
                  begin.path() + ": its summary (" + runs.end->origin +
                  ") comes before the begin summary (line " + std::to_string(runs.begin->line) +
                  ")");
    }
  }
  // Times are a weaker sign than digests, so they yield a note and not a refusal, and only when at
  // least one run is unknown. A caller that passes null for notes gets no warning.
  if ((!runs.begin || !runs.end) && notes && S_ISREG(beginSt.st_mode) && S_ISREG(endSt.st_mode) &&
      olderThan(endSt.st_mtim, beginSt.st_mtim)) {
    notes->push_back("end manifest " + end.path() + " was last modified before begin manifest " +
                     begin.path() +
                     ": it may be left from an earlier run (the runs' summary lines, "
                     "given with --summary, tell)");
  }
  return runs;
}

Result<std::string> archiveRefusal(Env* env, const std::string& path, bool given,
                                   const runSummary* run, const char* fileName,
                                   const timespec& manifestMtime, const std::string& missing) {
  struct stat st;
  if (int e = env->statPath(path.c_str(), &st); e != 0) {
    // Only a missing file at the default place is a refusal; any other stat error, such as denied
    // permission, fails even there.
    if (e == ENOENT && !given) return "cannot show: " + missing + "\n";
    return fail(Error::sys("stat", path, e));
  }
  if (run != nullptr) {
    // The lookup uses fileName and not path, so an archive stored under another name can still
    // match its summary.
    auto it = run->files.find(fileName);
    if (it == run->files.end()) {
      return "cannot tell: the summary of its run (" + run->origin + ") names no " + fileName +
             ", so " + path + " is left from an earlier run\n";
    }
    // Once the summary names the file, digest and size alone decide, and the modification time is
    // not consulted.
    auto d = digestFile(env, path);
    if (!d) return fail(d.error());
    if (d->Sha256 != it->second.Sha256 || d->SizeBytes != it->second.SizeBytes) {
      return "cannot tell: " + path + " does not match the summary of its run (" + run->origin +
             "): it is " + describe(*d) + ", the summary names " + describe(it->second) + "\n";
    }
  } else if (S_ISREG(st.st_mode) && olderThan(st.st_mtim, manifestMtime)) {
    return "cannot tell: " + path +
           " was last modified before the manifest of its run: it is left from an earlier run\n";
  }
  return std::string();
}

}  // namespace vk
