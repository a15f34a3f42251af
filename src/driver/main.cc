#include <string>
#include <vector>

#include "base/io.h"
#include "driver/run.h"

int main(int argc, char** argv) {
  vk::prepareProcess();
  std::vector<std::string> args(argv, argv + argc);
  auto r = vk::run(args);
  if (!r) {
    std::string line = "vexal-korvane: " + r.error().message() + "\n";
    (void)vk::writeAllFd(2, line.data(), line.size(), "/dev/stderr");
    return 1;
  }
  return 0;
}
