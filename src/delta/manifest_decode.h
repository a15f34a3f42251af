// Reading one manifest line back into a manifestEntry.
#pragma once

#include <string_view>

#include "base/error.h"
#include "scan/entry.h"

namespace vk {

// Decodes one line holding exactly one JSON value into e, which is cleared
// first. The whole value's syntax is checked before any field is set; a
// syntax error returns "invalid character 'x' <context>" or "unexpected end
// of JSON input". Keys match exactly or under simple case folding; unknown
// keys are ignored; later duplicates win; null leaves a field alone. The
// first type mismatch is returned after the rest of the value was decoded.
Status decodeManifestLine(std::string_view line, manifestEntry& e);

}  // namespace vk
