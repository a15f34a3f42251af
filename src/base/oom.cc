/*
 * Handles allocation failure in two stages: holdMemoryReserve sets up the shared state, and the
 * new-handler reads the reserve pointer to choose between throwing and exiting.
 */
#include "base/oom.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vk {

namespace {

constexpr size_t kReserveBytes = 64 * 1024;
void* reserve = nullptr;
const char* failureLine = "out of memory\n";
int failureStatus = 1;

void onOutOfMemory() {
  if (reserve != nullptr) {
    std::free(reserve);
    // Clearing the pointer sends the next failure to the exit branch and prevents a second free.
    reserve = nullptr;
    throw std::bad_alloc();
  }
  writeStderr(failureLine);
  ::_exit(failureStatus);
}

}  // namespace

void writeStderr(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t k = ::write(2, s, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    s += k;
    n -= static_cast<size_t>(k);
  }
}

void holdMemoryReserve(const char* line, int status) {
  failureLine = line;
  failureStatus = status;
  reserve = std::malloc(kReserveBytes);
  std::set_new_handler(onOutOfMemory);
}

}  // namespace vk
