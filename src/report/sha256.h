// SHA-256 as the report compares it: in lower-case hex, of what a
// descriptor holds (of bytes in memory: base/sha256.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/sha256.h"
#include "base/summary_schema.h"

namespace vk {

// The digest and size of what fd holds from where it stands to its end,
// read through env in blocks. Errors: "read PATH: reason", and
// "sha256: out of memory".
Result<finishedFile> digestToEnd(Env* env, int fd, std::string_view path);

}  // namespace vk
