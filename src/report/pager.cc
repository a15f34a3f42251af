#include "report/pager.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "base/text.h"
#include "report/report.h"

extern char** environ;

namespace vk {

namespace {

// The pager's pipe for the signal handler below: it cannot reach the
// object that owns it.
volatile sig_atomic_t gPagerFd = -1;

// The signals that end the report and may reach the pager too (an
// interrupt at the terminal goes to both): the report waits for the pager
// before it ends of one, so that the shell does not take the terminal back
// while the pager still holds it.
constexpr int kEndingSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};

// Async-signal-safe calls only. The pager is the report's one child: the
// handler waits for any, which also holds for a pager started a moment
// before its process id was stored.
void waitPagerAndDie(int sig) {
  const int saved = errno;
  if (gPagerFd >= 0) ::close(gPagerFd);
  gPagerFd = -1;
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

// The handlers replaced while the pager runs, to put back after it.
using handler = void (*)(int);
handler gOldPipe = SIG_DFL;
handler gOldEnding[std::size(kEndingSignals)] = {};
bool gEndingSet[std::size(kEndingSignals)] = {};

// A variable that decides: null when unset; "" or "cat" name no pager.
bool namesNoPager(const char* v) { return v[0] == '\0' || std::string_view(v) == "cat"; }

}  // namespace

pagerChoice choosePager(const reportOptions& opts, bool terminal,
                        const char* (*getenv)(const char*)) {
  if (!terminal || opts.noPager || opts.format != reportFormat::text || opts.nul) return {};
  for (const char* name : {"VEXAL_KORVANE_PAGER", "PAGER"}) {
    const char* v = getenv(name);
    if (v == nullptr) continue;
    if (namesNoPager(v)) return {};
    return {v, false};
  }
  return {"less", true};
}

std::vector<std::string> pagerEnvironment(char* const* env) {
  std::vector<std::string> out;
  bool less = false, lv = false;
  for (char* const* e = env; e != nullptr && *e != nullptr; e++) {
    std::string_view v(*e);
    less = less || v.starts_with("LESS=");
    lv = lv || v.starts_with("LV=");
    out.emplace_back(v);
  }
  // Quit when the text fits on one screen, pass the colours through, and
  // leave the text on the terminal when it quits.
  if (!less) out.emplace_back("LESS=FRX");
  if (!lv) out.emplace_back("LV=-c");
  return out;
}

std::vector<std::string> pagerArgv(std::string_view command) {
  if (command.find_first_of("|&;<>()$`\\\"' \t\n*?[#~=%") == std::string_view::npos) {
    return {std::string(command)};
  }
  return {"/bin/sh", "-c", std::string(command)};
}

pagerOutput::pagerOutput(Env* env, pagerChoice choice, int fd, std::string name,
                         std::vector<std::string>* notes)
    : env_(env), choice_(std::move(choice)), fd_(fd), name_(std::move(name)), notes_(notes) {
  if (choice_.command.empty()) state_ = state::direct;
}

void pagerOutput::note(std::string_view what, int err) {
  if (notes_ == nullptr) return;
  std::string n(what);
  n.append(": ");
  n.append(errnoText(err));
  n.append("; writing to ");
  n.append(name_);
  n.append(" directly");
  notes_->push_back(std::move(n));
}

void pagerOutput::start() {
  state_ = state::direct;
  int fds[2];
  if (int e = env_->makePipe(fds); e != 0) {
    note("cannot make the pager's pipe", e);
    return;
  }
  // The handlers come first, so that a signal that reaches the pager too
  // finds them: a pager that quits must not end the report (the write
  // fails instead), and an ending signal waits for the pager.
  if (int e = env_->setSignalHandler(SIGPIPE, SIG_IGN, &gOldPipe); e != 0) {
    env_->closeFd(fds[0]);
    env_->closeFd(fds[1]);
    note("cannot ignore SIGPIPE for the pager", e);
    return;
  }
  gPagerFd = fds[1];
  for (size_t i = 0; i < std::size(kEndingSignals); i++) {
    handler old = SIG_DFL;
    gEndingSet[i] = env_->setSignalHandler(kEndingSignals[i], waitPagerAndDie, &old) == 0;
    gOldEnding[i] = old;
    // A signal ignored (a report run under nohup) stays ignored.
    if (gEndingSet[i] && old == SIG_IGN) {
      (void)env_->setSignalHandler(kEndingSignals[i], SIG_IGN, nullptr);
      gEndingSet[i] = false;
    }
  }
  std::vector<std::string> words = pagerArgv(choice_.command);
  std::vector<std::string> vars = pagerEnvironment(environ);
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int pid = -1;
  const int e = env_->spawn(argv[0], argv.data(), envp.data(), fds[0], &pid);
  env_->closeFd(fds[0]);
  if (e != 0) {
    gPagerFd = -1;
    env_->closeFd(fds[1]);
    restoreHandlers();
    // Without less on the PATH there is no pager, as without a terminal.
    if (!(choice_.byDefault && e == ENOENT)) note("cannot run the pager " + quote(choice_.command), e);
    return;
  }
  pid_ = pid;
  pipe_ = fds[1];
  state_ = state::paging;
}

void pagerOutput::restoreHandlers() {
  for (size_t i = 0; i < std::size(kEndingSignals); i++) {
    if (gEndingSet[i]) (void)env_->setSignalHandler(kEndingSignals[i], gOldEnding[i], nullptr);
    gEndingSet[i] = false;
  }
  (void)env_->setSignalHandler(SIGPIPE, gOldPipe, nullptr);
}

Status pagerOutput::write(const void* data, size_t n, size_t* accepted) {
  *accepted = 0;
  if (state_ == state::idle) start();
  switch (state_) {
    case state::paging: {
      const int e = env_->writeFd(pipe_, data, n, accepted);
      if (e == 0) return {};
      if (e != EPIPE) return failSys("write", "the pager's pipe", e);
      state_ = state::quit;
      quit_ = true;
      return fail(std::string(kPagerQuit));
    }
    case state::quit: return fail(std::string(kPagerQuit));
    case state::done: return fail("write " + name_ + ": the output has ended");
    case state::idle:
    case state::direct: break;
  }
  return writeAllFd(fd_, data, n, name_, accepted);
}

void pagerOutput::finish() {
  const bool paged = state_ == state::paging || state_ == state::quit;
  state_ = state::done;
  if (!paged) return;
  // Closing the pipe ends the pager's input; it quits when its reader does.
  gPagerFd = -1;
  env_->closeFd(pipe_);
  pipe_ = -1;
  int status = 0;
  (void)env_->waitChild(pid_, &status);
  restoreHandlers();
}

}  // namespace vk
