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

// The two ways decodeManifestLine takes, exposed so that they can be held
// against each other.
//
// The fast path: decodes a line in the form the manifest writer gives it
// (exact keys in the writer's order, no white space, common escapes, plain
// integers) and returns true; for any other line it returns false and
// leaves e in no particular state. A line it accepts decodes to exactly the
// record the full decoder makes of it.
bool decodeCanonicalManifestLine(std::string_view line, manifestEntry& e);
// The full decoder, which takes every line the fast path declines.
Status decodeManifestLineFull(std::string_view line, manifestEntry& e);

}  // namespace vk
