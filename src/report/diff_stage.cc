#include "report/diff_stage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/keyed_map.h"
#include "base/output_names.h"
#include "base/text.h"
#include "report/archive_side.h"
#include "report/format.h"
#include "report/git_patch.h"
#include "report/trust.h"

namespace vk {

namespace {

std::string tooLargeLine(const diffBounds& b) {
  return "cannot show: larger than the diff bound (" + std::to_string(b.bytes >> 20) +
         " MiB a side)\n";
}

// One archive and the line that keeps it from being used.
struct diffSide {
  const char* name;  // "begin archive", "end archive"
  std::unique_ptr<archiveSide> ar;
  std::string refusal;  // the line for every change when set
};

Status openSide(Env* env, diffSide* s, const std::string& path, bool given, const runSummary* run,
                const char* fileName, const struct timespec& manifestMtime, size_t bound,
                const std::string& missing) {
  auto refusal = archiveRefusal(env, path, given, run, fileName, manifestMtime, missing);
  if (!refusal) return fail(refusal.error());
  s->refusal = std::move(*refusal);
  if (!s->refusal.empty()) return {};
  auto ar = archiveSide::open(env, path, bound);
  if (!ar) return fail(ar.error());
  s->ar = std::move(*ar);
  return {};
}

}  // namespace

struct diffStage::Impl {
  explicit Impl(const sipKey& k) : key(k) {}
  sipKey key;
  Env* env = nullptr;
  diffBounds bounds;
  bool escapeText = false, binaryPatch = false;
  diffSide begin{"begin archive", nullptr, {}};
  diffSide end{"end archive", nullptr, {}};
  std::string why;
  std::string beginPath;

  // The begin side of the renamed files.
  std::unique_ptr<renameSpool> kept;
  bool ahead = false;  // kept was filled before keepRenamed
  std::string spoolDir;
  std::string oldContent;

  // The files and links moved with a directory that reads as one rename,
  // in walk order of their new paths, and the next one to show; their end
  // side read by a reader of its own, since their lines are not in the pass.
  struct movedChild {
    std::string oldRaw, newRaw;
    const manifestEntry* old;
    const manifestEntry* now;
  };
  std::vector<movedChild> moved;
  size_t movedNext = 0;
  std::string endPath;
  diffSide movedEnd{"end archive", nullptr, {}};
  bool movedEndOpen = false;

  diffSide& movedEndSide() {
    if (!movedEndOpen) {
      movedEndOpen = true;
      if (!end.refusal.empty()) {
        movedEnd.refusal = end.refusal;
      } else if (auto ar = archiveSide::open(env, endPath, bounds.bytes); !ar) {
        movedEnd.refusal = "cannot tell: the end archive is unreadable: " + ar.error().message() +
                           "\n";
      } else {
        movedEnd.ar = std::move(*ar);
      }
    }
    return movedEnd;
  }

  void appendPart(std::string& o, std::string_view oldRaw, std::string_view newRaw,
                  const manifestEntry* b, const manifestEntry* e, bool isRename, bool properties,
                  bool movedAlong, int similarity = -1);
  // The content of each side of `in` that is a file or a link, fetched
  // from the archives (a rename's begin side from the spool), and the
  // lines that say why a side is not at hand in `why`, which in.why views.
  void collect(gitPatchInput& in, std::string_view oldRaw, std::string_view newRaw,
               const manifestEntry* b, const manifestEntry* e, bool isRename, bool movedAlong);

  // Under a directory that moved whole (its new path newDir): each file
  // and link moved with it, as a rename of its own.
  void appendMoved(std::string& o, std::string_view newDir) {
    while (movedNext < moved.size()) {
      const movedChild& m = moved[movedNext];
      const std::string_view n = m.newRaw;
      if (n.size() > newDir.size() && n.starts_with(newDir) && n[newDir.size()] == '/') {
        movedNext++;
        appendPart(o, m.oldRaw, n, m.old, m.now, true, false, true);
      } else if (walkOrder(n, newDir) < 0) {
        movedNext++;  // under a directory whose line is not shown
      } else {
        break;
      }
    }
  }

