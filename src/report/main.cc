/*
 * Runs the report as a command and turns its outcome into an exit status. Arguments are parsed
 * first; a help or version request is answered and ends the run there. Otherwise the settings, the
 * notes and the pager are set up and handed to the report, whose own status is returned. Failures
 * and exceptions caught here become one line on standard error and status 2.
 */
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/oom.h"
#include "report/pager.h"
#include "report/report.h"

#ifndef VK_VERSION
#define VK_VERSION "unknown"
#endif

namespace {

constexpr char kProgram[] = "vexal-korvane-report";

int failWith(const std::string& reason) {
  std::string line = std::string(kProgram) + ": " + reason + "\n";
  (void)vk::writeAllFd(2, line.data(), line.size(), "standard error");
  return 2;
}

}  // namespace

// Allocation failures come out as std::bad_alloc (see holdMemoryReserve)
// and end as trouble, exit status 2, like every other failure.
int main(int argc, char** argv) {
  vk::holdMemoryReserve("vexal-korvane-report: out of memory\n", 2);
  try {
    // With argc 0 both ends are argv, so the list is empty instead of starting past its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    vk::reportOptions opts;
    if (auto st = vk::parseReportOptions(args, &opts); !st) return failWith(st.error().message());
    std::string text;
    if (opts.help) text = vk::reportUsage();
    // Given together with help, version wins: its text replaces the usage.
    if (opts.version) text = std::string(kProgram) + " " + VK_VERSION + "\n";
    if (!text.empty()) {
      if (auto st = vk::writeAllFd(1, text.data(), text.size(), "standard output"); !st) {
        return failWith(st.error().message());
      }
      return 0;
    }
    vk::reportSettings setting;
    // Colour is decided on standard output as it is, before a pager's pipe
    // takes its place.
    setting.terminal = setting.env->isTerminal(1);
    // Declared before the pager, which keeps a pointer to it and so must be destroyed first.
    std::vector<std::string> notes;
    setting.notes = &notes;
    auto readVar = [](const char* name) -> const char* { return std::getenv(name); };
    vk::pagerOutput pager(setting.env, vk::choosePager(opts, setting.terminal, readVar), 1,
                          setting.outName, &notes);
    setting.pager = &pager;
    auto r = vk::runReport(opts, setting);
    if (!r) return failWith(r.error().message());
    for (const std::string& n : notes) {
      std::string line = std::string(kProgram) + ": note: " + n + "\n";
      (void)vk::writeAllFd(2, line.data(), line.size(), "standard error");
    }
    return *r;
  } catch (const std::bad_alloc&) {
    return failWith("out of memory");
  } catch (const std::length_error&) {
    // A string or vector asked to grow past its maximum size throws this instead of bad_alloc.
    return failWith("out of memory");
  } catch (const std::exception& e) {
    return failWith(std::string("internal error: ") + e.what());
  }
}
