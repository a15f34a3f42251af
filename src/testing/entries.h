// Test helpers for manifest records: build, compare and show one. Used by
// tests only.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "scan/entry.h"
#include "testing/gzip.h"

namespace vk::testutil {

// A record with the fields that take part in classification.
inline manifestEntry entry(std::string path, std::string type, int64_t size = 0, double mtim = 0,
                           std::string link = "", std::string hash = "") {
  manifestEntry e;
  e.Path = std::move(path);
  e.Type = std::move(type);
  e.Size = size;
  e.Mtim = mtim;
  e.Link = std::move(link);
  e.Hash = std::move(hash);
  return e;
}

inline std::string showEntry(const manifestEntry& e) {
  return "p=" + e.Path + " pb=" + e.PathB64 + " t=" + e.Type + " s=" + std::to_string(e.Size) +
         " m=" + std::to_string(e.Mtim) + " mode=" + e.Mode + " u=" + std::to_string(e.UID) +
         " g=" + std::to_string(e.GID) + " lt=" + e.Link + " h=" + e.Hash;
}

// Every field equal; the times bit for bit, so -0 differs from +0.
inline bool sameEntry(const manifestEntry& a, const manifestEntry& b) {
  return a.Path == b.Path && a.PathB64 == b.PathB64 && a.Type == b.Type && a.Size == b.Size &&
         std::bit_cast<uint64_t>(a.Mtim) == std::bit_cast<uint64_t>(b.Mtim) && a.Mode == b.Mode &&
         a.UID == b.UID && a.GID == b.GID && a.Link == b.Link && a.Hash == b.Hash;
}

// A manifest line for a record, written here independently of the tool's
// writer: every field, "pb", "lt" and "h" only when not empty (the writer
// also leaves out a zero size or time and an empty mode; the reader takes
// both forms).
inline std::string manifestLine(const manifestEntry& e) {
  std::string s = "{\"p\":";
  appendJsonString(s, e.Path);
  if (!e.PathB64.empty()) {
    s += ",\"pb\":";
    appendJsonString(s, e.PathB64);
  }
  s += ",\"t\":";
  appendJsonString(s, e.Type);
  s += ",\"s\":";
  appendJsonInt(s, e.Size);
  s += ",\"m\":";
  (void)appendJsonFloat(s, e.Mtim);
  s += ",\"mode\":";
  appendJsonString(s, e.Mode);
  s += ",\"u\":";
  appendJsonInt(s, e.UID);
  s += ",\"g\":";
  appendJsonInt(s, e.GID);
  if (!e.Link.empty()) {
    s += ",\"lt\":";
    appendJsonString(s, e.Link);
  }
  if (!e.Hash.empty()) {
    s += ",\"h\":";
    appendJsonString(s, e.Hash);
  }
  return s + "}\n";
}

// The records as a gzip manifest.
inline std::string manifest(const std::vector<manifestEntry>& es) {
  std::string text;
  for (const auto& e : es) text += manifestLine(e);
  return gzipMember(text);
}

}  // namespace vk::testutil
