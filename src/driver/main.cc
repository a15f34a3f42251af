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

#ifndef VK_VERSION
#define VK_VERSION "unknown"
#endif

constexpr char kOutOfMemory[] = "vexal-korvane: out of memory\n";

// What a word in the phase's place asks for when it is no phase: the
// version, the short usage, or neither. Words after a phase word belong to
// the phase's parser.
constexpr char kUsage[] =
    "Usage: vexal-korvane begin --workdir DIR [options]\n"
    "       vexal-korvane end --workdir DIR --begin-manifest FILE [options]\n"
    "       vexal-korvane-report [options] BEGIN_MANIFEST END_MANIFEST\n"
    "       vexal-korvane-report [options] --workdir DIR\n"
    "\n"
    "begin inventories the tree into DIR/begin-manifest.jsonl.gz; end walks it\n"
    "again into DIR/end-manifest.jsonl.gz, archives what was added or modified\n"
    "into DIR/end-delta.tar.gz and prints one summary line. The report lists\n"
    "what changed between two manifests.\n"
    "\n"
    "\"vexal-korvane begin --help\" and \"vexal-korvane end --help\" list a phase's\n"
    "options; \"vexal-korvane-report --help\" the report's.\n";

const char* wordReply(const std::string& word) {
  if (word == "--version" || word == "-version") return "vexal-korvane " VK_VERSION "\n";
  if (word == "--help" || word == "-help" || word == "-h" || word == "help") return kUsage;
  return nullptr;
}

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
    if (const char* reply = args.size() >= 2 ? wordReply(args[1]) : nullptr) {
      if (auto st = vk::writeAllFd(1, reply, std::strlen(reply), "standard output"); !st) {
        std::string line = "vexal-korvane: " + st.error().message() + "\n";
        (void)vk::writeAllFd(2, line.data(), line.size(), "/dev/stderr");
        return 1;
      }
      return 0;
    }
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
