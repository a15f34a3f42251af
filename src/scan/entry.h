// The entry record: one inventoried path and its attributes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/deadline.h"
#include "base/error.h"
#include "base/io.h"

namespace vk {

// The type letters a record's Type ("t") holds: what entryType gives for a
// file mode. Records read back may carry any other text.
inline constexpr char kTypeFile[] = "f";
inline constexpr char kTypeDir[] = "d";
inline constexpr char kTypeLink[] = "l";
inline constexpr char kTypeSocket[] = "s";
inline constexpr char kTypeFifo[] = "p";
inline constexpr char kTypeDevice[] = "b";  // block and character devices alike
inline constexpr char kTypeOther[] = "?";

// One inventoried path. The walk reuses one record for every path, so its
// strings keep their capacity; clear() empties it for the next path.
struct manifestEntry {
  std::string Path;        // "p": the path as walked
  std::string PathB64;     // "pb": base64 of Path, only when Path is not well-formed UTF-8
  std::string Type;        // "t": type letter
  int64_t Size = 0;        // "s": regular files only
  double Mtim = 0;         // "m": seconds since the epoch
  std::string Mode;        // "mode": six octal digits
  int64_t UID = 0;         // "u"
  int64_t GID = 0;         // "g"
  std::string Link;        // "lt": link target as stored
  std::string Hash;        // "h": SHA-256 of the content, lower-case hex
  std::string SetId;       // "ms": set-user-id, set-group-id and sticky bits, four octal digits
  std::string Rdev;        // "rd": a device node's kind and number, "c1:3" or "b8:0"
  int64_t HashFailed = 0;  // "he": 1 when the digest was asked for but could not be taken
  int64_t Ino = 0;         // "i": inode number (strict records)
  int64_t Dev = 0;         // "dv": device of the file system (strict records)
  double Btim = 0;         // "bt": birth time, where the file system keeps one
  double Ctim = 0;         // "c": status-change time
  std::string Xattrs;      // "xa": extended attributes
  int64_t Links = 0;       // "nl": link count (strict records; its presence: the full strict set)
  std::string Flags;       // "fl": file flags, letters as lsattr shows them
  std::string RacyHash;    // "rh": SHA-256 of a racy file's content (strict records)
  int64_t RacyOver = 0;    // "rx": 1 for a racy file left undigested over the caps
  std::string XattrGaps;   // "xn": the attribute namespaces the run could not list
  // Not a key: the record was made with --strict (written) or carries a key
  // that only strict records have (read back).
  bool Strict = false;

