// Child processes without a shell.
//
// A Command is a program, an argument vector and a complete environment; the
// program is looked up on the agent's own search path when it holds no "/".
// Every descriptor the agent owns is closed in the child except the three
// standard streams chosen here, and every descriptor this module creates is
// close-on-exec, so a child never inherits another operation's pipes.
// Secrets (database passwords) travel only in the environment, never in
// argv, and never appear in an error text: errors name the program and the
// exit status only.
//
// Each child runs in a process group of its own. A Child that is destroyed
// before Wait kills its process and that group (SIGKILL, through a pidfd and
// before the reap, so a recycled pid is never hit) and reaps it, so no client
// process outlives the operation that started it.
//
// Writing into a child whose standard input is closed must fail with EPIPE
// rather than kill the agent: the first Start sets SIGPIPE to be ignored in
// this process (children get the default disposition back).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::process {

// Error kind of a child that ran and did not exit with status 0.
inline constexpr const char* kExitErrorKind = "process.exit";

enum class Input { kNull, kPipe };
// kPipe: read it through Child::Stdout(). kCapture: collected in memory (up
// to capture_limit bytes; the rest is drained and dropped).
enum class Output { kNull, kPipe, kCapture, kInherit };
// kToStdout: the same descriptor as standard output (kCapture then collects
// both in the order written).
enum class ErrorOutput { kInherit, kNull, kCapture, kToStdout };

// A Command may carry a password in `env` (PGPASSWORD, MYSQL_PWD), so it is
// move-only and wipes its environment when it is destroyed or assigned over:
// no copy of a secret is ever left behind in freed memory.
struct Command {
  Command() = default;
  Command(Command&& other) noexcept = default;
  Command& operator=(Command&& other) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  std::string program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  Input stdin_mode = Input::kNull;
  Output stdout_mode = Output::kNull;
  ErrorOutput stderr_mode = ErrorOutput::kInherit;
  std::size_t capture_limit = 64 * 1024;
  // Killed (SIGKILL) when still running this long after the start.
  std::optional<std::chrono::milliseconds> timeout;
};

// Makes this process non-dumpable and sets its core-file limit to zero: it
// holds database passwords and private keys in memory, which must never end
// up in a core file or be readable by another process of the same user.
// Call first thing in main, before any thread starts.
Result<void> ForbidCoreDumps();

// The agent's own environment, in its order.
std::vector<std::string> CurrentEnvironment();

// `env` with every entry named `name` removed and "name=value" appended, so
// the value given is the one the child reads. The new entry always lives on
// the heap, so moving it never leaves a copy of the value behind.
std::vector<std::string> SetEnv(std::vector<std::string> env, std::string_view name,
                                std::string_view value);
// Overwrites every byte of every entry (then clears the list).
void WipeEnv(std::vector<std::string>& env);

class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const Command& cmd);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  const std::string& program() const { return program_; }

  // The child's standard output (Output::kPipe) and input (Input::kPipe).
  // Closing the input writer sends end-of-file to the child.
  Reader& Stdout();
  Writer& Stdin();

  // Closes the standard input if still open, waits for the exit, then
  // collects the captured output. Returns nothing for exit status 0, else an
  // error "exit status N" / "signal: NAME" (kind kExitErrorKind), or, when
  // the time limit killed it, "timed out (signal: killed)" (kind
  // kErrDeadlineExceeded). A second call returns the first call's result.
  Result<void> Wait();

  // Sends SIGKILL to the process and its process group unless the process
  // has already been reaped.
  void Kill();

  // Captured output (after Wait).
  const std::string& Captured() const { return captured_; }

 private:
  Child() = default;
  void CaptureLoop();
  void WatchdogLoop(std::chrono::steady_clock::time_point deadline);
  void KillLocked();

  class FdReader;
  class FdWriter;

  std::string program_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::unique_ptr<FdReader> stdout_;
  std::unique_ptr<FdWriter> stdin_;
  int capture_fd_ = -1;
  std::size_t capture_limit_ = 0;
  std::string captured_;
  std::thread capture_thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  bool timed_out_ = false;
  std::thread watchdog_;

  std::optional<Result<void>> result_;
};

// Runs cmd to completion. When `input` is given (cmd.stdin_mode must be
// kPipe) it is copied into the child's standard input, which is then closed.
// If reading `input` fails the child is killed and the read error returned;
// if the child stops reading early, its exit status is what counts.
struct Outcome {
  Result<void> status;
  std::string output;  // the captured text
};
Outcome Run(const Command& cmd, Reader* input = nullptr);

}  // namespace ostrel::process
