// The pager: on a terminal, the text forms of the report go through the
// program the user names (VEXAL_KORVANE_PAGER, else PAGER) or less, as
// git pages its output. The pager starts at the first byte written, so a
// report that fails before it writes anything starts none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vk {

struct reportOptions;

// The command the output goes through; an empty command is none.
struct pagerChoice {
  std::string command;
  bool byDefault = false;  // less, chosen because nothing else was named
};

// The pager of a report: none unless standard output is a terminal and the
// form is text without -z (the list, --name-only, --diff, --by-dir's
// table) and --no-pager is not given; then VEXAL_KORVANE_PAGER when set,
// else PAGER when set, else less; none when the variable that decides
// holds "" or "cat". `getenv` reads one variable (null when unset).
pagerChoice choosePager(const reportOptions& opts, bool terminal,
                        const char* (*getenv)(const char*));

// The pager's environment: `environ` with LESS=FRX when LESS is not set
// and LV=-c when LV is not.
std::vector<std::string> pagerEnvironment(char* const* environ);

// The words the command runs as: a command without blanks and without the
// characters the shell acts on is the program of that name (found on
// PATH); any other runs as /bin/sh -c COMMAND.
std::vector<std::string> pagerArgv(std::string_view command);

// The report's output through the pager: a sink that starts the pager at
// its first write and writes into its pipe. When the pager cannot start
// (no pipe, no process, a program not found), the bytes go to `fd` as
// they would without it, with a note, except for the default less
// missing, which is no pager. Once the pager has quit (a broken pipe),
// every write fails with kPagerQuit and writes nothing. SIGPIPE is ignored
// while the pager runs; an interrupt, a hang-up or a termination waits for
// the pager before the report ends of it.
class pagerOutput : public Sink {
 public:
  pagerOutput(Env* env, pagerChoice choice, int fd, std::string name,
              std::vector<std::string>* notes);
  pagerOutput(const pagerOutput&) = delete;
  pagerOutput& operator=(const pagerOutput&) = delete;
  ~pagerOutput() override { finish(); }

  Status write(const void* data, size_t n, size_t* accepted) override;
  // The pager quit before the output ended.
  bool quit() const { return quit_; }
  // Whether a pager was started.
  bool started() const { return pid_ >= 0; }
  // Ends the output: closes the pipe, waits for the pager and restores the
  // signal handlers. Once; later calls do nothing.
  void finish();

 private:
  enum class state { idle, paging, direct, quit, done };
  void start();
  void restoreHandlers();
  void note(std::string_view what, int err);

  Env* env_;
  pagerChoice choice_;
  int fd_;
  std::string name_;
  std::vector<std::string>* notes_;
  state state_ = state::idle;
  bool quit_ = false;
  int pipe_ = -1;  // the pipe's write end while paging
  int pid_ = -1;
};

// The error of a write after the pager quit.
inline constexpr std::string_view kPagerQuit = "the pager quit";

}  // namespace vk
