/*
 * Tests the pager from the choice of its command to the end of its process. The first tests call
 * the pure functions that pick the command, build its environment and split it into words. The
 * rest drive a pagerOutput, and in the last test a whole report, through a fake file system that
 * counts calls and can make chosen ones fail. Where a pager does start, it is a real shell
 * command, so its effects can be read back from files in a temporary directory.
 */
#include "report/pager.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "report/report.h"
#include "testing/entries.h"
#include "testing/fake_fs.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

using testutil::fsCall;

// choosePager takes a plain function pointer, which cannot carry state, so the variables of the
// current row reach readVar through this global. It must be set before choosePager is called.
std::map<std::string, std::string>* gVars = nullptr;

// Null means unset and "" means set but empty; choosePager treats the two differently, so the
// lookup keeps them apart.
const char* readVar(const char* name) {
  auto it = gVars->find(name);
  return it == gVars->end() ? nullptr : it->second.c_str();
}

TEST(Pager, WhichCommand) {
  struct row {
    const char* what;
    std::map<std::string, std::string> vars;
    std::vector<std::string> args;
    bool terminal;
    std::string command;
    // Rows that leave this out expect false: the command was named by a variable, or there is
    // none.
    bool byDefault = false;
  };
  const std::vector<std::string> plain = {"b", "e"};
  const row rows[] = {
      {"less by default", {}, plain, true, "less", true},
      {"PAGER", {{"PAGER", "more -s"}}, plain, true, "more -s"},
      {"ours first", {{"PAGER", "more"}, {"VEXAL_KORVANE_PAGER", "most"}}, plain, true, "most"},
      {"ours empty", {{"PAGER", "more"}, {"VEXAL_KORVANE_PAGER", ""}}, plain, true, ""},
      {"ours cat", {{"PAGER", "more"}, {"VEXAL_KORVANE_PAGER", "cat"}}, plain, true, ""},
      {"PAGER empty", {{"PAGER", ""}}, plain, true, ""},
      {"PAGER cat", {{"PAGER", "cat"}}, plain, true, ""},
      {"cat with a flag pages", {{"PAGER", "cat -v"}}, plain, true, "cat -v"},
      {"no terminal", {{"PAGER", "more"}}, plain, false, ""},
      {"--no-pager", {{"PAGER", "more"}}, {"--no-pager", "b", "e"}, true, ""},
      {"json", {}, {"--format=json", "b", "e"}, true, ""},
      {"html", {}, {"--format=html", "b", "e"}, true, ""},
      {"-z", {}, {"-z", "b", "e"}, true, ""},
      {"--name-only", {}, {"--name-only", "b", "e"}, true, "less", true},
      {"--diff", {}, {"--diff", "b", "e"}, true, "less", true},
      {"--by-dir", {}, {"--by-dir=1", "b", "e"}, true, "less", true},
      {"--by-dir json", {}, {"--by-dir=1", "--format=json", "b", "e"}, true, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reportOptions o;
    // The options come from real argument parsing, so a row also covers how its flags are read.
    ASSERT_TRUE(parseReportOptions(r.args, &o));
    // A copy, because the row is const and gVars points to a map that is not.
    auto vars = r.vars;
    gVars = &vars;
    const pagerChoice c = choosePager(o, r.terminal, readVar);
    EXPECT_EQ(c.command, r.command);
    EXPECT_EQ(c.byDefault, r.byDefault);
  }
}

TEST(Pager, EnvironmentAndWords) {
  // Writable arrays, since the environment is passed as char pointers and string literals are
  // const.
  char a[] = "HOME=/h", less[] = "LESS=", lv[] = "LV=x";
  char* bare[] = {a, nullptr};
  EXPECT_EQ(pagerEnvironment(bare), (std::vector<std::string>{"HOME=/h", "LESS=FRX", "LV=-c"}));
  // LESS= is set, though empty, so no LESS=FRX is added; the same holds for LV, and the order of
  // the entries stays.
  char* set[] = {less, a, lv, nullptr};
  EXPECT_EQ(pagerEnvironment(set), (std::vector<std::string>{"LESS=", "HOME=/h", "LV=x"}));

  using words = std::vector<std::string>;
  EXPECT_EQ(pagerArgv("less"), words{"less"});
  EXPECT_EQ(pagerArgv("/opt/bin/my-pager"), words{"/opt/bin/my-pager"});
  // Each command holds a blank or a character the shell acts on: the tab in "x\ty" is enough, and
  // so is the tilde in "~/p".
  for (const char* cmd : {"less -R", "a|b", "$P", "p >f", "x\ty", "~/p"}) {
    EXPECT_EQ(pagerArgv(cmd), (words{"/bin/sh", "-c", cmd})) << cmd;
  }
}

// Collects the notes of a pagerOutput and joins them, one per line, so that a test can compare
// them as one string. An empty string means that nothing was noted.
class PagerOutput : public testutil::tempDirTest {
 protected:
  std::string notes() const {
    std::string all;
    for (const std::string& n : notes_) all += n + "\n";
    return all;
  }
  std::vector<std::string> notes_;
};

// The pager gets the bytes and the LESS the report gives it; the report
// waits for it, and SIGPIPE is as it was after.
TEST_F(PagerOutput, ThePagerGetsTheBytes) {
  ::unsetenv("LESS");
  const std::string got = dir_ + "/got", less = dir_ + "/less";
  testutil::FakeFileSystem env;
  {
    // The redirections make this run under /bin/sh. With -1 as the direct descriptor, bytes that
    // went around the pager would fail to be written, so the writes below pass only through the
    // pipe.
    pagerOutput p(&env, {"printf %s \"$LESS\" >" + less + "; cat >" + got}, -1, "out", &notes_);
    ASSERT_TRUE(p.writeAll("one\n"));
    ASSERT_TRUE(p.writeAll("two\n"));
    EXPECT_TRUE(p.started());
    // Waits for the shell to exit, so both files are complete before they are read. The destructor
    // calls finish again at the end of the block, which does nothing: the wait count below stays
    // 1.
    p.finish();
    EXPECT_FALSE(p.quit());
    EXPECT_EQ(testutil::readFile(got), "one\ntwo\n");
  }
  EXPECT_EQ(testutil::readFile(less), "FRX");
  EXPECT_EQ(env.calls(fsCall::spawn), 1);
  EXPECT_EQ(env.calls(fsCall::wait), 1);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  // The pager's SIGPIPE setting is process-wide, so the real handler is asked for here, not the
  // fake's counters.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  EXPECT_EQ(notes(), "");
}

// A pager that cannot start leaves the output to the descriptor, with a
// note; the default less missing is no pager, without one.
TEST_F(PagerOutput, WithoutAPagerTheBytesGoStraightOut) {
  struct row {
    const char* what;
    pagerChoice choice;
    fsCall call;
    int err;
    std::string note;
  };
  // One row for each step of the start that can fail: the pipe, the SIGPIPE handler and the spawn,
  // the last with two errors. ENOENT stays silent only because the row's choice is marked as the
  // default.
  const row rows[] = {
      {"no pipe", {"more"}, fsCall::pipe, EMFILE,
       "cannot make the pager's pipe: too many open files; writing to out directly\n"},
      {"no process", {"more"}, fsCall::spawn, EAGAIN,
       "cannot run the pager \"more\": resource temporarily unavailable; writing to out "
       "directly\n"},
      {"no SIGPIPE", {"cat >/dev/null"}, fsCall::signal, EINVAL,
       "cannot ignore SIGPIPE for the pager: invalid argument; writing to out directly\n"},
      {"no less", {"less", true}, fsCall::spawn, ENOENT, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    notes_.clear();
    const std::string out = dir_ + "/out";
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    testutil::FakeFileSystem env;
    env.failWith("*", r.call, r.err);
    {
      pagerOutput p(&env, r.choice, fd, "out", &notes_);
      // The first write tries to start the pager, fails and falls back; the second finds the
      // direct state and does not try again, so there is one note and not two.
      ASSERT_TRUE(p.writeAll("text\n"));
      ASSERT_TRUE(p.writeAll("more\n"));
      EXPECT_FALSE(p.started());
    }
    ::close(fd);
    EXPECT_EQ(testutil::readFile(out), "text\nmore\n");
    EXPECT_EQ(notes(), r.note);
    // No process was started, so finish has none to wait for; waiting would block or collect some
    // other child.
    EXPECT_EQ(env.calls(fsCall::wait), 0);
  }
  // A program that is not there: the spawn says so before anything is
  // written.
  notes_.clear();
  testutil::FakeFileSystem env;
  pagerOutput p(&env, {dir_ + "/none"}, -1, "out", &notes_);
  EXPECT_FALSE(p.writeAll("x"));  // to the descriptor -1: the report's own error
  EXPECT_EQ(notes(), "cannot run the pager \"" + dir_ +
                         "/none\": no such file or directory; writing to out directly\n");
}

// A pager that quits: every write from then on fails with kPagerQuit and
// writes nothing, and the report still waits for the pager.
TEST_F(PagerOutput, APagerThatQuits) {
  testutil::FakeFileSystem env;
  // The second write to the pipe fails, so the first line gets through and the loop below meets
  // the broken pipe at once.
  env.failWith("pipe", fsCall::write, EPIPE, 2);
  pagerOutput p(&env, {"cat >/dev/null"}, -1, "out", &notes_);
  ASSERT_TRUE(p.writeAll("first\n"));
  for (int i = 0; i < 2; i++) {
    auto st = p.writeAll("next\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kPagerQuit);
    EXPECT_TRUE(p.quit());
  }
  p.finish();
  // Three writes were asked for, but the third found the quit state and returned before it reached
  // the pipe.
  EXPECT_EQ(env.calls(fsCall::write), 2);
  EXPECT_EQ(env.calls(fsCall::wait), 1);
  EXPECT_EQ(notes(), "");
}

// The report whose pager quits keeps its exit status (1: changes) and says
// nothing; a write that fails otherwise is the report's error.
TEST_F(PagerOutput, TheReportKeepsItsStatus) {
  // The first manifest holds only /r and the second adds /r/a, so the report has one change to
  // write and its status is 1.
  std::vector<manifestEntry> es = {testutil::entry("/r", "d"), testutil::entry("/r/a", "f", 1, 2)};
  testutil::writeFile(dir_ + "/b.gz", testutil::manifest({es[0]}));
  testutil::writeFile(dir_ + "/e.gz", testutil::manifest(es));
  for (int err : {EPIPE, EIO}) {
    testutil::FakeFileSystem env;
    env.failWith("pipe", fsCall::write, err);
    reportOptions o;
    ASSERT_TRUE(parseReportOptions({dir_ + "/b.gz", dir_ + "/e.gz"}, &o));
    pagerOutput p(&env, {"cat >/dev/null"}, -1, "out", &notes_);
    reportSettings s;
    s.env = &env;
    s.outFd = -1;
    s.terminal = true;
    s.notes = &notes_;
    s.pager = &p;
    auto r = runReport(o, s);
    // The pager object is still alive here, so this wait came from runReport itself and not from
    // the destructor. It is also made after EIO, which leaves the pager in the paging state.
    EXPECT_EQ(env.calls(fsCall::wait), 1);
    if (err == EPIPE) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "write the pager's pipe: input/output error");
    }
  }
  // The notes are not cleared between the two rounds, so this covers both errors.
  EXPECT_EQ(notes(), "");
}

}  // namespace
}  // namespace vk
