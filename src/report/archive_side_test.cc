/*
 * Checks archiveSide against small tar.gz archives built in memory. A table gives each archive's
 * members and the lookups to make. The helpers turn members into header blocks, pax records and
 * padded content, and the test gzips the result into a file, opens it and compares each lookup's
 * state, then its content or problem. The lookups of one case share one archiveSide, which moves
 * forward through the archive, so their order is part of the case.
 */
#include "report/archive_side.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/sha256.h"
#include "scan/entry.h"
#include "testing/gzip.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

// The default time of members and records alike, so a case that is not about time passes the
// modification time check.
constexpr int64_t kSecond = 1700000000;

// One member of a test archive; a pax header goes first when `pax` holds
// records (in their order).
struct member {
  member(std::string n, std::string c, int64_t m = kSecond, char t = '0',
         std::vector<std::pair<std::string, std::string>> p = {})
      : name(std::move(n)), content(std::move(c)), mtime(m), type(t), pax(std::move(p)) {}
  std::string name;
  std::string content;
  int64_t mtime;
  char type;
  std::vector<std::pair<std::string, std::string>> pax;
};

// Fills width - 1 bytes with zero-padded octal digits and leaves the last byte alone, which in a
// zeroed block is the ending NUL: 3 in a field of 12 gives 00000000003. A negative value is
// written as 0, so a time before 1970 has to come from a pax record.
void putOctal(char* field, size_t width, int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(v < 0 ? 0 : v));
  std::memcpy(field, buf, width - 1);
}

std::string headerBlock(const std::string& name, char type, int64_t size, int64_t mtime) {
  char b[512] = {};
  std::memcpy(b, name.data(), std::min<size_t>(name.size(), 100));
  putOctal(b + 100, 8, 0644);
  putOctal(b + 108, 8, 0);
  putOctal(b + 116, 8, 0);
  putOctal(b + 124, 12, size);
  putOctal(b + 136, 12, mtime);
  b[156] = type;
  std::memcpy(b + 257, "ustar", 6);
  std::memcpy(b + 263, "00", 2);
  // The checksum is the sum of the block's bytes with its own field taken as blanks, so the blanks
  // go in before the sum and the digits after it.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  // Summed as unsigned char, since a plain char may be signed and would make bytes from 0x80 up
  // count as negative.
  for (char c : b) sum += static_cast<unsigned char>(c);
  std::snprintf(b + 148, 8, "%06o", sum);
  b[155] = ' ';
  return std::string(b, 512);
}

void appendPadded(std::string& out, const std::string& data) {
  out += data;
  // The outer remainder keeps data that is empty or already fills its blocks from gaining another:
  // 3 bytes get 509 zeros, 512 get none.
  out.append((512 - data.size() % 512) % 512, '\0');
}

