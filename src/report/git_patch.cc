/*
 * Writes the change of one file as a patch in git's format, or counts the lines it adds and
 * removes. appendGitPatch splits a change between file and link into a deletion and an addition,
 * and appendPart writes each part: the header lines, then a text diff, a binary form or the reason
 * why neither can be shown. A part that cannot be given in full ends in a hunk header whose lines
 * are missing, so that patch tools refuse it and do not apply half of it. A side whose mode is
 * kGitNone does not exist; one that exists may still have a null content, which is checked before
 * it is read. countGitLines makes similar choices but returns numbers and no text.
 */
#include "report/git_patch.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "report/content_diff.h"
#include "report/format.h"

namespace vk {

namespace {

// Stands for the side that does not exist in an index line, and for a digest that could not be
// taken. Its length is also the length a proper id must have.
constexpr std::string_view kZeroId = "0000000000000000000000000000000000000000";

// The code point of the well-formed character s[0..n).
char32_t decodeChar(const unsigned char* p, size_t n) {
  // There is no check here: n must be the length that utf8CharLen gave for these bytes, from 2 to
  // 4. For c2 85 this yields (2 << 6) | 5 = 0x85.
  if (n == 2) return static_cast<char32_t>(((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu));
  if (n == 3) {
    return static_cast<char32_t>(((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
  }
  return static_cast<char32_t>(((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                               ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu));
}

// The bytes that stand for themselves in text whatever follows them.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; c++) t[static_cast<size_t>(c)] = true;
  // CR is left out because it passes only in front of a line feed, which visitPlain has to look
  // up.
  t['\t'] = t['\n'] = true;
  return t;
}();

// Walks s: calls keep(run) for bytes shown as they are and bad(byte) for
// each byte a terminal may act on (isPlainText's rule).
template <typename Keep, typename Bad>
void visitPlain(std::string_view s, Keep&& keep, Bad&& bad) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // start is where the bytes not yet handed over begin. Before a bad byte is reported the run up
  // to it is flushed, so the calls arrive in the order of the text; an empty run is not reported.
  size_t start = 0, i = 0;
  auto flush = [&](size_t to) {
    if (to > start) keep(s.substr(start, to - start));
  };
  while (i < n) {
    // The common run: printable ASCII, TAB and LF.
    while (i < n && kPlainAscii[p[i]]) i++;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      // The loop above has already passed over printable ASCII, TAB and LF, so what can still be
      // accepted here is a CR with an LF right after it. A lone CR, another control byte or DEL is
      // bad.
      const bool ok = (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' ||
                      (c == '\r' && i + 1 < n && p[i + 1] == '\n');
      if (ok) {
        i++;
        continue;
      }
      flush(i);
      bad(c);
      start = ++i;
      continue;
    }
    const size_t k = utf8CharLen(s.substr(i));
    // Zero means that no well-formed character starts here. Then just this one byte is bad, and
    // the walk resumes at the next, which may begin a good character.
    if (k != 0) {
      const char32_t cp = decodeChar(p + i, k);
      // U+0080 to U+009F are control characters too, though they are valid UTF-8. Each of their
      // bytes is reported, so U+0085 is shown as \xc2\x85.
      if (cp < 0x80 || cp > 0x9F) {
        i += k;
        continue;
      }
      flush(i);
      for (size_t j = 0; j < k; j++) bad(p[i + j]);
      i += k;
      start = i;
      continue;
    }
    flush(i);
    bad(c);
    start = ++i;
  }
  flush(n);
}

void appendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Reason lines as they may stand in a hunk: bytes a terminal acts on
// escaped, and every line led by a character that is no hunk line's.
void appendReasons(std::string& out, std::string_view why) {
  // A cut hunk should not end without a word, so an empty reason is replaced by a general one.
  if (why.empty()) why = "cannot show: the content is not at hand\n";
  size_t pos = 0;
  while (pos < why.size()) {
    size_t nl = why.find('\n', pos);
    if (nl == std::string_view::npos) nl = why.size();
    std::string_view line = why.substr(pos, nl - pos);
    pos = nl + 1;
    // A blank, + or - would be read as a line of the hunk, a backslash as the note on a missing
    // line feed, and @ as a new header. The words put in front take that meaning away; an empty
    // line gets them too.
    if (line.empty() || line[0] == ' ' || line[0] == '+' || line[0] == '-' || line[0] == '\\' ||
        line[0] == '@') {
      out += "cannot show: ";
    }
    visitPlain(
        line, [&out](std::string_view run) { out.append(run); },
        [&out](unsigned char c) { appendHexByte(out, c); });
    out.push_back('\n');
  }
}

// The division yields the lowest digit first, so the digits are reversed at the end. The do loop
// gives "0" for a zero mode, and 32 bits need at most 11 octal digits, which fit the buffers.
void appendOctalMode(std::string& out, uint32_t mode) {
  char buf[12];
  int len = 0;
  char digits[12];
  uint32_t m = mode;
  do {
    digits[len++] = static_cast<char>('0' + (m & 7u));
    m >>= 3;
  } while (m != 0);
  for (int i = 0; i < len; i++) buf[i] = digits[len - 1 - i];
  out.append(buf, static_cast<size_t>(len));
}

void appendModeLine(std::string& out, std::string_view what, uint32_t mode) {
  out += what;
  appendOctalMode(out, mode);
  out.push_back('\n');
}

// "a/NAME" or "/dev/null" as a header names a side.
void appendSideLabel(std::string& out, std::string_view prefix, const gitSide& s) {
  if (s.mode == kGitNone) {
    out += "/dev/null";
  } else {
    appendGitName(out, prefix, s.path);
  }
}

void appendFileLabels(std::string& out, const gitSide& o, const gitSide& n) {
  out += "--- ";
  appendSideLabel(out, "a/", o);
  out += "\n+++ ";
  appendSideLabel(out, "b/", n);
  out.push_back('\n');
}

// A hunk header that no line follows: the reasons end the file's part.
void appendCutHunk(std::string& out, const gitSide& o, const gitSide& n, std::string_view why) {
  // A side that exists is announced with one line and an absent one with 0,0. As the text that
  // follows is no hunk line, the hunk is shorter than its header says.
  out += o.mode == kGitNone ? "@@ -0,0 +" : "@@ -1 +";
  out += n.mode == kGitNone ? "0,0 @@\n" : "1 @@\n";
  appendReasons(out, why);
}

// A similarity given by the input goes before the one the caller worked out. If both are negative
// the value is unknown and its line is left out, while the two path lines are still written.
void appendRenameLines(std::string& out, const gitPatchInput& in, int similarity) {
  if (!in.renamed) return;
  if (in.similarity >= 0) similarity = in.similarity;
  if (similarity >= 0) {
    out += "similarity index ";
    out += std::to_string(similarity);
    out += "%\n";
  }
  out += "rename from ";
  appendGitName(out, "", in.old.path);
  out += "\nrename to ";
  appendGitName(out, "", in.now.path);
  out.push_back('\n');
}

// Reads the content of each side that exists, so it may be called only once both are known to be
// at hand. The mode is added only when both sides have the same one; otherwise the mode lines
// above have given it.
void appendIndexLine(std::string& out, const gitSide& o, const gitSide& n) {
  out += "index ";
  out += o.mode == kGitNone ? std::string(kZeroId) : gitBlobId(*o.content);
  out += "..";
  out += n.mode == kGitNone ? std::string(kZeroId) : gitBlobId(*n.content);
  if (o.mode != kGitNone && o.mode == n.mode) {
    out.push_back(' ');
    appendOctalMode(out, o.mode);
  }
  out.push_back('\n');
}

// git's percentage of the old content that the new one keeps, from the
// bytes of the removed lines of the hunks; below 100 for unequal content.
int similarityOf(std::string_view hunks, size_t oldSize, size_t newSize) {
  uint64_t removed = 0;
  // The file labels before the first hunk include a line that begins with "---". Counting starts
  // after the first "@@ " so that this label is not taken for a removed line.
  bool inHunk = false;
  size_t pos = 0;
  while (pos < hunks.size()) {
    size_t nl = hunks.find('\n', pos);
    if (nl == std::string_view::npos) nl = hunks.size();
    std::string_view line = hunks.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("@@ ")) {
      inHunk = true;
    } else if (inHunk && line.starts_with("-")) {
      // The leading minus counts for the line feed that the view leaves out, so the size is right
      // without a correction.
      removed += line.size();  // the removed line with its line feed
    }
  }
  const uint64_t most = std::max(oldSize, newSize);
  if (most == 0) return 100;
  // The hunks may hold escaped text, which is longer than the content, so more can be removed than
  // the old size; the result then stops at 0. With 200 old bytes, 220 new ones and 50 removed, 150
  // * 100 / 220 gives 68.
  const uint64_t kept = oldSize > removed ? oldSize - removed : 0;
  return static_cast<int>(std::min<uint64_t>(kept * 100 / most, 99));
}

// The same for bytes: what the two have in common at their ends.
int binarySimilarity(std::string_view a, std::string_view b) {
  const size_t most = std::max(a.size(), b.size());
  if (most == 0) return 100;
  size_t lead =
      static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  size_t tail = 0;
  // The bytes already matched at the front are taken off both sizes, so no byte is counted twice.
  // For "abcabc" and "abc" the front gives 3 and the tail nothing, hence 50 percent.
  while (tail < a.size() - lead && tail < b.size() - lead &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    tail++;
  }
  return static_cast<int>(std::min<uint64_t>(uint64_t{lead + tail} * 100 / most, 99));
}

// "literal N", the deflated bytes in base85 lines and an empty line; false
// when zlib fails.
bool appendLiteral(std::string& out, std::string_view data) {
  // The buffer starts at the largest size zlib may need, and compress2 sets len to what it used.
  // The result is appended only after success, so a failure leaves out as it was. The number
  // printed is the size before deflating.
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string packed(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &len,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return false;
  }
  packed.resize(len);
  out += "literal ";
  out += std::to_string(data.size());
  out.push_back('\n');
  appendGitBase85Lines(out, packed);
  out.push_back('\n');
  return true;
}

// "PREFIX+NAME" C-quoted as git quotes a name.
void appendCQuoted(std::string& out, std::string_view prefix, std::string_view name);

// At least one side must exist. The exits are in order: nothing changed, same content, content
// missing, binary, added, empty deletion, too many lines, and at last the diff. Later steps rely
// on the earlier ones, above all on the content being at hand.
void appendPart(std::string& out, const gitPatchInput& in) {
  const gitSide& o = in.old;
  const gitSide& n = in.now;
  const bool hasOld = o.mode != kGitNone;
  const bool hasNew = n.mode != kGitNone;
  const bool atHand = (!hasOld || o.content != nullptr) && (!hasNew || n.content != nullptr);
  // sameContent is taken as given, so the two sides can be the same with no content loaded. That
  // is why atHand is tested again before a size is printed.
  const bool same = hasOld && hasNew && (in.sameContent || (atHand && *o.content == *n.content));
  const bool modeChange = hasOld && hasNew && o.mode != n.mode;
  if (same && !modeChange && !in.renamed) {
    if (atHand) out += "content: the same " + std::to_string(o.content->size()) + " bytes\n";
    return;
  }

  out += "diff --git ";
  // If one side does not exist, its name is taken from the other, since this line needs two names
  // and never /dev/null.
  appendGitName(out, "a/", hasOld ? o.path : n.path);
  out.push_back(' ');
  appendGitName(out, "b/", hasNew ? n.path : o.path);
  out.push_back('\n');
  if (!hasOld) {
    appendModeLine(out, "new file mode ", n.mode);
  } else if (!hasNew) {
    appendModeLine(out, "deleted file mode ", o.mode);
  } else if (modeChange) {
    appendModeLine(out, "old mode ", o.mode);
    appendModeLine(out, "new mode ", n.mode);
  }
  if (same) {
    appendRenameLines(out, in, 100);
    if (atHand) out += "content: the same " + std::to_string(o.content->size()) + " bytes\n";
    return;
  }
  // Without the content no blob id can be made, so this form has no index line and no similarity
  // worked out here.
  if (!atHand) {
    appendRenameLines(out, in, -1);
    appendFileLabels(out, o, n);
    appendCutHunk(out, o, n, in.why);
    return;
  }

  static const std::string kEmpty;
  const std::string& ob = hasOld ? *o.content : kEmpty;
  const std::string& nb = hasNew ? *n.content : kEmpty;
  const bool plain = isPlainText(ob) && isPlainText(nb);
  // A binary patch goes before the escaped text form when both are asked for.
  if (!plain && (in.binaryPatch || !in.text)) {
    std::string literals;
    // The new content comes first and the old one second, as git expects the forward change and
    // then the reverse. If either fails both are dropped, and the part falls back to the line that
    // says the files differ.
    if (in.binaryPatch && !(appendLiteral(literals, nb) && appendLiteral(literals, ob))) {
      literals.clear();
    }
    appendRenameLines(out, in, binarySimilarity(ob, nb));
    appendIndexLine(out, o, n);
    if (!literals.empty()) {
      out += "GIT binary patch\n";
      out += literals;
    } else {
      out += "Binary files ";
      appendSideLabel(out, "a/", o);
      out += " and ";
      appendSideLabel(out, "b/", n);
      out += " differ\n";
      // GNU patch takes that line for a change it need not make: a hunk
      // cut short makes both tools refuse the file.
      std::string line;
      appendBinaryLine(line, hasOld ? &ob : nullptr, hasNew ? &nb : nullptr);
      appendCutHunk(out, o, n, line);
      return;
    }
    appendBinaryLine(out, hasOld ? &ob : nullptr, hasNew ? &nb : nullptr);
    return;
  }

  // Text, or bytes shown escaped (--text) in a part both tools refuse.
  std::string eo, en;
  // Both sides are escaped even if only one needs it. Escaping doubles backslashes, so an escaped
  // side compared with a raw one would show differences that do not exist.
  if (!plain) {
    eo = escapeText(ob);
    en = escapeText(nb);
  }
  const std::string_view to = plain ? std::string_view(ob) : std::string_view(eo);
  const std::string_view tn = plain ? std::string_view(nb) : std::string_view(en);
  constexpr std::string_view kEscaped =
      "cannot apply: bytes shown escaped (--text), so patch and git apply refuse this file\n";

  if (!hasOld) {
    appendIndexLine(out, o, n);
    if (!plain) out += kEscaped;
    if (nb.empty()) {
      out += "content: empty\n";
      return;
    }
    // The hunk's header counts every line; a cap leaves it short.
    const size_t total = countLines(tn);
    const size_t shown = std::min(total, in.addedLines);
    out += "--- /dev/null\n+++ ";
    appendGitName(out, "b/", n.path);
    out += "\n@@ -0,0 +1";
    // A count of one is left out of the header, as is usual in unified diffs.
    if (total != 1) {
      out.push_back(',');
      out += std::to_string(total);
    }
    out += " @@\n";
    size_t pos = 0;
    for (size_t i = 0; i < shown; i++) {
      size_t nl = tn.find('\n', pos);
      out.push_back('+');
      if (nl == std::string_view::npos) {
        out.append(tn.substr(pos));
        out += "\n\\ No newline at end of file\n";
        pos = tn.size();
      } else {
        out.append(tn.substr(pos, nl + 1 - pos));
        pos = nl + 1;
      }
    }
    // With 500 lines and a cap of 200 the header still says 1,500 and this line says 300 more. As
    // those lines are missing, the hunk is refused and a shortened file is not created.
    if (shown < total) {
      out += "... ";
      out += std::to_string(total - shown);
      out += " more lines not shown\n";
    } else if (!plain) {
      // An escaped text shown in full would be a valid hunk and would create a file with the
      // escapes in it. The cut hunk after it prevents that.
      appendCutHunk(out, o, n, kEscaped);
    }
    return;
  }

  // An empty file has no line to remove, so its deletion has no hunk.
  if (!hasNew && ob.empty()) {
    appendIndexLine(out, o, n);
    out += "content: empty\n";
    return;
  }
  if (countLines(ob) > in.maxLines || countLines(nb) > in.maxLines) {
    appendRenameLines(out, in, -1);
    appendFileLabels(out, o, n);
    appendCutHunk(out, o, n,
                  "cannot show: more than " + std::to_string(in.maxLines) + " lines a side\n");
    return;
  }
  // The hunks are built in a string of their own, because the rename lines stand before them but
  // need them to work out the similarity. If the diff fails, nothing of it has reached the output
  // and only its reason is printed.
  std::string hunks, why;
  std::string oldLabel, newLabel;
  appendSideLabel(oldLabel, "a/", o);
  appendSideLabel(newLabel, "b/", n);
  if (!appendUnifiedDiff(hunks, oldLabel, to, newLabel, tn, &why)) {
    appendRenameLines(out, in, -1);
    appendFileLabels(out, o, n);
    appendCutHunk(out, o, n, "cannot show: " + why + "\n");
    return;
  }
  appendRenameLines(out, in, similarityOf(hunks, ob.size(), nb.size()));
  appendIndexLine(out, o, n);
  if (!plain) out += kEscaped;
  out += hunks;
  if (!plain) appendCutHunk(out, o, n, kEscaped);
}

}  // namespace

// Types other than a file or a link get kGitNone and so look like a side that does not exist. For
// "100755" the third digit from the end is 7, which is odd, so the file is executable; for
// "100644" it is 6. A mode too short to have that digit gives a plain file.
uint32_t gitModeOf(std::string_view type, std::string_view mode) {
  if (type == "l") return kGitLink;
  if (type != "f") return kGitNone;
  // The owner's execute bit is the third digit from the end.
  if (mode.size() >= 3) {
    const char c = mode[mode.size() - 3];
    if (c >= '0' && c <= '7' && ((c - '0') & 1) != 0) return kGitExec;
  }
  return kGitFile;
}

bool isPlainText(std::string_view s) {
  bool ok = true;
  visitPlain(
      s, [](std::string_view) {}, [&ok](unsigned char) { ok = false; });
  return ok;
}

// Backslashes in the text are doubled, so a typed \x1b comes out as \\x1b and cannot be mistaken
// for an escaped ESC byte. Line feeds pass unchanged, which keeps the number of lines the same.
std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  visitPlain(
      s,
      [&out](std::string_view run) {
        size_t pos = 0;
        while (pos < run.size()) {
          size_t b = run.find('\\', pos);
          if (b == std::string_view::npos) {
            out.append(run.substr(pos));
            break;
          }
          out.append(run.substr(pos, b - pos));
          out += "\\\\";
          pos = b + 1;
        }
      },
      [&out](unsigned char c) { appendHexByte(out, c); });
  return out;
}

void appendGitName(std::string& out, std::string_view prefix, std::string_view name) {
  // patch reads a name up to a blank next to a slash as the name's end.
  const bool quoted =
      !name.empty() &&
      (name.front() == ' ' || name.back() == ' ' || name.find("/ ") != std::string_view::npos ||
       name.find(" /") != std::string_view::npos ||
       name.find_first_of("\"\\") != std::string_view::npos || !allPrintable(name, invisibleChar));
  // When the name needs quotes the prefix goes inside them too. Printable names that are not ASCII
  // stay bare here, unlike in appendGitPath.
  if (!quoted) {
    out += prefix;
    out += name;
    return;
  }
  appendCQuoted(out, prefix, name);
}

namespace {

void appendCQuoted(std::string& out, std::string_view prefix, std::string_view name) {
  out.push_back('"');
  auto put = [&out](unsigned char c) {
    switch (c) {
      case '\a': out += "\\a"; return;
      case '\b': out += "\\b"; return;
      case '\t': out += "\\t"; return;
      case '\n': out += "\\n"; return;
      case '\v': out += "\\v"; return;
      case '\f': out += "\\f"; return;
      case '\r': out += "\\r"; return;
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      default: break;
    }
    // Three octal digits are written for each such byte, so a digit that follows in the name is
    // not read as part of the escape. The byte 0xc3 becomes \303.
    if (c < 0x20 || c >= 0x7F) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + (c >> 6)));
      out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (c & 7)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  };
  for (char c : prefix) put(static_cast<unsigned char>(c));
  for (char c : name) put(static_cast<unsigned char>(c));
  out.push_back('"');
}

}  // namespace

