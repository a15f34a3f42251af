// JSON text, writing side: compact, the escapes of the tool's text rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vk {

// The escape set of appendJsonString, for each byte: 0 when the byte is
// written as it is, else the character after the backslash ('u' for the
// \u00XX form). Bytes from 0x80 up are 1: their UTF-8 sequence decides.
inline constexpr std::array<unsigned char, 256> kJsonEscape = [] {
  std::array<unsigned char, 256> t{};
  for (size_t c = 0; c < 0x20; c++) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  for (size_t c = 0x80; c < 0x100; c++) t[c] = 1;
  return t;
}();

// Appends s as a JSON string, quotes included: \" \\ \b \f \n \r \t, \u00XX
// for other bytes below 0x20, \u003c \u003e \u0026 for < > &, \u2028 and
// \u2029, and \ufffd for each byte that is not part of well-formed UTF-8.
void appendJsonString(std::string& out, std::string_view s);

// Appends a signed integer in decimal.
void appendJsonInt(std::string& out, int64_t v);
// Appends an unsigned integer in decimal.
void appendJsonUint(std::string& out, uint64_t v);

// Appends a float in the shortest form that reads back exactly: plain
// notation for 0 and magnitudes in [1e-6, 1e21), exponent notation
// otherwise (1e-7, 1e+21, 5e-324). Fails for NaN and infinities and then
// appends nothing.
Status appendJsonFloat(std::string& out, double v);

}  // namespace vk
