#include <unistd.h>

#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
  vk::prepareProcess();
  std::vector<std::string> args(argv, argv + argc);
  auto r = vk::run(args);
  if (!r) {
    std::string line = "vexal-korvane: " + r.error().message() + "\n";
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t k = ::write(2, p, n);
      if (k <= 0) break;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return 1;
  }
  return 0;
}
