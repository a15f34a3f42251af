// The line formats of a change record: a line per change in text or JSON,
// the records of a list for scripts, and the header of counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/compare.h"

namespace vk {

enum class reportFormat { text, json, html };

// A set of kinds of change, one bit per reportKind.
constexpr unsigned kindBit(reportKind k) { return 1u << static_cast<unsigned>(k); }
// Whether a filter (a set of kindBit, all kinds when 0) lets a change of
// kind k through.
constexpr bool kindShown(unsigned filter, reportKind k) {
  return filter == 0 || (filter & kindBit(k)) != 0;
}

// Reads kind letters ("A", "AM", ...; each of A D M P R N, in any order) into
// a set; false for an empty text or another character.
bool parseKindLetters(std::string_view s, unsigned* set);

// How the lines of a list are written.
struct lineForm {
  reportFormat format = reportFormat::text;
  bool nameOnly = false;  // the path alone (a rename's new path)
  bool nul = false;       // records end with NUL, paths raw
};

// The letter of a kind: A D M P R N.
char kindLetter(reportKind k);

// The longest value, escaped, that the reasons show as it is; a longer one
// is shown by a digest.
inline constexpr size_t kReasonValueMax = 128;

// The reasons of a text line, tokens joined by ",", none holding a blank:
// for each differing field "KEY=OLD>NEW" (appendIsoTime for times, a
// digest by its first 12 hex digits, a text with every byte outside
// printable ASCII, blank, ",", "=", ">" and "%" as "%XX", and as
// "%sha256:" and 16 hex digits of its digest when that is longer than
// kReasonValueMax); "ms" and "xa" as tokens of what changed in them
// ("ms+4000", "cap+NAME", "acl-ENTRY", "xa~NAME=OLD>NEW", ...);
// "entries=N" for a directory moved whole; "-" for none. An added entry
// shows what a reviewer looks for in its record: "mode=VALUE" when group-
// or world-writable (or not six octal digits), set-id bits and capabilities and ACLs as gained,
// "rd=VALUE"; "-" for none. A path not reached: "stopped=RUN" (begin or
// end).
void appendReasons(std::string& out, const reportChange& c);

// Appends a time in seconds since the epoch in ISO 8601 UTC, from the
// shortest digits that read back as v (the digits the manifest holds):
// "2026-12-18T07:34:18.123456Z", without a fraction for a whole second.
// False (nothing appended) for a value that is not finite or outside the
// years 0000 to 9999.
bool appendIsoTime(std::string& out, double v);

// The members of a change's JSON object, without the braces and without
// "diff" and the records (appendJsonRecords).
void appendJsonMembers(std::string& out, const reportChange& c);

// The members "begin_attrs" (when the change has a begin record) and
// "end_attrs" (an end record), each with a comma before it: the record's
// fields as its manifest line holds them, the path's aside, each time
// followed by its ISO form ("m_iso": appendIsoTime, null when it has none).
void appendJsonRecords(std::string& out, const reportChange& c);

// Appends the line of one change, line feed included.
//   text: "C T FIELDS PATH", C one of A D M P, T the type letter ("?" for
//         a type that is not one printable character), FIELDS the reasons
//         (appendReasons), PATH as appendShownPath writes it.
//   json: {"change":...,"t":...,"p":...,"pb":...,"begin":{...},"end":{...},
//         "begin_attrs":{...},"end_attrs":{...}} with "pb" only when the
//         record has one, "begin" and "end" holding the differing fields'
//         values, only for modified and properties, and the records of the
//         sides the change has (appendJsonRecords).
//   A rename reads "R T FIELDS OLD -> NEW" (FIELDS "-" when nothing else
//   differs; a directory moved whole adds "entries=N"), and in JSON
//   "change":"renamed" with the new path in "p"/"pb" and the old in
//   "op"/"opb", and "entries" for a directory moved whole.
//   A path not reached reads "N T stopped=RUN PATH", and in JSON
//   "change":"not_reached" with "stopped" (the run, "begin" or "end") and
//   "after"/"afterb", the last path of that run's manifest (absent when it
//   holds none).
//   With a diff, the JSON object ends with it as "diff"; the text line
//   leaves it to the caller.
//   With a verdict (rules), the text line begins "VERDICT@RULE " (so that
//   it splits at its first four blanks) and the JSON object carries
//   "verdict" and "rule" after the paths.
void appendChangeLine(std::string& out, reportFormat f, const reportChange& c);

// Appends the record of one change in a list's form: as appendChangeLine,
// or the path alone; with `nul`, paths raw and each record ended by NUL (a
// rename's two paths each ended by NUL).
void appendListRecord(std::string& out, const lineForm& f, const reportChange& c);

// Appends a raw path for people: as it is when it is printable UTF-8 that
// does not begin with '"', begins and ends with no blank and holds no
// invisibleChar, else in the quoted form with the invisible characters
// escaped too.
void appendShownPath(std::string& out, std::string_view raw);

// The characters that show as nothing (Default_Ignorable_Code_Point of
// Unicode 15.1, the Hangul fillers among them).
bool invisibleChar(char32_t c);

// What a run stopped early did to the report, in one sentence without a
// line feed: "the end run stopped early after PATH: N paths past it not
// reached" (PATH as appendShownPath writes it), or "the end run stopped
// early before its first path: N paths not reached".
std::string stopSentence(const runStop& s);

// The header line for a terminal:
// "added A, modified M, deleted D, properties only P; security-relevant S\n"
// (S the security-relevant changes among them); with `all` (the counts
// before --path selected `c`, `securityAll` the security-relevant among
// them), each count reads "N of M"; and when the list shows renames, before
// the line feed "; shown as renames: R added and R deleted", R the added
// paths (as many deleted ones) the renames stand for.
std::string countsHeader(const changeCounts& c, const changeCounts* all = nullptr,
                         uint64_t renamedPaths = 0, uint64_t security = 0,
                         uint64_t securityAll = 0);

// The bytes a change wrote: the end size of an added regular file, and of a
// modified or renamed one whose content may have changed; 0 for everything
// else. Content counts as unchanged when the type and size are the same and
// either the modification time is too or both records carry the same
// content digest: a change of mode, owner, group, set-id bits or the strict
// keys alone writes nothing.
uint64_t writtenBytes(const reportChange& c);

}  // namespace vk
