// Test helpers for output files: gunzip a gzip member and read a tar stream back
// strictly (checksums, field encodings, pax record lengths, zero padding,
// exactly two end blocks). Used by tests only.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vk::tartest {

// Decompresses one gzip member; false when it is not a complete, valid one
// or when bytes follow it.
inline bool gunzip(const std::string& in, std::string* out) {
  out->clear();
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return ok;
}

// The fixed header of every gzip member the tool writes.
inline const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

// Decompresses one gzip member that must be the whole input; a test failure
// otherwise.
inline std::string gunzipWhole(const std::string& in) {
  std::string out;
  EXPECT_TRUE(gunzip(in, &out)) << "not one complete gzip member";
  return out;
}

// A string field: bytes up to the first NUL or the field's end.
inline std::string field(std::string_view block, size_t off, size_t width) {
  std::string_view f = block.substr(off, width);
  return std::string(f.substr(0, f.find('\0')));
}

// A numeric field as written: width-1 octal digits and a NUL. -1 when not.
inline int64_t octal(std::string_view block, size_t off, size_t width) {
  std::string_view f = block.substr(off, width);
  if (f[width - 1] != '\0') return -1;
  int64_t v = 0;
  for (size_t i = 0; i + 1 < width; i++) {
    if (f[i] < '0' || f[i] > '7') return -1;
    v = v * 8 + (f[i] - '0');
  }
  return v;
}

inline bool checksumOk(std::string_view block) {
  if (block[154] != '\0' || block[155] != ' ') return false;
  unsigned sum = 0;
  for (size_t i = 0; i < 512; i++) {
    sum += (i >= 148 && i < 156) ? unsigned{' '} : static_cast<unsigned char>(block[i]);
  }
  int64_t stored = 0;
  for (size_t i = 148; i < 154; i++) {
    if (block[i] < '0' || block[i] > '7') return false;
    stored = stored * 8 + (block[i] - '0');
  }
  return stored == sum;
}

struct tarEntry {
  std::string header;                      // the raw 512-byte header block
  std::string paxHeader;                   // raw extended header block, if any
  std::map<std::string, std::string> pax;  // its records
  std::vector<std::string> paxKeys;        // record keys in stream order
  std::string name;                        // prefix + "/" + name, as stored
  char type = 0;
  int64_t size = 0;
  std::string content;
};

// Parses pax records; false when a length does not count its record exactly.
inline bool parsePax(std::string_view data, tarEntry* e, std::string* why) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return *why = "pax: no length", false;
    size_t len = 0;
    for (size_t i = 0; i < sp; i++) {
      if (data[i] < '0' || data[i] > '9') return *why = "pax: bad length", false;
      len = len * 10 + static_cast<size_t>(data[i] - '0');
    }
    if (len > data.size() || len < sp + 3 || data[len - 1] != '\n') {
      return *why = "pax: record length " + std::to_string(len) + " does not fit", false;
    }
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return *why = "pax: no '='", false;
    e->paxKeys.emplace_back(rec.substr(0, eq));
    e->pax[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    data.remove_prefix(len);
  }
  return true;
}

// Reads a whole tar stream. False (with a reason) unless every header is
// well-formed, all padding is zero and the stream ends with exactly two zero
// blocks.
inline bool readTar(const std::string& tar, std::vector<tarEntry>* out, std::string* why) {
  out->clear();
  if (tar.size() % 512 != 0) return *why = "length not a multiple of 512", false;
  const std::string zero(512, '\0');
  size_t pos = 0;
  tarEntry pending;
  bool havePax = false;
  for (;;) {
    if (pos + 512 > tar.size()) return *why = "missing end blocks", false;
    std::string_view block = std::string_view(tar).substr(pos, 512);
    if (block == zero) {
      if (havePax) return *why = "extended header without entry", false;
      if (pos + 1024 != tar.size() || tar.compare(pos + 512, 512, zero) != 0) {
        return *why = "zero block not followed by exactly one more and the end", false;
      }
      return true;
    }
    if (!checksumOk(block)) return *why = "bad checksum at " + std::to_string(pos), false;
    if (block.substr(257, 6) != std::string_view("ustar\0", 6) || block.substr(263, 2) != "00") {
      return *why = "bad magic", false;
    }
    const size_t nums[][2] = {{100, 8},  {108, 8}, {116, 8}, {124, 12},
                              {136, 12}, {329, 8}, {337, 8}};
    for (auto& [off, w] : nums) {
      if (octal(block, off, w) < 0) {
        return *why = "bad numeric field at " + std::to_string(off), false;
      }
    }
    if (block.substr(500) != std::string_view(zero).substr(0, 12)) {
      return *why = "block tail not zero", false;
    }
    int64_t size = octal(block, 124, 12);
    char type = block[156];
    pos += 512;
    if (static_cast<uint64_t>(size) > tar.size() - pos) return *why = "content cut short", false;
    std::string content = tar.substr(pos, static_cast<size_t>(size));
    size_t padded = (static_cast<size_t>(size) + 511) / 512 * 512;
    if (pos + padded > tar.size()) return *why = "padding cut short", false;
    for (size_t i = pos + static_cast<size_t>(size); i < pos + padded; i++) {
      if (tar[i] != '\0') return *why = "padding not zero", false;
    }
    pos += padded;
    if (type == 'x') {
      if (havePax) return *why = "two extended headers in a row", false;
      pending = tarEntry{};
      pending.paxHeader = std::string(block);
      if (!parsePax(content, &pending, why)) return false;
      havePax = true;
      continue;
    }
    tarEntry e = havePax ? std::move(pending) : tarEntry{};
    havePax = false;
    e.header = std::string(block);
    std::string prefix = field(block, 345, 155);
    e.name = prefix.empty() ? field(block, 0, 100) : prefix + "/" + field(block, 0, 100);
    e.type = type;
    e.size = size;
    e.content = std::move(content);
    out->push_back(std::move(e));
  }
}

}  // namespace vk::tartest