std::string paxRecord(const std::string& key, const std::string& value) {
  const size_t rest = key.size() + value.size() + 3;  // blank, '=', line feed
  // The length at the head of a record counts its own digits, so it is found by trying upwards.
  // For path=r/a the rest is 10; 11 fails because its two digits make 12, and 12 fits.
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len++;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

std::string tarGz(const std::vector<member>& members) {
  std::string tar;
  for (const member& m : members) {
    if (!m.pax.empty()) {
      std::string records;
      for (const auto& [k, v] : m.pax) records += paxRecord(k, v);
      // A pax header describes the member whose header follows it, so it goes first; its size
      // leaves out the padding.
      tar += headerBlock("PaxHeaders.0/x", 'x', static_cast<int64_t>(records.size()), 0);
      appendPadded(tar, records);
    }
    tar += headerBlock(m.name, m.type, static_cast<int64_t>(m.content.size()), m.mtime);
    appendPadded(tar, m.content);
  }
  // Two zero blocks end a tar archive.
  tar.append(1024, '\0');
  return testutil::gzipMember(tar);
}

manifestEntry record(const std::string& path, const std::string& content, double mtim = kSecond,
                     bool hashed = true) {
  manifestEntry e;
  e.Path = path;
  e.Type = kTypeFile;
  e.Size = static_cast<int64_t>(content.size());
  e.Mtim = mtim;
  // With an empty hash find skips the SHA-256 check, and size and time decide alone.
  if (hashed) e.Hash = sha256Hex(content);
  return e;
}

// A lookup and what it must find: the state, and the content when found
// or the problem otherwise ("" when the state says all).
struct lookup {
  manifestEntry rec;
  memberState want;
  std::string text;
};

struct sideCase {
  const char* what;
  std::vector<member> members;
  std::vector<lookup> lookups;
  size_t bound = 1 << 20;
  bool cut = false;  // the archive's second half cut off
};

class ArchiveSide : public testutil::tempDirTest {};

TEST_F(ArchiveSide, FindOutcomes) {
  // Bytes that do not compress, so that half the archive ends in the
  // middle of the first member.
  std::string big(64 * 1024, '\0');
  // The fixed seed gives the same bytes on each run. The top byte is used because the low bits of
  // such a generator repeat after few steps.
  uint32_t x = 1;
  for (char& c : big) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  // In the out-of-order case the last lookup fails too: the refused /r/a does not replace /r/b as
  // the last path asked for, and asking for /r/b again is not a step forward.
  const sideCase cases[] = {
      {"found, members before it passed over",
       {{"r/a", "aa"}, {"r/b", "bbb"}, {"r/c", "c"}},
       {{record("/r/b", "bbb"), memberState::found, "bbb"},
        {record("/r/c", "c", kSecond, false), memberState::found, "c"}}},
      {"absent: the next member comes after it, or the archive has ended",
       {{"r/b", "b"}},
       {{record("/r/a", "a"), memberState::absent, ""},
        {record("/r/b", "b"), memberState::found, "b"},
        {record("/r/c", "c"), memberState::absent, ""}}},
      {"too large for the bound",
       {{"r/big", big}},
       {{record("/r/big", big), memberState::tooLarge, ""}},
       100},
      {"mismatch: size",
       {{"r/a", "aaa"}},
       {{record("/r/a", "aa"), memberState::mismatch, "it holds 3 bytes, the record 2"}}},
      {"mismatch: time",
       {{"r/a", "a", kSecond + 2}},
       {{record("/r/a", "a"), memberState::mismatch, "its modification time is not the record's"}}},
      {"mismatch: content",
       {{"r/a", "x"}},
       {{record("/r/a", "a"), memberState::mismatch, "its content's SHA-256 is not the record's"}}},
      {"mismatch: not a regular file",
       {{"r/a", "", kSecond, '5'}},
       {{record("/r/a", ""), memberState::mismatch, "it is not a regular file"}}},
      {"time: the writer's rounding, a half going up",
       {{"r/a", "a", kSecond}, {"r/b", "b", kSecond + 1}, {"r/c", "c", kSecond}},
       {{record("/r/a", "a", kSecond - 0.5), memberState::found, "a"},
        {record("/r/b", "b", kSecond + 0.5), memberState::found, "b"},
        {record("/r/c", "c", kSecond + 0.6), memberState::mismatch,
         "its modification time is not the record's"}}},
      {"time: the record's count wrapped (2300), and before 1970, the second in pax",
       {{"r/a", "a", 0, '0', {{"mtime", "10413792000"}}},
        {"r/b", "b", 0, '0', {{"mtime", "-1000000000"}}},
        {"r/c", "c", 0, '0', {{"mtime", "10413792001"}}}},
       {{record("/r/a", "a", mtimeSeconds(10413792000, 200000000)), memberState::found, "a"},
        {record("/r/b", "b", mtimeSeconds(-1000000001, 600000000)), memberState::found, "b"},
        {record("/r/c", "c", mtimeSeconds(10413792000, 0)), memberState::mismatch,
         "its modification time is not the record's"}}},
      {"names as the stream holds them: a pax path with a tag character beside the name "
       "without it, and ill-formed UTF-8",
       {{"r/px", "plain"},
        {"r/px", "tagged", kSecond, '0', {{"path", "r/p\xf3\xa0\x81\xa1x"}}},
        {"r/q", "bad", kSecond, '0', {{"path", "r/q\xff\xfe"}}}},
       {{record("/r/px", "plain"), memberState::found, "plain"},
        {record("/r/p\xf3\xa0\x81\xa1x", "tagged"), memberState::found, "tagged"},
        {record("/r/q\xff\xfe", "bad"), memberState::found, "bad"}}},
      {"out of order",
       {{"r/a", "a"}, {"r/b", "b"}},
       {{record("/r/b", "b"), memberState::found, "b"},
        {record("/r/a", "a"), memberState::unordered,
         "the paths do not come in the archive's order"},
        {record("/r/b", "b"), memberState::unordered,
         "the paths do not come in the archive's order"}}},
      {"unreadable: the archive cut short",
       {{"r/a", big}, {"r/b", big}},
       {{record("/r/b", big), memberState::unreadable, ""},
        {record("/r/c", "c"), memberState::unreadable, ""}},
       1 << 20,
       true},
  };
  int n = 0;
  for (const sideCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = tarGz(c.members);
    // The cut is made in the compressed bytes. open must still succeed on such a file; the failure
    // has to show in find, and again in the lookup after it.
    if (c.cut) bytes.resize(bytes.size() / 2);
    const std::string path = dir_ + "/" + std::to_string(n++) + ".tar.gz";
    testutil::writeFile(path, bytes);
    auto side = archiveSide::open(defaultEnv(), path, c.bound);
    ASSERT_TRUE(side) << side.error().message();
    for (const lookup& l : c.lookups) {
      SCOPED_TRACE(l.rec.Path);
      const memberState got = (*side)->find(l.rec.Path, l.rec);
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(l.want));
      if (l.want == memberState::found) {
        EXPECT_EQ((*side)->content(), l.text);
      } else {
        // Content must be empty after any other outcome, also when it was read and then failed its
        // hash.
        EXPECT_TRUE((*side)->content().empty());
        if (!l.text.empty()) {
          // Compared just when the case gives a text, because find leaves an earlier problem
          // standing when it returns absent or tooLarge.
          EXPECT_EQ((*side)->problem(), l.text);
        }
      }
      if (l.want == memberState::unreadable) {
        EXPECT_FALSE((*side)->problem().empty());
      }
    }
  }
}

}  // namespace
}  // namespace vk
