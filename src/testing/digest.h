// Test helper: the SHA-256 of bytes as 64 lower-case hexadecimal digits,
// computed by the library directly (an oracle for the hashed sink and for
// content digests).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace vk::testutil {

inline std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  appendHex(hex, md, len);
  return hex;
}

}  // namespace vk::testutil
