#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/oom.h"
#include "driver/run.h"

namespace {

constexpr char kOutOfMemory[] = "vexal-korvane: out of memory\n";

using vk::writeStderr;

}  // namespace

// run turns an allocation failure into an error value; the handlers here
// catch what escapes it (the argument copy, the failure line itself), so
// that no exception ends the process through std::terminate.
int main(int argc, char** argv) {
  vk::prepareProcess();
  vk::holdMemoryReserve(kOutOfMemory, 1);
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