  // The begin content of a renamed file from the spool, or the line that
  // says why not into o.
  bool fetchRenamed(std::string_view oldRaw, std::string& o, const std::string** content) {
    if (!begin.refusal.empty()) {
      o += begin.refusal;
      return false;
    }
    if (!kept) {
      o += "cannot show: not in the begin archive\n";
      return false;
    }
    if (!kept->fetch(oldRaw, &oldContent, o)) return false;
    *content = &oldContent;
    return true;
  }

  // The begin content of a path: from the spool when it was kept there
  // ahead of the diffs, else from the begin archive.
  bool fetchBegin(std::string_view raw, const manifestEntry& rec, std::string& o,
                  const std::string** content) {
    size_t n = 0;
    if (!begin.refusal.empty() || !kept || !kept->has(raw, &n)) {
      return fetch(begin, raw, rec, o, content);
    }
    if (n > bounds.bytes) {
      o += tooLargeLine(bounds);
      return false;
    }
    if (!kept->fetch(raw, &oldContent, o)) return false;
    *content = &oldContent;
    return true;
  }

  // The content of rec from s into *content, or the line that says why not
  // into out. False when there is none to show.
  bool fetch(diffSide& s, std::string_view raw, const manifestEntry& rec, std::string& o,
             const std::string** content) {
    if (!s.refusal.empty()) {
      o += s.refusal;
      return false;
    }
    switch (s.ar->find(raw, rec)) {
      case memberState::found: *content = &s.ar->content(); return true;
      case memberState::absent:
        o += "cannot show: not in the ";
        o += s.name;
        o += '\n';
        return false;
      case memberState::tooLarge: o += tooLargeLine(bounds); return false;
      case memberState::mismatch:
        o += "cannot tell: the ";
        o += s.name;
        o += "'s member does not match the record: " + s.ar->problem() + "\n";
        return false;
      case memberState::unreadable:
        o += "cannot tell: the ";
        o += s.name;
        o += " is unreadable: " + s.ar->problem() + "\n";
        return false;
      case memberState::unordered:
        o += "cannot tell: the ";
        o += s.name;
        o += "'s members cannot be paired: " + s.ar->problem() + "\n";
        return false;
    }
    return false;
  }
};

namespace {

// Both records carry a digest of their content and the two are equal.
bool sameDigests(const manifestEntry* b, const manifestEntry* e) {
  return b != nullptr && e != nullptr && b->Type == kTypeFile && e->Type == kTypeFile &&
         !b->Hash.empty() && b->Hash == e->Hash && b->Size == e->Size;
}

}  // namespace

void diffStage::Impl::appendPart(std::string& o, std::string_view oldRaw, std::string_view newRaw,
                                 const manifestEntry* b, const manifestEntry* e, bool isRename,
                                 bool properties, bool movedAlong, int similarity) {
  gitPatchInput in;
  in.similarity = similarity;
  in.old = {memberName(oldRaw), b != nullptr ? gitModeOf(b->Type, b->Mode) : kGitNone, nullptr};
  in.now = {memberName(newRaw), e != nullptr ? gitModeOf(e->Type, e->Mode) : kGitNone, nullptr};
  in.renamed = isRename;
  in.text = escapeText;
  in.binaryPatch = binaryPatch;
  in.addedLines = bounds.addedLines;
  in.maxLines = bounds.lines;
  if (properties) {
    in.sameContent = true;
    appendGitPatch(o, in);
    return;
  }
  // The digests show the content unchanged: nothing is read.
  if (sameDigests(b, e)) {
    in.sameContent = true;
    appendGitPatch(o, in);
    o += "content: the same " + std::to_string(e->Size) + " bytes\n";
    return;
  }
  collect(in, oldRaw, newRaw, b, e, isRename, movedAlong);
  if (isRename && in.old.mode == kGitLink && in.now.mode == kGitLink) {
    // GNU patch refuses to rename a link; as a deletion and an addition,
    // both tools replay it.
    gitPatchInput gone = in, come = in;
    gone.now = {};
    come.old = {};
    gone.renamed = come.renamed = false;
    appendGitPatch(o, gone);
    appendGitPatch(o, come);
    return;
  }
  appendGitPatch(o, in);
}

void diffStage::Impl::collect(gitPatchInput& in, std::string_view oldRaw, std::string_view newRaw,
                              const manifestEntry* b, const manifestEntry* e, bool isRename,
                              bool movedAlong) {
  why.clear();
  // A link's content is its target; one kept in the stored form (bytes that
  // were not UTF-8 replaced) is not the target itself.
  auto linkSide = [this](const manifestEntry* r, gitSide& s, const char* name) {
    if (s.mode != kGitLink) return;
    if (r->Link.find("\xEF\xBF\xBD") != std::string::npos) {
      why += "cannot show: the ";
      why += name;
      why += " link target is kept with bytes replaced, not as it is\n";
    } else {
      s.content = &r->Link;
    }
  };
  linkSide(b, in.old, "begin");
  linkSide(e, in.now, "end");

  // Both sides are looked up, so that each archive moves on past this path.
  const bool bFile = b != nullptr && b->Type == kTypeFile;
  const bool eFile = e != nullptr && e->Type == kTypeFile;
  const std::string* old = nullptr;
  const std::string* now = nullptr;
  const size_t mark0 = why.size();
  if (bFile) {
    isRename ? fetchRenamed(oldRaw, why, &old) : fetchBegin(newRaw, *b, why, &old);
  }
  const size_t mark1 = why.size();
  if (eFile) fetch(movedAlong ? movedEndSide() : end, newRaw, *e, why, &now);
  // The same reason for both sides is said once.
  if (mark1 > mark0 && why.size() > mark1 &&
      std::string_view(why).substr(mark0, mark1 - mark0) == std::string_view(why).substr(mark1)) {
    why.resize(mark1);
  }
  if (bFile) in.old.content = old;
  if (eFile) in.now.content = now;
  in.why = why;
}

diffStage::diffStage(const sipKey& key) : impl_(std::make_unique<Impl>(key)) {}
diffStage::~diffStage() = default;

Result<std::unique_ptr<diffStage>> diffStage::open(Env* env, const diffSettings& s) {
  std::unique_ptr<diffStage> st(new diffStage(s.key));
  Impl& im = *st->impl_;
  im.env = env;
  im.bounds = s.bounds;
  im.escapeText = s.text;
  im.binaryPatch = s.binaryPatch;
  im.beginPath = s.beginBytes;
  im.endPath = s.endDelta;
  im.spoolDir = s.spoolDir;
  if (auto r = openSide(env, &im.begin, s.beginBytes, s.beginGiven, s.beginRun, kBeginBytes,
                        s.beginManifestMtime, s.bounds.bytes,
                        "no begin archive (begin ran without --bytes)");
      !r) {
    return fail(r.error().wrap("begin archive"));
  }
  if (auto r =
          openSide(env, &im.end, s.endDelta, s.endGiven, s.endRun, kEndDelta, s.endManifestMtime,
                   s.bounds.bytes, "no end archive (the end run did not finish)");
      !r) {
    return fail(r.error().wrap("end archive"));
  }
  return st;
}

void diffStage::appendDiff(std::string& o, const reportChange& c) {
  // A path not reached has nothing to compare: one run never looked at it.
  if (c.kind == reportKind::notReached) return;
  Impl& im = *impl_;
  const bool renamed = c.kind == reportKind::renamed;
  if (renamed && c.entries != 0) {
    im.appendMoved(o, c.raw);
    return;
  }
  im.appendPart(o, renamed ? c.oldRaw : c.raw, c.raw, c.begin, c.end, renamed,
                c.kind == reportKind::properties, false, c.similarity);
}

void diffStage::takeAhead(std::unique_ptr<renameSpool> ahead) {
  impl_->kept = std::move(ahead);
  impl_->ahead = impl_->kept != nullptr;
}

gitLineCounts diffStage::countLines(const reportChange& c) {
  using form = gitLineCounts::form;
  Impl& im = *impl_;
  gitLineCounts r;
  const manifestEntry* b = c.begin;
  const manifestEntry* e = c.end;
  auto modeOf = [](const manifestEntry* x) {
    return x != nullptr ? gitModeOf(x->Type, x->Mode) : kGitNone;
  };
  if (c.kind == reportKind::notReached) {
    if (modeOf(b) != kGitNone || modeOf(e) != kGitNone) {
      r.what = form::unknown;
      r.why = "cannot tell: the ";
      r.why += c.stop != nullptr ? c.stop->run : "other";
      r.why += " run stopped before the path\n";
    }
    return r;
  }
  const bool renamed = c.kind == reportKind::renamed;
  // A directory moved whole: each file and link below it is counted from
  // its own record (alongDir), its end side read by the reader of those.
  if (renamed && c.entries != 0) return r;
  const std::string_view oldRaw = renamed ? c.oldRaw : c.raw;
  gitPatchInput in;
  in.old = {memberName(oldRaw), modeOf(b), nullptr};
  in.now = {memberName(c.raw), modeOf(e), nullptr};
  in.renamed = renamed;
  in.maxLines = im.bounds.lines;
  if (in.old.mode == kGitNone && in.now.mode == kGitNone) return r;
  if (c.kind == reportKind::properties || sameDigests(b, e)) {
    if (in.old.mode == in.now.mode && !renamed) return r;
    // The same content on both sides: one side tells whether git takes it
    // for binary, the begin side, or for a rename (whose old content is
    // not kept then) the end side.
    gitPatchInput one = in;
    if (renamed) {
      one.old = {};
      im.collect(one, oldRaw, c.raw, nullptr, e, false, c.alongDir);
      in.old.content = in.now.content = one.now.content;
    } else {
      one.now = {};
      im.collect(one, oldRaw, c.raw, b, nullptr, false, false);
      in.old.content = in.now.content = one.old.content;
    }
    in.why = one.why;
    return countGitLines(in);
  }
  im.collect(in, oldRaw, c.raw, b, e, renamed, c.alongDir);
  return countGitLines(in);
}

Status diffStage::keepRenamed(const std::vector<renameFinder::pairing>& pairs) {
  Impl& im = *impl_;
  if (im.ahead) {
    im.ahead = false;
  } else if (im.kept) {
    im.kept->clear();
  } else {
    im.kept = std::make_unique<renameSpool>(im.env, im.key, im.spoolDir);
  }
  im.moved.clear();
  im.movedNext = 0;
  std::vector<const renameFinder::pairing*> olds;
  for (const renameFinder::pairing& p : pairs) {
    const bool file = p.old->Type == kTypeFile && p.now->Type == kTypeFile;
    const bool link = p.old->Type == kTypeLink && p.now->Type == kTypeLink;
    if (p.moved && (file || link)) {
      im.moved.push_back({std::string(p.oldRaw), std::string(p.newRaw), p.old, p.now});
    }
    if (!file || sameDigests(p.old, p.now)) continue;
    // Content read ahead is held to the bound of a side, as a read is.
    if (size_t n = 0; im.kept->has(p.oldRaw, &n)) {
      if (n > im.bounds.bytes) im.kept->refuse(p.oldRaw, tooLargeLine(im.bounds));
      continue;
    }
    olds.push_back(&p);
  }
  std::sort(im.moved.begin(), im.moved.end(), [](const auto& x, const auto& y) {
    return walkOrder(x.newRaw, y.newRaw) < 0;
  });
  std::sort(olds.begin(), olds.end(),
            [](const auto* x, const auto* y) { return walkOrder(x->oldRaw, y->oldRaw) < 0; });
  if (olds.empty() || !im.begin.refusal.empty()) return {};
  diffSide reader{"begin archive", nullptr, {}};
  auto ar = archiveSide::open(im.env, im.beginPath, im.bounds.bytes);
  if (!ar) return fail(ar.error().wrap("begin archive"));
  reader.ar = std::move(*ar);
  for (const renameFinder::pairing* p : olds) {
    std::string why;
    const std::string* content = nullptr;
    if (!im.fetch(reader, p->oldRaw, *p->old, why, &content)) {
      im.kept->refuse(p->oldRaw, std::move(why));
      continue;
    }
    bool fits = false;
    if (auto st = im.kept->keep(p->oldRaw, *content, im.bounds.spoolBytes, &fits); !st) return st;
    if (!fits) im.kept->refuse(p->oldRaw, "cannot show: the rename spool is full\n");
  }
  return {};
}

struct renameSpool::Impl {
  explicit Impl(const sipKey& key) : where(key) {}
  struct entry {
    long offset = 0;
    size_t size = 0;
    std::string refusal;
  };
  Env* env = nullptr;
  std::string dir;
  keyedMap<std::string, entry> where;
  std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};
  size_t used = 0;

