/*
 * Runs real child processes, mostly small shell scripts built by Sh. Run starts a command, feeds
 * its input, collects its output and waits, then returns the status beside the captured text, so
 * output can be checked even after a failure. Child leaves the output stream and the lifetime to
 * the caller, and dropping it ends the process. The remaining tests cover what a child inherits,
 * how a Command and its environment are moved and wiped, and the core dump ban as seen from
 * another process.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/bytes.h"

namespace ostrel::process {
namespace {

using ostrel::testing::StringReader;

// Delivers one byte and then fails, so the error comes after feeding has begun. The buffer must
// hold at least one byte.
class FailingReader final : public Reader {
 public:
  Result<std::size_t> Read(MutableBytes buf) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      return 1;
    }
    return Fail("source broke");
  }

 private:
  int calls_ = 0;
};

Command Sh(std::string script) {
  Command c;
  c.program = "sh";
  // The last "sh" becomes the script's $0; arguments appended after it would start at $1.
  c.args = {"-c", std::move(script), "sh"};
  c.env = {"PATH=/usr/bin:/bin"};
  c.stdout_mode = Output::kCapture;
  c.stderr_mode = ErrorOutput::kToStdout;
  return c;
}

TEST(ProcessRun, ArgumentsReachTheProgramVerbatimWithNoShell) {
  Command c;
  c.program = "printf";
  // printf repeats its format for each argument, so every argument shows up in its own brackets
  // and the empty one as "[]".
  c.args = {"[%s]", "a b", "$HOME", ";echo x", "'q'", ""};
  c.env = {"PATH=/usr/bin:/bin"};
  c.stdout_mode = Output::kCapture;
  auto out = process::Run(c);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.output, "[a b][$HOME][;echo x]['q'][]");
}

TEST(ProcessRun, TheChildSeesExactlyTheGivenEnvironment) {
  Command c;
  c.program = "/usr/bin/env";
  c.env = {"A=1", "B=two words"};
  c.stdout_mode = Output::kCapture;
  auto out = process::Run(c);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.output, "A=1\nB=two words\n");
}

TEST(ProcessRun, SetEnvReplacesInheritedEntries) {
  // Names are compared whole, so PGPASSWORDX stays. The old entry is removed and the new one goes
  // to the end.
  auto env = SetEnv({"PGPASSWORD=old", "PATH=/bin", "PGPASSWORDX=keep"}, "PGPASSWORD", "new");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "PGPASSWORDX=keep", "PGPASSWORD=new"}));
}

TEST(ProcessRun, ExitStatusAndSignalsBecomeErrors) {
  auto out = process::Run(Sh("echo oops >&2; exit 3"));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 3");
  EXPECT_TRUE(out.status.error().is(kExitErrorKind));
  // The text was written to stderr; Sh folds that into the captured stdout.
  EXPECT_EQ(out.output, "oops\n");

  auto killed = process::Run(Sh("kill -9 $$"));
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.status.error().message(), "signal: killed");
}

TEST(ProcessRun, AMissingProgramFailsToStart) {
  Command c;
  c.program = "/nonexistent/pg_dump";
  // The failure must come from Start itself, before there is a child to wait for.
  auto child = Child::Start(c);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message().find("/nonexistent/pg_dump"), std::string::npos);
}

TEST(ProcessRun, CaptureIsBoundedAndTheRestDrained) {
  auto c = Sh("head -c 1000000 /dev/zero; echo done >&2");
  // The script still writes a million bytes, far more than a pipe holds. If reading stopped at
  // 100, head would block or die, so the good status shows that the rest was read and thrown away.
  c.capture_limit = 100;
  auto out = process::Run(c);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.output.size(), 100u);
}

TEST(ProcessRun, InputIsFedAndClosed) {
  auto c = Sh("wc -c");
  c.stdin_mode = Input::kPipe;
  // Over 3 MiB does not fit in a pipe, so it has to be fed in pieces while the child runs. wc
  // prints its count only at end of input, so the test also needs stdin to be closed.
  StringReader in(std::string(3 * 1024 * 1024 + 7, 'a'));
  auto out = process::Run(c, &in);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(std::stol(out.output), 3 * 1024 * 1024 + 7);
}

TEST(ProcessRun, AFailingInputKillsTheChildAndIsReported) {
  auto c = Sh("cat >/dev/null; exit 0");
  c.stdin_mode = Input::kPipe;
  FailingReader in;
  // The script exits 0 once its input ends, so a plain exit status would hide the failure; the
  // reader's error has to win.
  auto out = process::Run(c, &in);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "source broke");
}

TEST(ProcessRun, AChildThatStopsReadingReportsItsOwnStatus) {
  auto c = Sh("exit 4");
  c.stdin_mode = Input::kPipe;
  // 8 MiB cannot fit in the pipe, so writing fails once the shell is gone. That write error must
  // give way to the child's own exit status.
  StringReader in(std::string(8 * 1024 * 1024, 'a'));
  auto out = process::Run(c, &in);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 4");
}

TEST(ProcessRun, TheDeadlineKillsTheProcessAndWhatItStarted) {
  // The shell forks `sleep`, which holds the output pipe: without the group
  // kill, collecting the output would wait for it.
  auto c = Sh("sleep 30; echo never");
  c.timeout = std::chrono::milliseconds(100);
  auto out = process::Run(c);
  ASSERT_FALSE(out.status);
  EXPECT_NE(out.status.error().message().find("timed out"), std::string::npos);
  EXPECT_TRUE(out.status.error().deadline_exceeded()) << out.status.error().kind();
  EXPECT_EQ(out.output, "");
}

TEST(ProcessChild, StdoutIsAStreamAndLargeOutputFlows) {
  auto c = Sh("head -c 5000000 /dev/zero");
  c.stdout_mode = Output::kPipe;
  c.stderr_mode = ErrorOutput::kInherit;
  auto child = Child::Start(c);
  ASSERT_TRUE(child);
  std::vector<std::uint8_t> buf(65536);
  std::size_t total = 0;
  for (;;) {
    auto n = (*child)->Stdout().Read(buf);
    // A read of 0 bytes is the end of the stream, not an error. The output is drained before Wait
    // because head cannot exit while its pipe is full.
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 5000000u);
  EXPECT_TRUE((*child)->Wait());
}

TEST(ProcessChild, DroppingAChildKillsAndReapsIt) {
  auto c = Sh("sleep 30");
  c.stdout_mode = Output::kPipe;
  pid_t pid;
  {
    auto child = Child::Start(c);
    ASSERT_TRUE(child);
    pid = (*child)->pid();
    // Signal 0 delivers nothing and just tests whether the pid exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: the pid no longer names a process of ours (not even a zombie).
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ProcessChild, DescriptorsOfTheAgentAreNotInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers 0 to 2 are the standard streams, which the child has anyway, so a lower number would
  // prove nothing.
  ASSERT_GE(leaked, 3);
  auto out = process::Run(Sh("test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo leaked || echo clean"));
  ::close(leaked);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.output, "clean\n");
}

TEST(ProcessChild, ChildrenGetTheDefaultSigpipeDisposition) {
  // The agent ignores SIGPIPE; `yes | head` must still end by SIGPIPE.
  auto out = process::Run(Sh("yes | head -n 1 >/dev/null; grep -q '^SigIgn:.*' /proc/$$/status && "
                    "awk '/^SigIgn/ {print $2}' /proc/$$/status"));
  ASSERT_TRUE(out.status);
  // Bit 13 (SIGPIPE) is not ignored.
  unsigned long mask = std::stoul(out.output, nullptr, 16);
  // Signal n sits at bit n - 1 of the mask, so SIGPIPE, 13, is tested with 0x1000.
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace ostrel::process

namespace ostrel::process {
namespace {

// A command may hold a password: the compiler refuses every copy.
static_assert(!std::is_copy_constructible_v<Command> && !std::is_copy_assignable_v<Command>);
static_assert(std::is_nothrow_move_constructible_v<Command>);

TEST(Process, SetEnvReplacesAndMovedCommandsKeepTheirEnvironment) {
  auto env = SetEnv({"A=1", "PGPASSWORD=old", "B=2"}, "PGPASSWORD", "pw");
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "PGPASSWORD=pw"}));
  Command a;
  a.env = std::move(env);
  // Goes through the move constructor here and move assignment below; the replaced password is the
  // last entry, so back() finds it after each move.
  Command b = std::move(a);
  EXPECT_EQ(b.env.back(), "PGPASSWORD=pw");
  Command c;
  c = std::move(b);
  EXPECT_EQ(c.env.size(), 3u);
  WipeEnv(c.env);
  EXPECT_TRUE(c.env.empty());
}

// The agent process is made non-dumpable with no core limit: checked from
// outside, as another process would see it.
TEST(Process, ForbidCoreDumpsIsVisibleFromOutside) {
  // Carries one byte from the child once its limits are in place, so the parent does not look at
  // /proc too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const bool root = ::geteuid() == 0;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As an ordinary user (started as one, hence dumpable), the files under
    // /proc/<pid> belong to that user unless the process is non-dumpable,
    // when they turn to root.
    if (root && ::setuid(65534) != 0) ::_exit(2);
    (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // setuid clears the dumpable flag and the prctl above sets it again, so the state the parent
    // sees is the work of this call.
    if (!ForbidCoreDumps()) ::_exit(3);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // The parent has closed its own write end, so a child that exits early gives end of file and a
  // failed assertion, not a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  std::string limits;
  {
    int fd = ::open(fmt::format("/proc/{}/limits", pid).c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) limits.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
  }
  struct stat st {};
  // Has to happen before the child is killed and reaped, when its /proc entry disappears. The
  // checks come after that, so a failing one leaves no paused child behind.
  const int stat_rc = ::stat(fmt::format("/proc/{}/environ", pid).c_str(), &st);
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);

  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
  // Without root the child keeps the test's own user and the owner check is skipped; the core
  // limit is checked either way.
  if (root) {
    ASSERT_EQ(stat_rc, 0);
    EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's /proc entry belongs to its user";
  }
}

}  // namespace
}  // namespace ostrel::process
