// The failure path of a program that runs out of memory: a reserve held back
// so that std::bad_alloc can still be thrown, caught and reported.
#pragma once

namespace vk {

// Holds back a little memory and installs a new-handler. The first
// allocation that fails gives the reserve back and throws std::bad_alloc,
// which main catches and reports. Without a reserve (it could not be had,
// or it was spent) throwing could itself fail and end in std::terminate, so
// the handler then writes `line` to standard error and ends the process
// with `status`. REQUIRES: line is a static text.
void holdMemoryReserve(const char* line, int status);

// Writes a fixed text to standard error without allocating; errors are
// ignored (there is nowhere left to report them).
void writeStderr(const char* s);

}  // namespace vk
