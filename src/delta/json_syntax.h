// The syntax check of one JSON value, naming the offending byte.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vk {

// Checks that s holds exactly one JSON value (white space around it
// allowed). Fails with "invalid character 'x' <context>" naming the first
// byte that cannot continue the value and what was expected there, or with
// "unexpected end of JSON input" when the value is cut short anywhere.
// Containers nested more than 10000 deep are refused ("exceeded max
// depth"). Nothing recurses, and nothing allocates but an error's text.
Status checkJsonSyntax(std::string_view s);

}  // namespace vk
