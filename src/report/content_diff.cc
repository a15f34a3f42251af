/*
 * Turns two file contents into text for a report: a unified diff or line counts through libgit2,
 * the first lines of an added file, or one line of sizes and digests for binary content. Both uses
 * of the library go through diffTexts, which passes each line to a callback along with the
 * caller's payload. The append functions add to the end of the caller's string, and appendColored
 * works on text that is already finished, judging each line by its beginning and by whether it
 * lies in a hunk.
 */
#include "report/content_diff.h"

#include <git2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "report/sha256.h"

namespace vk {

namespace {

// A count of 1 is left out, as in unified diffs: start 5 gives "5" for one line, "5,3" for three
// and "5,0" for none.
void appendRange(std::string& out, int start, int lines) {
  out += std::to_string(start);
  if (lines != 1) {
    out.push_back(',');
    out += std::to_string(lines);
  }
}

// The state the two callbacks share during one diff. The labels are views and must outlive it;
// `headed` delays the file header to the first hunk, so equal texts write nothing.
struct diffPayload {
  std::string* out;
  std::string_view oldLabel, newLabel;
  bool headed = false;
};

int onHunk(const git_diff_delta*, const git_diff_hunk* h, void* payload) {
  auto* p = static_cast<diffPayload*>(payload);
  std::string& out = *p->out;
  if (!p->headed) {
    out += "--- ";
    out += p->oldLabel;
    out += "\n+++ ";
    out += p->newLabel;
    out.push_back('\n');
    p->headed = true;
  }
  out += "@@ -";
  appendRange(out, h->old_start, h->old_lines);
  out += " +";
  appendRange(out, h->new_start, h->new_lines);
  out += " @@\n";
  // Any other value would make libgit2 stop the diff with an error.
  return 0;
}

int onLine(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* l, void* payload) {
  auto* p = static_cast<diffPayload*>(payload);
  std::string& out = *p->out;
  // The end-of-file markers are written below, after the line they follow.
  if (l->origin != GIT_DIFF_LINE_CONTEXT && l->origin != GIT_DIFF_LINE_ADDITION &&
      l->origin != GIT_DIFF_LINE_DELETION) {
    return 0;
  }
  // libgit2's origin values for these three kinds are the characters ' ', '+' and '-' themselves,
  // so the origin serves as the prefix.
  out.push_back(l->origin);
  out.append(l->content, l->content_len);
  // The content normally includes its newline. When that is missing, the line is the last of its
  // side, and the newline must be added before the marker can stand on its own line.
  if (l->content_len == 0 || l->content[l->content_len - 1] != '\n') {
    out += "\n\\ No newline at end of file\n";
  }
  return 0;
}

// The lines of git's file header, bold as git has them.
bool metaLine(std::string_view line) {
  for (std::string_view p : {"diff --git ", "index ", "old mode ", "new mode ", "new file mode ",
                             "deleted file mode ", "similarity index ", "rename from ",
                             "rename to ", "GIT binary patch", "Binary files "}) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

bool libraryReady() {
  // git_libgit2_init returns the number of initialisations, or a negative error. The static makes
  // the call happen once, and a failure is remembered as well.
  static const bool ready = git_libgit2_init() > 0;
  return ready;
}

}  // namespace

bool isText(std::string_view s) {
  // A zero byte is valid UTF-8, so it needs its own check.
  return std::memchr(s.data(), 0, s.size()) == nullptr && validUtf8(s);
}

size_t countLines(std::string_view s) {
  size_t n = static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  // Counts a last line without a newline: "a\nb" has 2 lines, "a\n" has 1 and empty text 0.
  // appendAddedFile relies on this count.
  if (!s.empty() && s.back() != '\n') n++;
  return n;
}

namespace {

// One run of the diff library over two texts, taken as text whatever they
// hold, with `context` lines around each change; false with the reason in
// `why` when it fails.
bool diffTexts(std::string_view oldText, std::string_view newText, uint32_t context,
               git_diff_hunk_cb onHunkCb, git_diff_line_cb onLineCb, void* payload,
               std::string* why) {
  if (!libraryReady()) {
    *why = "the diff library did not start";
    return false;
  }
  git_diff_options o;
  git_diff_options_init(&o, GIT_DIFF_OPTIONS_VERSION);
  // Without this flag libgit2 would take content with a zero byte for binary and report no lines.
  o.flags |= GIT_DIFF_FORCE_TEXT;
  o.context_lines = context;
  o.interhunk_lines = 0;
  if (git_diff_buffers(oldText.data(), oldText.size(), nullptr, newText.data(), newText.size(),
                       nullptr, &o, nullptr, nullptr, onHunkCb, onLineCb, payload) != 0) {
    const git_error* e = git_error_last();
    *why = e != nullptr && e->message != nullptr ? e->message : "the diff failed";
    return false;
  }
  return true;
}

struct lineTally {
  size_t added = 0, deleted = 0;
};

// A replaced line counts once on each side: "a\n" to "b\n" gives one added and one deleted.
// End-of-file markers have other origins and are not counted.
int tallyLine(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* l, void* payload) {
  auto* t = static_cast<lineTally*>(payload);
  if (l->origin == GIT_DIFF_LINE_ADDITION) t->added++;
  if (l->origin == GIT_DIFF_LINE_DELETION) t->deleted++;
  return 0;
}

}  // namespace

bool appendUnifiedDiff(std::string& out, std::string_view oldLabel, std::string_view oldText,
                       std::string_view newLabel, std::string_view newText, std::string* why) {
  const size_t mark = out.size();
  diffPayload p{&out, oldLabel, newLabel};
  if (!diffTexts(oldText, newText, 3, onHunk, onLine, &p, why)) {
    // The callbacks may have written a header and hunks before the failure; what the caller had in
    // `out` before stays.
    out.resize(mark);
    return false;
  }
  return true;
}

bool countDiffLines(std::string_view oldText, std::string_view newText, size_t* added,
                    size_t* deleted, std::string* why) {
  lineTally t;
  // Context lines are never counted, so none are asked for. The tally is local, so a failure
  // leaves the caller's numbers untouched.
  if (!diffTexts(oldText, newText, 0, nullptr, tallyLine, &t, why)) return false;
  *added = t.added;
  *deleted = t.deleted;
  return true;
}

void appendAddedFile(std::string& out, std::string_view newLabel, std::string_view text,
                     size_t maxLines) {
  if (text.empty()) return;
  const size_t total = countLines(text);
  const size_t shown = std::min(total, maxLines);
  out += "--- /dev/null\n+++ ";
  out += newLabel;
  out += "\n@@ -0,0 +";
  // The range gives the lines shown, not the total, so that the hunk matches its header: 5 lines
  // with a limit of 3 give "+1,3" and a closing note of 2 more.
  appendRange(out, 1, static_cast<int>(shown));
  out += " @@\n";
  size_t pos = 0;
  for (size_t i = 0; i < shown; i++) {
    size_t nl = text.find('\n', pos);
    out.push_back('+');
    // Only the last line can get here, since countLines counts one line for each newline and one
    // for an unfinished end.
    if (nl == std::string_view::npos) {
      out.append(text.substr(pos));
      out += "\n\\ No newline at end of file\n";
      pos = text.size();
    } else {
      out.append(text.substr(pos, nl + 1 - pos));
      pos = nl + 1;
    }
  }
  if (shown < total) out += "... " + std::to_string(total - shown) + " more lines not shown\n";
}

void appendBinaryLine(std::string& out, const std::string* oldBytes, const std::string* newBytes) {
  out += "binary:";
  // A null side does not exist and is skipped. Each part written ends in ';', which the last step
  // of the function depends on.
  auto side = [&out](const char* name, const std::string* s) {
    if (s == nullptr) return;
    out += ' ';
    out += name;
    out += std::to_string(s->size());
    out += " bytes, SHA-256 ";
    out += sha256Hex(*s);
    out += ';';
  };
  side(oldBytes != nullptr && newBytes != nullptr ? "begin " : "", oldBytes);
  side(oldBytes != nullptr && newBytes != nullptr ? "end " : "", newBytes);
  if (oldBytes != nullptr && newBytes != nullptr) {
    auto m = std::mismatch(oldBytes->begin(), oldBytes->end(), newBytes->begin(), newBytes->end());
    // An offset from 0. When one side begins the other, it is the shorter length: "abc" and "abcd"
    // give 3.
    size_t at = static_cast<size_t>(m.first - oldBytes->begin());
    if (m.first == oldBytes->end() && m.second == newBytes->end()) {
      out += " the same bytes;";
    } else {
      out += " first difference at byte " + std::to_string(at) + ";";
    }
  }
  // Replaces the last ';' with the newline that ends the line.
  out.back() = '\n';
}

void appendColored(std::string& out, std::string_view plain) {
  constexpr std::string_view kReset = "\x1b[m";
  size_t pos = 0;
  bool inHunk = false;
  while (pos < plain.size()) {
    size_t nl = plain.find('\n', pos);
    size_t end = nl == std::string_view::npos ? plain.size() : nl;
    std::string_view line = plain.substr(pos, end - pos);
    std::string_view color;
    // Inside a hunk a removed line may begin "--- " too.
    const char c = line.empty() ? '\0' : line[0];
    // Any other first character, or an empty line, ends the hunk. A following "@@ " line also ends
    // it here and opens the next one below.
    if (inHunk && (c != '+' && c != '-' && c != ' ' && c != '\\')) inHunk = false;
    if (line.starts_with("diff --git ")) inHunk = false;
    // In a hunk, "--- x" is the removed line "-- x" and must be red; only outside one is it a bold
    // header.
    if (!inHunk && (line.starts_with("--- ") || line.starts_with("+++ ") || metaLine(line))) {
      color = "\x1b[1m";
    } else if (line.starts_with("@@ ")) {
      color = "\x1b[36m";
      inHunk = true;
    } else if (inHunk && c == '+') {
      color = "\x1b[32m";
    } else if (inHunk && c == '-') {
      color = "\x1b[31m";
    }
    if (!color.empty()) out += color;
    out += line;
    // The reset goes before the newline, so no colour runs into the next line.
    if (!color.empty()) out += kReset;
    if (nl != std::string_view::npos) out.push_back('\n');
    // Without a final newline this passes the end of the text, which also stops the loop.
    pos = end + 1;
  }
}

}  // namespace vk
