// SHA-256 as the report compares it: in lower-case hex, of bytes in memory
// or of what a descriptor holds.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/summary_schema.h"

namespace vk {

// The digest of data; empty only when libcrypto fails.
std::string sha256Hex(std::string_view data);

// The digest and size of what fd holds from where it stands to its end,
// read through env in blocks. Errors: "read PATH: reason", and
// "sha256: out of memory".
Result<finishedFile> digestToEnd(Env* env, int fd, std::string_view path);

}  // namespace vk
