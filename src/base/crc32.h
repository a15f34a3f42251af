// CRC-32 as gzip and zlib's crc32() define it, faster where the processor
// multiplies without carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk {

// The CRC-32 of the bytes already covered by crc followed by the n bytes at
// data (crc is 0 before the first byte), equal to zlib's crc32_z.
uint32_t crc32Update(uint32_t crc, const void* data, size_t n);

}  // namespace vk
