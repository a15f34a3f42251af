#include "report/diff_stage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "base/output_names.h"
#include "report/archive_side.h"
#include "report/git_patch.h"

namespace vk {

namespace {

constexpr size_t kFlushBytes = 64 * 1024;

bool olderThan(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec;
  return a.tv_nsec < b.tv_nsec;
}

// One archive and what keeps it from being used.
struct side {
  const char* name;  // "begin archive", "end archive"
  std::unique_ptr<archiveSide> ar;
  std::string refusal;  // the line for every change when set
};

Status openSide(Env* env, side* s, const std::string& path, bool given, const runSummary* run,
                const char* fileName, const struct timespec& manifestMtime, size_t bound,
                const std::string& missing) {
  struct stat st;
  if (int e = env->statPath(path.c_str(), &st); e != 0) {
    if (e == ENOENT && !given) {
      s->refusal = "cannot show: " + missing + "\n";
      return {};
    }
    return fail(Error::sys("stat", path, e));
  }
  if (run != nullptr) {
    auto it = run->files.find(fileName);
    if (it == run->files.end()) {
      s->refusal = "cannot tell: the summary of its run (" + run->origin + ") names no " +
                   fileName + ", so " + path + " is left from an earlier run\n";
      return {};
    }
    auto d = digestFile(env, path);
    if (!d) return fail(d.error());
    if (d->sha256 != it->second.sha256 || d->size != it->second.size) {
      s->refusal = "cannot tell: " + path + " does not match the summary of its run (" +
                   run->origin + "): it is " + std::to_string(d->size) + " bytes with SHA-256 " +
                   d->sha256 + ", the summary names " + std::to_string(it->second.size) +
                   " bytes with SHA-256 " + it->second.sha256 + "\n";
      return {};
    }
  } else if (S_ISREG(st.st_mode) && olderThan(st.st_mtim, manifestMtime)) {
    s->refusal = "cannot tell: " + path +
                 " was last modified before the manifest of its run: it is left from an "
                 "earlier run\n";
    return {};
  }
  auto ar = archiveSide::open(env, path, bound);
  if (!ar) return fail(ar.error());
  s->ar = std::move(*ar);
  return {};
}

}  // namespace

struct diffStage::Impl {
  Env* env = nullptr;
  reportFormat format = reportFormat::text;
  bool color = false;
  int fd = -1;
  std::string name;
  diffBounds bounds;
  bool escapeText = false, binaryPatch = false;
  side begin{"begin archive", nullptr, {}};
  side end{"end archive", nullptr, {}};
  std::string out;
  std::string text;  // one change's diff
  std::string why;
  std::string beginPath;

  // The begin side of the renamed files: where the content lies in the
  // spool file, or the line that says why it is not there.
  struct kept {
    long offset = 0;
    size_t size = 0;
    std::string refusal;
  };
  std::unordered_map<std::string, kept> renamed;
  std::unique_ptr<FILE, int (*)(FILE*)> spool{nullptr, &std::fclose};
  std::string oldContent;

  // The begin content of a renamed file from the spool, or the line that
  // says why not into o.
  bool fetchRenamed(std::string_view oldRaw, std::string& o, const std::string** content) {
    if (!begin.refusal.empty()) {
      o += begin.refusal;
      return false;
    }
    auto it = renamed.find(std::string(oldRaw));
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
  bool fetch(side& s, std::string_view raw, const manifestEntry& rec, std::string& o,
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

diffStage::diffStage() : impl_(std::make_unique<Impl>()) {}
diffStage::~diffStage() = default;

Result<std::unique_ptr<diffStage>> diffStage::open(Env* env, const diffSetting& s, reportFormat f,
                                                   bool color, int fd, std::string name) {
  std::unique_ptr<diffStage> st(new diffStage());
  Impl& im = *st->impl_;
  im.env = env;
  im.format = f;
  im.color = color && f == reportFormat::text;
  im.fd = fd;
  im.name = std::move(name);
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

void diffStage::appendDiff(std::string& o, const change& c) {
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
  side reader{"begin archive", nullptr, {}};
  auto ar = archiveSide::open(im.env, im.beginPath, im.bounds.bytes);
  if (!ar) return fail(ar.error().wrap("begin archive"));
  reader.ar = std::move(*ar);
  if (!im.spool) {
    im.spool.reset(std::tmpfile());
    if (!im.spool) return fail(Error::sys("tmpfile", "spool of renamed files", errno));
  }
  if (std::fseek(im.spool.get(), 0, SEEK_SET) != 0) {
    return fail(Error::sys("seek", "spool of renamed files", errno));
  }
  long at = 0;
  for (const auto& [raw, rec] : olds) {
    Impl::kept k;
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

Status diffStage::take(const change& c) {
  Impl& im = *impl_;
  if (im.format == reportFormat::json) {
    im.text.clear();
    appendDiff(im.text, c);
    const size_t at = im.out.size();
    appendChangeLine(im.out, im.format, c);
    // The line ends "}\n": the diff goes in as one more key.
    if (!im.text.empty() && im.out.size() >= at + 2 && im.out.ends_with("}\n")) {
      im.out.resize(im.out.size() - 2);
      im.out += ",\"diff\":";
      appendJsonString(im.out, im.text);
      im.out += "}\n";
    }
  } else if (im.color) {
    im.text.clear();
    appendDiff(im.text, c);
    appendChangeLine(im.out, im.format, c);
    appendColored(im.out, im.text);
  } else {
    appendChangeLine(im.out, im.format, c);
    appendDiff(im.out, c);
  }
  // One large diff does not keep its buffer for the rest of the pass.
  if (im.text.capacity() > 4 * kFlushBytes) {
    im.text.clear();
    im.text.shrink_to_fit();
  }
  if (im.out.size() >= kFlushBytes) return flush();
  return {};
}

Status diffStage::flush() {
  Impl& im = *impl_;
  if (im.out.empty()) return {};
  auto st = writeAllFd(im.fd, im.out.data(), im.out.size(), im.name);
  im.out.clear();
  if (im.out.capacity() > 4 * kFlushBytes) im.out.shrink_to_fit();
  return st;
}

}  // namespace vk