  void clear() {
    Path.clear();
    PathB64.clear();
    Type.clear();
    Size = 0;
    Mtim = 0;
    Mode.clear();
    UID = 0;
    GID = 0;
    Link.clear();
    Hash.clear();
    SetId.clear();
    Rdev.clear();
    HashFailed = 0;
    Ino = 0;
    Dev = 0;
    Btim = 0;
    Ctim = 0;
    Xattrs.clear();
    Links = 0;
    Flags.clear();
    RacyHash.clear();
    RacyOver = 0;
    XattrGaps.clear();
    Strict = false;
  }
};

// The manifest schema: one row per field of manifestEntry, in the order the
// keys stand on a manifest line. The line writer, the line reader and the
// round-trip checks all go by this table; a new key is one row here (and the
// member above).
enum class fieldKind : uint8_t {
  text,     // a JSON string of any length
  word,     // a JSON string that is short and plain ASCII as a rule (type, mode)
  integer,  // a signed 64-bit integer
  real,     // a 64-bit float
};
enum class presence : uint8_t {
  always,    // written in every record
  nonEmpty,  // left out when empty, 0 (also -0) or, for a float, not finite
  strict,    // written in every strict record and only there; reading it marks the record strict
};
// What a difference in the field means when two records of a path are
// compared.
enum class fieldRole : uint8_t {
  path,      // names the record; never compared
  content,   // counted by the change rule in every mode (type, size, time, link target)
  property,  // shown by the report as a properties change; counted only under --strict
  digest,    // the content digest and its failure, compared by the change rule's own terms
  strict,    // compared only between two strict records, and then counted
  scope,     // says what the record's other fields cover; never compared itself
};
struct manifestField {
  const char* key;
  fieldKind kind;
  presence when;
  fieldRole role;
  // Exactly one of these is set, as kind says (text and word: `text`).
  std::string manifestEntry::*text = nullptr;
  int64_t manifestEntry::*integer = nullptr;
  double manifestEntry::*real = nullptr;
};
inline constexpr manifestField kManifestFields[] = {
    {"p", fieldKind::text, presence::always, fieldRole::path, &manifestEntry::Path},
    {"pb", fieldKind::text, presence::nonEmpty, fieldRole::path, &manifestEntry::PathB64},
    {"t", fieldKind::word, presence::always, fieldRole::content, &manifestEntry::Type},
    {"s", fieldKind::integer, presence::nonEmpty, fieldRole::content, nullptr,
     &manifestEntry::Size},
    {"m", fieldKind::real, presence::nonEmpty, fieldRole::content, nullptr, nullptr,
     &manifestEntry::Mtim},
    {"mode", fieldKind::word, presence::nonEmpty, fieldRole::property, &manifestEntry::Mode},
    {"u", fieldKind::integer, presence::always, fieldRole::property, nullptr, &manifestEntry::UID},
    {"g", fieldKind::integer, presence::always, fieldRole::property, nullptr, &manifestEntry::GID},
    {"lt", fieldKind::text, presence::nonEmpty, fieldRole::content, &manifestEntry::Link},
    {"h", fieldKind::text, presence::nonEmpty, fieldRole::digest, &manifestEntry::Hash},
    {"ms", fieldKind::word, presence::nonEmpty, fieldRole::property, &manifestEntry::SetId},
    {"rd", fieldKind::word, presence::nonEmpty, fieldRole::property, &manifestEntry::Rdev},
    {"he", fieldKind::integer, presence::nonEmpty, fieldRole::digest, nullptr,
     &manifestEntry::HashFailed},
    {"i", fieldKind::integer, presence::strict, fieldRole::strict, nullptr, &manifestEntry::Ino},
    {"dv", fieldKind::integer, presence::strict, fieldRole::strict, nullptr, &manifestEntry::Dev},
    {"bt", fieldKind::real, presence::nonEmpty, fieldRole::strict, nullptr, nullptr,
     &manifestEntry::Btim},
    {"c", fieldKind::real, presence::nonEmpty, fieldRole::strict, nullptr, nullptr,
     &manifestEntry::Ctim},
    {"xa", fieldKind::text, presence::nonEmpty, fieldRole::strict, &manifestEntry::Xattrs},
    {"nl", fieldKind::integer, presence::nonEmpty, fieldRole::strict, nullptr,
     &manifestEntry::Links},
    {"fl", fieldKind::word, presence::nonEmpty, fieldRole::strict, &manifestEntry::Flags},
    {"rh", fieldKind::text, presence::nonEmpty, fieldRole::strict, &manifestEntry::RacyHash},
    {"rx", fieldKind::integer, presence::nonEmpty, fieldRole::strict, nullptr,
     &manifestEntry::RacyOver},
    {"xn", fieldKind::word, presence::nonEmpty, fieldRole::scope, &manifestEntry::XattrGaps},
};

// Whether a strict record carries the full strict set: the link count, the
// file flags and every attribute namespace the listing returned. Strict
// records written before these existed carry none of them; two records are
// compared on what both recorded (strictImage, differingFields).
inline bool fullStrict(const manifestEntry& e) { return e.Links != 0; }
// The keys only a full strict record has.
constexpr bool fullStrictKey(std::string_view key) {
  return key == "nl" || key == "fl" || key == "rh" || key == "rx" || key == "xn";
}
inline constexpr size_t kManifestFieldCount = std::size(kManifestFields);
// The longest key, for fixed-size buffers that hold keys.
inline constexpr size_t kLongestManifestKey = [] {
  size_t m = 0;
  for (const manifestField& f : kManifestFields) {
    size_t n = 0;
    while (f.key[n] != 0) n++;
    if (n > m) m = n;
  }
  return m;
}();

// A set of fields, one bit per row of kManifestFields: wide enough for the
// table, which may not outgrow 64 rows.
static_assert(kManifestFieldCount <= 64, "a field set holds at most 64 fields: widen fieldSet");
using fieldSet = std::conditional_t<(kManifestFieldCount <= 32), uint32_t, uint64_t>;

// The bit of the row with key `key`; 0 for no row.
constexpr fieldSet fieldBit(std::string_view key) {
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (key == kManifestFields[i].key) return fieldSet{1} << i;
  }
  return 0;
}
// The rows with the given role.
constexpr fieldSet fieldsWithRole(fieldRole r) {
  fieldSet s = 0;
  for (size_t i = 0; i < kManifestFieldCount; i++) {
    if (kManifestFields[i].role == r) s |= fieldSet{1} << i;
  }
  return s;
}

