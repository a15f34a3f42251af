#include "report/diff_stage.h"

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
  explicit Impl(const sipKey& key) : renamed(key) {}
  Env* env = nullptr;
  diffBounds bounds;
  bool escapeText = false, binaryPatch = false;
  diffSide begin{"begin archive", nullptr, {}};
  diffSide end{"end archive", nullptr, {}};
  std::string why;
  std::string beginPath;

  // The begin side of the renamed files: where the content lies in the
  // spool file, or the line that says why it is not there.
  struct keptOld {
    long offset = 0;
    size_t size = 0;
    std::string refusal;
  };
  keyedMap<std::string, keptOld> renamed;
  std::unique_ptr<FILE, int (*)(FILE*)> spool{nullptr, &std::fclose};
  std::string oldContent;

  // The begin content of a renamed file from the spool, or the line that
  // says why not into o.
  bool fetchRenamed(std::string_view oldRaw, std::string& o, const std::string** content) {
    if (!begin.refusal.empty()) {
      o += begin.refusal;
      return false;
    }
    auto it = renamed.find(oldRaw);
    if (it == renamed.end()) {
      o += "cannot show: not in the begin archive\n";
      return false;
    }
    if (!it->second.refusal.empty()) {
      o += it->second.refusal;
      return false;
    }
    oldContent.resize(it->second.size);
    if (std::fseek(spool.get(), it->second.offset, SEEK_SET) != 0 ||
        std::fread(oldContent.data(), 1, oldContent.size(), spool.get()) != oldContent.size()) {
      o += "cannot show: the spool file of renamed files cannot be read\n";
      return false;
    }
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
      case memberState::tooLarge:
        o += "cannot show: larger than the diff bound (" + std::to_string(bounds.bytes >> 20) +
             " MiB a side)\n";
        return false;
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
  Impl& im = *impl_;
  const manifestEntry* b = c.begin;
  const manifestEntry* e = c.end;
  const bool renamed = c.kind == reportKind::renamed;
  const std::string_view oldRaw = renamed ? c.oldRaw : c.raw;
  if (renamed && c.entries != 0) {
    appendMovedDirectory(o, memberName(oldRaw), memberName(c.raw), c.entries);
    return;
  }
  gitPatchInput in;
  in.old = {memberName(oldRaw), b != nullptr ? gitModeOf(b->Type, b->Mode) : kGitNone, nullptr};
  in.now = {memberName(c.raw), e != nullptr ? gitModeOf(e->Type, e->Mode) : kGitNone, nullptr};
  in.renamed = renamed;
  in.text = im.escapeText;
  in.binaryPatch = im.binaryPatch;
  in.addedLines = im.bounds.addedLines;
  in.maxLines = im.bounds.lines;
  if (c.kind == reportKind::properties) {
    in.sameContent = true;
    appendGitPatch(o, in);
    return;
  }
  std::string& why = im.why;
  why.clear();
  // A link's content is its target; one kept in the stored form (bytes that
  // were not UTF-8 replaced) is not the target itself.
  auto linkSide = [&why](const manifestEntry* r, gitSide& s, const char* name) {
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
    renamed ? im.fetchRenamed(oldRaw, why, &old) : im.fetch(im.begin, c.raw, *b, why, &old);
  }
  const size_t mark1 = why.size();
  if (eFile) im.fetch(im.end, c.raw, *e, why, &now);
  // The same reason for both sides is said once.
  if (mark1 > mark0 && why.size() > mark1 &&
      std::string_view(why).substr(mark0, mark1 - mark0) == std::string_view(why).substr(mark1)) {
    why.resize(mark1);
  }
  if (bFile) in.old.content = old;
  if (eFile) in.now.content = now;
  in.why = why;
  appendGitPatch(o, in);
}

Status diffStage::keepRenamed(
    const std::vector<std::pair<std::string_view, const manifestEntry*>>& olds) {
  Impl& im = *impl_;
  im.renamed.clear();
  if (olds.empty() || !im.begin.refusal.empty()) return {};
  diffSide reader{"begin archive", nullptr, {}};
  auto ar = archiveSide::open(im.env, im.beginPath, im.bounds.bytes);
  if (!ar) return fail(ar.error().wrap("begin archive"));
  reader.ar = std::move(*ar);
  if (!im.spool) {
    int fd = -1;
    if (int e = im.env->openTempFile(P_tmpdir, &fd); e != 0) {
      return fail(Error::sys("tmpfile", "spool of renamed files", e));
    }
    im.spool.reset(::fdopen(fd, "w+"));
    if (!im.spool) {
      const int e = errno;
      im.env->closeFd(fd);
      return fail(Error::sys("tmpfile", "spool of renamed files", e));
    }
  }
  if (std::fseek(im.spool.get(), 0, SEEK_SET) != 0) {
    return fail(Error::sys("seek", "spool of renamed files", errno));
  }
  long at = 0;
  for (const auto& [raw, rec] : olds) {
    Impl::keptOld k;
    const std::string* content = nullptr;
    if (im.fetch(reader, raw, *rec, k.refusal, &content)) {
      if (std::fwrite(content->data(), 1, content->size(), im.spool.get()) != content->size()) {
        return fail(Error::sys("write", "spool of renamed files", errno));
      }
      k.offset = at;
      k.size = content->size();
      at += static_cast<long>(content->size());
    }
    im.renamed.insert_or_assign(std::string(raw), std::move(k));
  }
  if (std::fflush(im.spool.get()) != 0) {
    return fail(Error::sys("write", "spool of renamed files", errno));
  }
  return {};
}

}  // namespace vk