// Quotes the whole name as soon as one byte is not printable ASCII or is a quote or backslash.
// Nothing has been appended by then, so the quoted form can start afresh. Blanks alone do not
// cause quoting.
void appendGitPath(std::string& out, std::string_view name) {
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      appendCQuoted(out, "", name);
      return;
    }
  }
  out += name;
}

std::string gitBlobId(std::string_view data) {
  // The digest is fetched and its context made once: set up per call, they
  // cost more than the digest of a small file.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  // One context serves all calls and is set up anew by each, so two calls must not run at the same
  // time.
  static EVP_MD_CTX* const ctx = EVP_MD_CTX_new();
  char head[32];
  // A blob's id is the SHA-1 of "blob SIZE", a NUL and the content. The added 1 takes in the NUL
  // that snprintf writes: for 5 bytes the head has 6 characters and is hashed as 7. A failing
  // snprintf gives 0, which the test below rejects.
  const int headLen = std::snprintf(head, sizeof head, "blob %zu", data.size()) + 1;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string hex;
  if (sha1 != nullptr && ctx != nullptr && headLen > 1 &&
      EVP_DigestInit_ex2(ctx, sha1, nullptr) == 1 &&
      EVP_DigestUpdate(ctx, head, static_cast<size_t>(headLen)) == 1 &&
      EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(ctx, md, &len) == 1) {
    appendHex(hex, md, len);
  }
  // A digest that cannot be taken gives an id no blob has.
  if (hex.size() != kZeroId.size()) hex = std::string(kZeroId);
  return hex;
}