// Set-id and sticky bits of a mode as "ms" writes them: four octal digits,
// empty for none.
void setIdText(mode_t mode, std::string& out);
// Kind and number of a device node as "rd" writes them ("c1:3", "b8:0"),
// empty for anything else.
void deviceText(mode_t mode, dev_t rdev, std::string& out);

// The key of the first field in which a and b differ, or nullptr when none
// does. Floats are compared bit for bit when bitExact, else with == (so -0
// equals 0).
const char* firstDifference(const manifestEntry& a, const manifestEntry& b, bool bitExact);

// The attribute record of a path: its lstat result, and where the path can
// be reached again relative to its directory. dirfd and name are valid only
// while the handler for this path runs; dirfd is AT_FDCWD for the root.
struct fileInfo {
  struct stat st {};     // the lstat result (read through statx)
  uint64_t mountId = 0;  // the mount the path lies on, when mountIdKnown
  bool mountIdKnown = false;
  int64_t birthSec = 0;  // birth time, when the file system keeps one
  uint32_t birthNsec = 0;
  bool birthKnown = false;
  uint64_t flags = 0;  // the file flags statx reports (kFileFlagBits), each within its mask
  int dirfd = -1;
  const char* name = nullptr;
};

// The attribute record of `name` under dirfd, the link itself and never an
// automount trigger, read through env with one statx call (one fstatat where
// the kernel has no statx). Fills info.st, the mount ID and the birth time,
// leaving dirfd and name alone. Returns 0 or an errno value.
int statEntryAt(Env* env, int dirfd, const char* name, fileInfo& info);

// The file flags statx reports in stx_attributes, and the letter of each in
// "fl" (lsattr's letters), in the order "fl" writes them.
struct fileFlag {
  uint64_t bit;
  char letter;
};
inline constexpr fileFlag kFileFlags[] = {
    {0x10, 'i'},      // STATX_ATTR_IMMUTABLE
    {0x20, 'a'},      // STATX_ATTR_APPEND
    {0x40, 'd'},      // STATX_ATTR_NODUMP
    {0x04, 'c'},      // STATX_ATTR_COMPRESSED
    {0x800, 'E'},     // STATX_ATTR_ENCRYPTED
    {0x100000, 'V'},  // STATX_ATTR_VERITY
    {0x200000, 'x'},  // STATX_ATTR_DAX
};
inline constexpr uint64_t kFileFlagBits = [] {
  uint64_t m = 0;
  for (const fileFlag& f : kFileFlags) m |= f.bit;
  return m;
}();
// The letters of flags as "fl" writes them, empty for none.
void flagsText(uint64_t flags, std::string& out);

// Type letter of a file mode: one of the kType constants above.
const char* entryType(mode_t mode);
// File-type bits of the mode string: 0100000, 040000, 0120000 or 0.
uint32_t fileTypeBits(mode_t mode);
// Device number of the file system holding the file, and whether known.
std::pair<uint64_t, bool> statDevice(const fileInfo& info);

// Fills UID, GID, Mode and Mtim of e from the attribute record.
void fillStatFields(const struct stat& st, manifestEntry& e);
// Modification time in seconds: (sec*1e9 + nsec) wrapped to int64, converted
// to double, divided by 1e9.
double mtimeSeconds(int64_t sec, int64_t nsec);

// SHA-256 of the regular file `name` under dirfd (path names it in errors),
// as 64 lower-case hex digits written into *hex. The file must still be the
// one `want` describes, and only its first want.st_size bytes are read (fewer
// when it has shrunk), so a growing file cannot hold the caller. Before each
// read but the first the deadline is checked; once it has passed, hashing
// stops with the error "read PATH: deadline passed after N of M bytes" and
// *timedOut (when given) is set. On every error *hex is empty.
Status hashFile(Env* env, int dirfd, const char* name, std::string_view path,
                const struct stat& want, std::string* hex, const Deadline& deadline = Deadline(),
                bool* timedOut = nullptr);

}  // namespace vk
