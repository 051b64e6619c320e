/*
 * Starts child processes with posix_spawn, feeds and captures their standard streams, and turns
 * the way they end into a Result. Start builds the pipes and spawn settings, then gives the Child
 * its pipe ends and up to two threads: one drains captured output, the other enforces the time
 * limit. Wait reaps the process, sets reaped_ under mu_, joins both threads and stores the result,
 * so captured text may be read only after it returns. Run joins these steps for callers that need
 * no streaming. Signals are sent only under mu_ while reaped_ is false.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/fs.h"
#include "platform/base/scope.h"

extern char** environ;

namespace ostrel::process {
namespace {

// Resets the descriptor to -1 so that a second call does nothing; closing the same number twice
// could hit a file opened in between.
void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Owns both ends while Start is setting up, so an early return closes them. An end handed to
// another owner must be set to -1 here, or it would be closed twice.
struct PipeFds {
  int read = -1;
  int write = -1;
  ~PipeFds() {
    CloseFd(read);
    CloseFd(write);
  }
};

Result<void> MakePipe(PipeFds& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    case SIGINT: return "interrupt";
    // An unlisted signal 8 gives "signal 8", which Wait then reports as "signal: signal 8".
    default: return fmt::format("signal {}", sig);
  }
}

}  // namespace

class Child::FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { CloseFd(fd_); }
  Result<std::size_t> Read(MutableBytes buf) override {
    // After Close a read gives 0 bytes, the same answer as end-of-file, rather than an error.
    if (fd_ < 0) return 0;
    return fs::ReadSome(fd_, buf, "child output");
  }
  void Close() { CloseFd(fd_); }

 private:
  int fd_;
};

class Child::FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter() override { CloseFd(fd_); }
  Result<void> Write(Bytes data) override {
    if (fd_ < 0) return Fail("write: input already closed");
    return fs::WriteAll(fd_, data, "child input");
  }
  Result<void> Close() override {
    CloseFd(fd_);
    return {};
  }

 private:
  int fd_;
};

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> SetEnv(std::vector<std::string> env, std::string_view name,
                                std::string_view value) {
  std::erase_if(env, [&](std::string& entry) {
    // The size test keeps the index of "=" in range. For the name "PATH", "PATH=/bin" matches
    // because entry[4] is "=", while "PATHEXT=x" has "E" there and stays, as does a bare "PATH".
    const bool named = entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                       entry[name.size()] == '=';
    if (named) OPENSSL_cleanse(entry.data(), entry.size());
    return named;
  });
  // Reserved past the short-string buffer: a heap-held entry moves by
  // pointer, while a short one would be copied byte for byte.
  std::string entry;
  // Reserving the full length up front also keeps the appends from reallocating, which would free
  // a buffer still holding part of the value. Name "A" with value "b" needs 3 bytes but reserves
  // 64.
  entry.reserve(std::max<std::size_t>(name.size() + 1 + value.size(), 64));
  entry += name;
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
  return env;
}

Result<void> ForbidCoreDumps() {
  // Both the soft and the hard limit become zero. Resource limits are inherited, so children
  // started later cannot write core files under this limit either.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return FailErrno(errno, "setrlimit RLIMIT_CORE");
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return FailErrno(errno, "prctl PR_SET_DUMPABLE");
  return {};
}

void WipeEnv(std::vector<std::string>& env) {
  // A plain memset just before the strings are freed could be optimised away; OPENSSL_cleanse is
  // made to survive that.
  for (auto& e : env) OPENSSL_cleanse(e.data(), e.size());
  env.clear();
}

Command::~Command() { WipeEnv(env); }

Command& Command::operator=(Command&& other) noexcept {
  if (this == &other) return *this;
  // The old entries must be wiped before the move below, which would free them with their contents
  // intact. The self-assignment test comes first because this wipe would otherwise destroy the
  // very values being kept. A new field has to be added to this list by hand.
  WipeEnv(env);
  program = std::move(other.program);
  args = std::move(other.args);
  env = std::move(other.env);
  stdin_mode = other.stdin_mode;
  stdout_mode = other.stdout_mode;
  stderr_mode = other.stderr_mode;
  capture_limit = other.capture_limit;
  timeout = other.timeout;
  return *this;
}

Result<std::unique_ptr<Child>> Child::Start(const Command& cmd) {
  IgnoreSigpipeOnce();
  if (cmd.program.empty()) return Fail("start: empty program name");

  PipeFds in, out, cap;
  int dev_null = -1;
  auto need_null = cmd.stdin_mode == Input::kNull || cmd.stdout_mode == Output::kNull ||
                   cmd.stderr_mode == ErrorOutput::kNull;
  if (need_null) {
    dev_null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (dev_null < 0) return FailErrno(errno, "open /dev/null");
  }
  ScopeExit close_null([&] { CloseFd(dev_null); });

  if (cmd.stdin_mode == Input::kPipe) {
    if (auto r = MakePipe(in); !r) return Fail(r.error());
  }
  if (cmd.stdout_mode == Output::kPipe) {
    if (auto r = MakePipe(out); !r) return Fail(r.error());
  }
  // Captured standard output and standard error share one pipe, so one thread collects both and
  // their bytes stay in the order written.
  bool capture = cmd.stdout_mode == Output::kCapture || cmd.stderr_mode == ErrorOutput::kCapture;
  if (capture) {
    if (auto r = MakePipe(cap); !r) return Fail(r.error());
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ScopeExit destroy_spawn_state([&] {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  });

  // stdin
  posix_spawn_file_actions_adddup2(&fa, cmd.stdin_mode == Input::kPipe ? in.read : dev_null, 0);
  // stdout
  int stdout_fd = -1;
  switch (cmd.stdout_mode) {
    case Output::kNull: stdout_fd = dev_null; break;
    case Output::kPipe: stdout_fd = out.write; break;
    case Output::kCapture: stdout_fd = cap.write; break;
    case Output::kInherit: stdout_fd = -1; break;
  }
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  // stderr
  switch (cmd.stderr_mode) {
    case ErrorOutput::kInherit: break;
    case ErrorOutput::kNull: posix_spawn_file_actions_adddup2(&fa, dev_null, 2); break;
    case ErrorOutput::kCapture: posix_spawn_file_actions_adddup2(&fa, cap.write, 2); break;
    // Copies whatever descriptor 1 is by now, so this must follow the standard output action. With
    // Output::kInherit that is the agent's own standard output.
    case ErrorOutput::kToStdout: posix_spawn_file_actions_adddup2(&fa, 1, 2); break;
  }
  // Nothing else of the agent's reaches the child, even descriptors opened
  // without close-on-exec by a library.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Ignored and blocked signals survive exec. Without this reset the child would start with
  // SIGPIPE ignored, as it is in this process, and with the calling thread's signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Each child leads a process group of its own, so a kill reaches whatever
  // it started too (a client that forks keeps no pipe open behind it).
  posix_spawnattr_setpgroup(&attr, 0);
  // An attribute set above takes effect only if its flag is named here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // The pointers borrow from cmd's strings, which stay unchanged until posix_spawnp returns. Both
  // arrays must end in a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return Fail(Error(fmt::format("start {}: {}", cmd.program, std::strerror(rc)), {}, rc));

  std::unique_ptr<Child> child(new Child());
  child->program_ = cmd.program;
  child->pid_ = pid;
  // If no pidfd can be had this is -1, and KillLocked signals by pid instead.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child->pidfd_ >= 0) ::fcntl(child->pidfd_, F_SETFD, FD_CLOEXEC);

  // The parent keeps only its own ends.
  CloseFd(in.read);
  CloseFd(out.write);
  CloseFd(cap.write);
  if (cmd.stdin_mode == Input::kPipe) {
    child->stdin_ = std::make_unique<FdWriter>(in.write);
    in.write = -1;
  }
  if (cmd.stdout_mode == Output::kPipe) {
    child->stdout_ = std::make_unique<FdReader>(out.read);
    out.read = -1;
  }
  if (capture) {
    child->capture_fd_ = cap.read;
    cap.read = -1;
    child->capture_limit_ = cmd.capture_limit;
    // The thread uses the raw pointer, so the descriptor and limit are set before it starts, and
    // Wait joins it before the Child's members go away.
    child->capture_thread_ = std::thread([c = child.get()] { c->CaptureLoop(); });
  }
  if (cmd.timeout) {
    auto deadline = std::chrono::steady_clock::now() + *cmd.timeout;
    child->watchdog_ = std::thread([c = child.get(), deadline] { c->WatchdogLoop(deadline); });
  }
  return child;
}

void Child::CaptureLoop() {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(capture_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With a limit of 65536 and 60000 bytes held, a read of 8192 leaves room for 5536, and only
    // those are kept. Later reads append nothing but still go on, because a full pipe would block
    // the child.
    std::size_t room = capture_limit_ > captured_.size() ? capture_limit_ - captured_.size() : 0;
    captured_.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  }
  CloseFd(capture_fd_);
}

void Child::WatchdogLoop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // wait_until returns false only when the deadline passed with reaped_ still false. A child
  // reaped in time ends the wait early through Wait's notify_all.
  if (!cv_.wait_until(lock, deadline, [this] { return reaped_; })) {
    timed_out_ = true;
    KillLocked();
  }
}

// Until the child is reaped its pid, and so its process group id, cannot be
// reused, which makes both signals safe.
void Child::KillLocked() {
  if (reaped_) return;
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  } else {
    ::kill(pid_, SIGKILL);
  }
  ::kill(-pid_, SIGKILL);
}

Reader& Child::Stdout() {
  static class EmptyReader final : public Reader {
   public:
    Result<std::size_t> Read(MutableBytes) override { return 0; }
  } empty;
  if (!stdout_) return empty;
  return *stdout_;
}

Writer& Child::Stdin() {
  static class ClosedWriter final : public Writer {
   public:
    Result<void> Write(Bytes) override { return Fail("write: standard input is not a pipe"); }
    Result<void> Close() override { return {}; }
  } closed;
  if (!stdin_) return closed;
  return *stdin_;
}

void Child::Kill() {
  std::lock_guard lock(mu_);
  KillLocked();
}

Result<void> Child::Wait() {
  if (result_) return *result_;
  // End-of-file for the child; a failed close changes nothing its exit
  // status would not tell.
  if (stdin_) (void)stdin_->Close();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Saved at once, since the locking and joining below may change errno.
  int wait_errno = r < 0 ? errno : 0;
  {
    std::lock_guard lock(mu_);
    // Set even when waitpid failed, or the watchdog would sleep on until its deadline and hold up
    // the join below.
    reaped_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  // The capture loop ends at end-of-file, which comes once every process holding the pipe's write
  // end has closed it.
  if (capture_thread_.joinable()) capture_thread_.join();
  if (stdout_) stdout_->Close();
  CloseFd(pidfd_);

  Result<void> res;
  if (wait_errno != 0) {
    res = FailErrno(wait_errno, fmt::format("wait {}", program_));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    res = {};
  } else if (WIFEXITED(status)) {
    res = Fail(fmt::format("exit status {}", WEXITSTATUS(status)), kExitErrorKind);
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    // timed_out_ can be read without the lock because the watchdog has been joined. It matters
    // only for a death by signal: a child that exits with a status of its own keeps that status.
    if (timed_out_) {
      res = Fail("timed out (" + text + ")", kErrDeadlineExceeded);
    } else {
      res = Fail(std::move(text), kExitErrorKind);
    }
  } else {
    res = Fail(fmt::format("wait status {}", status), kExitErrorKind);
  }
  result_ = res;
  return res;
}

Child::~Child() {
  if (!result_) {
    // The kill comes first because Wait alone would block for as long as the child chose to run.
    Kill();
    (void)Wait();
  }
}

// Nothing here reads Stdout(), so output is filled only when cmd uses a capture mode.
Outcome Run(const Command& cmd, Reader* input) {
  Outcome out;
  auto child = Child::Start(cmd);
  if (!child) {
    out.status = Fail(child.error());
    return out;
  }
  Result<void> feed;
  if (input) {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = input->Read(buf);
      if (!n) {
        feed = Fail(n.error());
        (*child)->Kill();
        break;
      }
      if (*n == 0) break;
      // A child that stops reading has exited or will; its status tells why.
      if (!(*child)->Stdin().Write(Bytes(buf.data(), *n))) break;
    }
    (void)(*child)->Stdin().Close();  // the exit status below tells the outcome
  }
  out.status = (*child)->Wait();
  out.output = (*child)->Captured();
  // The child was killed because of the read failure, so its "signal: killed" would hide the real
  // cause.
  if (!feed) out.status = Fail(feed.error());
  return out;
}

}  // namespace ostrel::process
