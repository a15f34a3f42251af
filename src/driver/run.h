// The phase driver.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vk {

// Runs one phase with the process's arguments (args[0] is the program name).
// Returns after the summary line was written to outFd, or with the first
// error. The parser's messages and usage listing go to errFd. env creates
// the output files and opens every file that is read.
Status run(const std::vector<std::string>& args, Env* env = defaultEnv(), int outFd = 1,
           int errFd = 2);

// Creates dir and its missing parents with mode 0700 through env. An
// existing directory (or a link to one) is accepted. Error: "mkdir PATH:
// reason".
Status mkdirAll(const std::string& dir, Env* env = defaultEnv());

// Opens each closed standard descriptor 0-2 on /dev/null; raises the soft
// limit of open files to the hard limit; restores SIGPIPE's default action.
void prepareProcess();

}  // namespace vk
