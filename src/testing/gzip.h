// Test helpers that build gzip bytes with zlib directly, independent of the
// tool's own writer. Used by tests only.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::testutil {

// A gzip member header without optional fields, as the tool writes it.
inline const std::string kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

// in as one raw DEFLATE stream at the given level (0: stored blocks only).
inline std::string rawDeflate(std::string_view in, int level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The low `bytes` bytes of v, least significant first.
inline void appendLE(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

inline uint32_t crcOf(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// One member: the given header bytes, content compressed at level, the
// trailer.
inline std::string gzipMember(std::string_view content, const std::string& header = kGzipHeader,
                              int level = 6) {
  std::string m = header + rawDeflate(content, level);
  appendLE(m, crcOf(content), 4);
  appendLE(m, static_cast<uint32_t>(content.size()), 4);
  return m;
}

// One member made of stored (uncompressed) blocks, so that a cut at a known
// byte leaves a known prefix of the content.
inline std::string gzipStored(std::string_view content) {
  return gzipMember(content, kGzipHeader, 0);
}

}  // namespace vk::testutil
