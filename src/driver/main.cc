#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/io.h"
#include "driver/run.h"

namespace {

// Writes a fixed text to standard error without allocating; errors are
// ignored (there is nowhere left to report them).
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

constexpr char kOutOfMemory[] = "vexal-korvane: out of memory\n";

// Memory held back for the failure path. An exception object, the unwinding
// and the failure line need a little memory, and the first failed
// allocation comes when there is none: the handler gives the reserve back
// and then fails that allocation with std::bad_alloc. Without a reserve
// (it could not be had, or it was spent) throwing could itself fail and end
// in std::terminate, so the handler ends the process with the failure line.
constexpr size_t kReserveBytes = 64 * 1024;
void* reserve = nullptr;

void onOutOfMemory() {
  if (reserve != nullptr) {
    std::free(reserve);
    reserve = nullptr;
    throw std::bad_alloc();
  }
  writeStderr(kOutOfMemory);
  ::_exit(1);
}

}  // namespace

// run turns an allocation failure into an error value; the handlers here
// catch what escapes it (the argument copy, the failure line itself), so
// that no exception ends the process through std::terminate.
int main(int argc, char** argv) {
  vk::prepareProcess();
  reserve = std::malloc(kReserveBytes);
  std::set_new_handler(onOutOfMemory);
  try {
    std::vector<std::string> args(argv, argv + argc);
    auto r = vk::run(args);
    if (!r) {
      std::string line = "vexal-korvane: " + r.error().message() + "\n";
      (void)vk::writeAllFd(2, line.data(), line.size(), "/dev/stderr");
      return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    writeStderr(kOutOfMemory);
  } catch (const std::length_error&) {
    writeStderr(kOutOfMemory);
  } catch (const std::exception& e) {
    writeStderr("vexal-korvane: internal error: ");
    writeStderr(e.what());
    writeStderr("\n");
  } catch (...) {
    writeStderr("vexal-korvane: internal error\n");
  }
  return 1;
}
