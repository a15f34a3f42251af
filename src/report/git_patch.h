// One file's part of a content diff in git's form, so that `git apply` and
// `patch -p1` given the whole output rebuild the end tree exactly or refuse:
//
//   diff --git a/OLD b/NEW
//   new file mode M | deleted file mode M | old mode M / new mode M
//   similarity index N% / rename from OLD / rename to NEW
//   index SHA1..SHA1[ M]
//   --- a/OLD / +++ b/NEW, hunks          (text)
//   Binary files a/OLD and b/NEW differ   (binary)
//   GIT binary patch / literal N ...      (binary, with `binaryPatch`)
//
// A file that cannot be shown whole (a side not at hand, cut to a line cap,
// or bytes shown escaped) gets a hunk cut short: a hunk header and then a
// line that is no hunk line ("cannot show: ...", "... N more lines not
// shown", "cannot apply: ..."), which both tools refuse as a corrupt patch.
// No byte of content that a terminal acts on is written as it is.
//
// Pure functions over a plain input; the caller finds the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

// git's modes: the only ones its patches carry.
constexpr uint32_t kGitNone = 0;  // no such side (or a type git has no mode for)
constexpr uint32_t kGitFile = 0100644;
constexpr uint32_t kGitExec = 0100755;
constexpr uint32_t kGitLink = 0120000;

// git's mode of a manifest record: its type letter and its "mode" (octal
// digits, permission bits in the last three). Regular files are 100755
// when the owner may execute them, else 100644; links 120000; every other
// type kGitNone.
uint32_t gitModeOf(std::string_view type, std::string_view mode);

struct gitSide {
  std::string_view path;  // the member name (no "a/" or "b/"), raw bytes
  uint32_t mode = kGitNone;
  // The bytes (a file's content, a link's target), null when not at hand.
  const std::string* content = nullptr;
};

struct gitPatchInput {
  gitSide old, now;
  bool renamed = false;
  // A rename paired by the likeness of its contents: the similarity its
  // line shows, written in the header; -1 to compute git's from the hunks.
  int similarity = -1;
  // The content is known to be unchanged without being at hand (a change
  // of attributes alone): only the mode and rename lines are written.
  bool sameContent = false;
  // Why a side's content is not at hand: whole lines, each ending in a
  // line feed and beginning "cannot " (control bytes in them are escaped).
  std::string_view why;
  bool text = false;         // --text: content that is not text, escaped
  bool binaryPatch = false;  // --binary: git's binary patch
  size_t addedLines = 200;   // lines shown of a whole added file
  size_t maxLines = 50000;   // lines of a side diffed at all
};

// Content shown as text: well-formed UTF-8 without NUL, C0 controls other
// than TAB, LF and a CR just before LF, DEL or C1 controls.
bool isPlainText(std::string_view s);

// The text with every byte that isPlainText rejects written "\xNN" and
// each backslash "\\"; line feeds stay.
std::string escapeText(std::string_view s);

// A name as git writes it: "PREFIX+NAME" as it is, or C-quoted ("...",
// \a \b \t \n \v \f \r \" \\ and octal for other control bytes and every
// byte from 0x80) when it or a component begins or ends with a blank or
// holds a control
// byte, DEL, '"', '\\', invalid UTF-8 or a character that is not
// printable or shows as nothing.
void appendGitName(std::string& out, std::string_view prefix, std::string_view name);

// A path as git's --stat and --numstat write it under core.quotePath: as
// it is, or C-quoted as appendGitName quotes when it holds a control byte,
// DEL, '"', '\\' or any byte from 0x80.
void appendGitPath(std::string& out, std::string_view name);

// git's blob id: SHA-1 of "blob N\0" and the bytes, in lower-case hex.
std::string gitBlobId(std::string_view data);

// git's base85 (the alphabet of its binary patches) of data, in lines of
// up to 52 bytes each led by their length ('A' for 1 ... 'z' for 52).
void appendGitBase85Lines(std::string& out, std::string_view data);

// Appends the file's part: nothing when there is nothing git would write
// (no mode change, no rename and the same content: the caller says so in
// its own words); a type change between a file and a link as a deletion
// and an addition. Lines that only inform ("binary: ...", "content: the
// same N bytes", "content: empty") follow the part. libgit2's failure to
// diff is a refusal with its reason.
void appendGitPatch(std::string& out, const gitPatchInput& in);

// What git's --numstat and --stat say of one file's part.
struct gitLineCounts {
  enum class form {
    none,     // git lists nothing: the same content and mode
    text,     // lines added and deleted
    binary,   // git's binary rule: a NUL in the first 8000 bytes of a side
    unknown,  // a side's content is not at hand
  };
  form what = form::none;
  // text: the lines added and deleted; binary: the sizes of the new and the
  // old side, both 0 when the content is the same.
  uint64_t added = 0, deleted = 0;
  std::string why;  // unknown: whole lines, as gitPatchInput::why
};

// The counts of the part appendGitPatch would write for `in` (a type
// change between a file and a link counted as one file, as git counts it).
// Two sides whose lines are over in.maxLines, or that libgit2 cannot diff,
// are unknown.
gitLineCounts countGitLines(const gitPatchInput& in);

}  // namespace vk