  // An unnamed file in dir, else in /tmp.
  Status open() {
    int fd = -1;
    int e = dir.empty() ? -1 : env->openTempFile(dir.c_str(), &fd);
    std::string at = dir;
    if (e != 0) {
      at = P_tmpdir;
      e = env->openTempFile(P_tmpdir, &fd);
    }
    if (e != 0) return fail(Error::sys("create spool of renamed files in", at, e));
    file.reset(::fdopen(fd, "w+"));
    if (!file) {
      e = errno;
      env->closeFd(fd);
      return fail(Error::sys("create spool of renamed files in", at, e));
    }
    return {};
  }
};

renameSpool::renameSpool(Env* env, const sipKey& key, std::string dir)
    : impl_(std::make_unique<Impl>(key)) {
  impl_->env = env;
  impl_->dir = std::move(dir);
}
renameSpool::~renameSpool() = default;

Status renameSpool::keep(std::string_view raw, std::string_view content, size_t cap, bool* fits) {
  Impl& m = *impl_;
  Impl::entry k;
  *fits = content.size() <= cap && m.used <= cap - content.size();
  if (!*fits) return {};
  {
    if (!m.file) {
      if (auto st = m.open(); !st) return st;
    }
    if (std::fseek(m.file.get(), static_cast<long>(m.used), SEEK_SET) != 0) {
      return fail(Error::sys("seek", "spool of renamed files", errno));
    }
    if (std::fwrite(content.data(), 1, content.size(), m.file.get()) != content.size() ||
        std::fflush(m.file.get()) != 0) {
      return fail(Error::sys("write", "spool of renamed files", errno));
    }
    k.offset = static_cast<long>(m.used);
    k.size = content.size();
    m.used += content.size();
  }
  m.where.insert_or_assign(std::string(raw), std::move(k));
  return {};
}

void renameSpool::refuse(std::string_view raw, std::string line) {
  Impl::entry k;
  k.refusal = std::move(line);
  impl_->where.insert_or_assign(std::string(raw), std::move(k));
}

bool renameSpool::has(std::string_view raw, size_t* size) const {
  auto it = impl_->where.find(raw);
  if (it == impl_->where.end() || !it->second.refusal.empty()) return false;
  *size = it->second.size;
  return true;
}

bool renameSpool::fetch(std::string_view raw, std::string* out, std::string& why) {
  Impl& m = *impl_;
  auto it = m.where.find(raw);
  if (it == m.where.end()) {
    why += "cannot show: not in the begin archive\n";
    return false;
  }
  if (!it->second.refusal.empty()) {
    why += it->second.refusal;
    return false;
  }
  out->resize(it->second.size);
  if (std::fseek(m.file.get(), it->second.offset, SEEK_SET) != 0 ||
      std::fread(out->data(), 1, out->size(), m.file.get()) != out->size()) {
    why += "cannot show: the spool file of renamed files cannot be read\n";
    return false;
  }
  return true;
}

void renameSpool::clear() {
  impl_->where.clear();
  impl_->used = 0;
}

}  // namespace vk
