// Test helpers for manifest records: build, compare and show one. Used by
// tests only.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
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

// Every field of the schema table as "key=value", and the strict mark.
inline std::string showEntry(const manifestEntry& e) {
  std::string s;
  for (const manifestField& f : kManifestFields) {
    if (!s.empty()) s += ' ';
    s += f.key;
    s += '=';
    switch (f.kind) {
      case fieldKind::text:
      case fieldKind::word: s += e.*f.text; break;
      case fieldKind::integer: s += std::to_string(e.*f.integer); break;
      case fieldKind::real: (void)appendJsonFloat(s, e.*f.real); break;
    }
  }
  return s + (e.Strict ? " strict" : "");
}

// Every field of the schema table equal, and the strict mark; the times bit
// for bit, so -0 differs from +0.
inline bool sameEntry(const manifestEntry& a, const manifestEntry& b) {
  return firstDifference(a, b, true) == nullptr;
}

// A manifest line for a record, written here independently of the tool's
// writer: every field in the table's order, with texts (but "p" and "t")
// only when not empty, integers (but "u" and "g") and times only when not
// 0, and the fields that only strict records carry only in a strict record.
// The writer also leaves out an empty mode; the reader takes both forms.
inline std::string manifestLine(const manifestEntry& e) {
  std::string s;
  for (const manifestField& f : kManifestFields) {
    const std::string_view key = f.key;
    bool write = true;
    if (f.when == presence::strict) {
      write = e.Strict;
    } else if (key == "p" || key == "t" || key == "u" || key == "g" || key == "s" || key == "m" ||
               key == "mode") {
      write = true;  // as this helper always wrote them
    } else {
      switch (f.kind) {
        case fieldKind::text:
        case fieldKind::word: write = !(e.*f.text).empty(); break;
        case fieldKind::integer: write = e.*f.integer != 0; break;
        case fieldKind::real: write = e.*f.real != 0; break;
      }
    }
    if (!write) continue;
    s += s.empty() ? "{\"" : ",\"";
    s += key;
    s += "\":";
    switch (f.kind) {
      case fieldKind::text:
      case fieldKind::word: appendJsonString(s, e.*f.text); break;
      case fieldKind::integer: appendJsonInt(s, e.*f.integer); break;
      case fieldKind::real: (void)appendJsonFloat(s, e.*f.real); break;
    }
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