void appendGitBase85Lines(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    const size_t n = std::min<size_t>(left, 52);
    // The first letter tells how many bytes the line holds: A to Z for 1 to 26 and a to z for 27
    // to 52, so a full line starts with z.
    out.push_back(n <= 26 ? static_cast<char>('A' + n - 1) : static_cast<char>('a' + n - 27));
    // Four bytes, highest first, make one number that is written as five digits in base 85, filled
    // in from the last. A short last group is padded with zeros, and the length letter tells the
    // reader to drop them: 5 bytes give the letter E and ten digits.
    for (size_t i = 0; i < n; i += 4) {
      uint32_t acc = 0;
      for (size_t j = 0; j < 4; j++) {
        acc = acc << 8 | (i + j < n ? p[i + j] : 0u);
      }
      char group[5];
      for (int k = 4; k >= 0; k--) {
        group[k] = kAlphabet[acc % 85];
        acc /= 85;
      }
      out.append(group, 5);
    }
    out.push_back('\n');
    p += n;
    left -= n;
  }
}

void appendGitPatch(std::string& out, const gitPatchInput& in) {
  const bool hasOld = in.old.mode != kGitNone;
  const bool hasNew = in.now.mode != kGitNone;
  // True when exactly one of the two sides is a link. The deletion is written first, since both
  // parts may name the same path, and renamed is cleared because neither part is a rename by
  // itself.
  if (hasOld && hasNew && (in.old.mode == kGitLink) != (in.now.mode == kGitLink)) {
    // git has no type change: the old path goes, the new one comes.
    gitPatchInput gone = in;
    gone.now = {};
    gone.renamed = false;
    gone.sameContent = false;
    appendPart(out, gone);
    gitPatchInput come = in;
    come.old = {};
    come.renamed = false;
    come.sameContent = false;
    appendPart(out, come);
    return;
  }
  if (!hasOld && !hasNew) return;
  appendPart(out, in);
}

