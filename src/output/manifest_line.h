// One manifest record as one line of JSON text.
#pragma once

#include <string>

#include "scan/entry.h"

namespace vk {

// Appends e as one compact JSON object followed by "\n". Keys in order
// p, pb, t, s, m, mode, u, g, lt, h; pb, s, m, mode, lt and h are left out
// when empty or 0. Never fails for a finite Mtim.
void appendManifestLine(std::string& out, const manifestEntry& e);

}  // namespace vk
