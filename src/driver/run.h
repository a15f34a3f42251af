// The phase driver.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vk {

// Runs one phase with the process's arguments (args[0] is the program name).
// Returns after the summary line was written, or with the first error.
Status run(const std::vector<std::string>& args);

// Creates dir and its missing parents with mode 0700. An existing directory
// (or a link to one) is accepted. Error: "mkdir PATH: reason".
Status mkdirAll(const std::string& dir);

// Opens each closed standard descriptor 0-2 on /dev/null; raises the soft
// limit of open files to the hard limit; restores SIGPIPE's default action.
void prepareProcess();

}  // namespace vk