// A result left at its defaults means that there is nothing to list. A rename or a new mode with
// equal content is listed all the same, with both counts at zero.
gitLineCounts countGitLines(const gitPatchInput& in) {
  using form = gitLineCounts::form;
  const gitSide& o = in.old;
  const gitSide& n = in.now;
  const bool hasOld = o.mode != kGitNone;
  const bool hasNew = n.mode != kGitNone;
  gitLineCounts r;
  if (!hasOld && !hasNew) return r;
  const bool sameMode = o.mode == n.mode && !in.renamed;
  // Tested before the content is looked at, so that a file known to be the same needs none loaded.
  if (in.sameContent && sameMode) return r;
  if ((hasOld && o.content == nullptr) || (hasNew && n.content == nullptr)) {
    r.what = form::unknown;
    r.why = in.why.empty() ? std::string_view("cannot show: the content is not at hand\n") : in.why;
    return r;
  }
  static const std::string kEmpty;
  const std::string& ob = hasOld ? *o.content : kEmpty;
  const std::string& nb = hasNew ? *n.content : kEmpty;
  const bool same = hasOld && hasNew && ob == nb;
  if (same && sameMode) return r;
  // git's rule for these forms: a NUL in the first 8000 bytes of a side.
  auto binary = [](std::string_view s) {
    return std::memchr(s.data(), 0, std::min<size_t>(s.size(), 8000)) != nullptr;
  };
  // This looks for a NUL and does not use isPlainText, so a file with other control bytes is still
  // counted in lines here although the patch may treat it as binary. For a binary file the two
  // counts are sizes in bytes.
  if (binary(ob) || binary(nb)) {
    r.what = form::binary;
    if (!same) {
      r.added = nb.size();
      r.deleted = ob.size();
    }
    return r;
  }
  r.what = form::text;
  if (same) return r;
  // With one side empty, all lines of the other are added or deleted. No diff is needed, so the
  // line limit below does not apply to these two cases.
  if (!hasOld || ob.empty()) {
    r.added = countLines(nb);
    return r;
  }
  if (!hasNew || nb.empty()) {
    r.deleted = countLines(ob);
    return r;
  }
  if (countLines(ob) > in.maxLines || countLines(nb) > in.maxLines) {
    r.what = form::unknown;
    r.why = "cannot show: more than " + std::to_string(in.maxLines) + " lines a side\n";
    return r;
  }
  std::string why;
  // The counts go to locals first, so a diff that fails leaves those in the result at their
  // defaults, with only the reason filled in.
  size_t added = 0, deleted = 0;
  if (!countDiffLines(ob, nb, &added, &deleted, &why)) {
    r.what = form::unknown;
    r.why = "cannot show: " + why + "\n";
    return r;
  }
  r.added = added;
  r.deleted = deleted;
  return r;
}

}  // namespace vk
