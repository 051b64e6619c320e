/*
 * Serves the guard socket and ties it to an Enforcer: policies read from a connection are applied
 * and acknowledged, and events from the enforcer go to the newest connection. RunGuard builds the
 * enforcer, opens the listener, then starts one thread that accepts and one that pumps events;
 * handleConn runs on a thread per connection. mu_ guards conn_ and policy_, while apply_mu_ keeps
 * Apply calls apart. On a stop both threads are joined before the socket and the enforcer are
 * closed.
 */
#include "guard/companion.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "guard/capability.h"
#include "guard/internal.h"
#include "i18n/i18n.h"
#include "service/state.h"
#include "platform/base/host_layout.h"
#include "platform/base/sleep.h"

namespace ostrel::guard {

namespace {

using host::kGuardUnit;

}  // namespace

// Conn is held by shared_ptr, so the descriptor stays open while emit or handleConn still has it,
// and its number cannot be reused in the middle of a write.
guardServer::Conn::~Conn() { ::close(fd); }

guardServer::guardServer(log::Logger logger, Enforcer& enforcer, std::string socket_path)
    : logger_(std::move(logger)), enforcer_(enforcer), path_(std::move(socket_path)) {}

guardServer::~guardServer() { close(); }

Result<void> guardServer::listen() {
  // A socket file left behind by an earlier run would make bind fail with EADDRINUSE. An error
  // here is ignored because bind then reports the trouble.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  auto failed = [&](int err) {
    return Fail(i18n::T("guard.err_socket_listen", {{"Path", path_}, {"Error", std::strerror(err)}}));
  };
  sockaddr_un addr{};
  if (path_.size() >= sizeof addr.sun_path) return failed(ENAMETOOLONG);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (::chmod(path_.c_str(), 0660) != 0) {
    logger_.Warn(i18n::T("guard.log_socket_chmod_failed"), {{"error", Error::FromErrno(errno)}});
  }
  // Set only once the socket listens, so close() after a failed listen finds -1 and leaves the
  // path alone.
  ln_ = fd;
  logger_.Info(i18n::T("guard.log_listening"), {{"socket", path_}});
  return {};
}

void guardServer::close() {
  // The exchange lets one caller win: RunGuard closes explicitly, and the destructor's second call
  // gets -1 and returns.
  int fd = ln_.exchange(-1);
  if (fd < 0) return;
  ::close(fd);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void guardServer::acceptLoop(std::stop_token stop) {
  const int ln = ln_.load();
  if (ln < 0) return;
  struct Task {
    // Shared with the thread, so the accept loop can see that a task has ended and join it without
    // waiting on one that still serves.
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Task> tasks;
  {
    // Shutting the listener down wakes a blocked accept.
    std::stop_callback on_stop(stop, [ln] { ::shutdown(ln, SHUT_RDWR); });
    for (;;) {
      int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A signal, or a peer that gave up before it was accepted, says nothing about the listener
        // itself.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (!stop.stop_requested()) {
          logger_.Warn(i18n::T("guard.log_accept_failed"), {{"error", Error::FromErrno(errno)}});
        }
        break;
      }
      auto conn = std::make_shared<Conn>(fd);
      // Join the tasks that ended, so a long run keeps no list of them.
      std::erase_if(tasks, [](Task& t) { return t.done->load(); });
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks.push_back({done, std::jthread([this, stop, conn, done] {
                         handleConn(stop, conn);
                         done->store(true);
                       })});
    }
  }
  tasks.clear();  // joins
}

Result<void> guardServer::write(Conn& conn, const std::optional<Event>& event, const std::optional<Ack>& ack) {
  // Acks come from the connection's thread and events from the event thread; the lock keeps their
  // messages from mixing on the stream.
  std::lock_guard lock(conn.write_mu);
  return writeEnvelope(conn.fd, 1, event ? "event" : "ack", std::nullopt, event, ack);
}

void guardServer::handleConn(std::stop_token stop, std::shared_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    // The newest connection takes over the events. An older one that is still open keeps being
    // read and gets its acks.
    conn_ = conn;
  }
  {
    const int fd = conn->fd;
    std::stop_callback on_stop(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    LineReader reader(fd);
    while (!stop.stop_requested()) {
      auto line = reader.Next();
      if (!line || !*line || stop.stop_requested()) break;
      auto env = DecodeEnvelope(**line);
      if (!env) {
        logger_.Warn(i18n::T("guard.log_bad_message"), {{"error", env.error()}});
        continue;
      }
      if (env->Type != "set_policy" || !env->SetPolicy) continue;
      auto applied = setPolicy(*env->SetPolicy);
      Ack ack;
      ack.OK = applied.has_value();
      if (!applied) ack.Error = applied.error().message();
      // Read after the apply, so that it carries the unresolved roots and linked files found for
      // this very policy; it is sent even when the apply failed.
      ack.Status = enforcer_.Status();
      (void)write(*conn, std::nullopt, ack);
    }
  }
  std::lock_guard lock(mu_);
  // A newer connection may have taken the slot meanwhile, and it must stay there.
  if (conn_ == conn) conn_.reset();
  ::shutdown(conn->fd, SHUT_RDWR);  // the descriptor closes with its last holder
}

Result<void> guardServer::setPolicy(const SetPolicy& policy) {
  {
    std::lock_guard lock(mu_);
    policy_ = policy;
  }
  logger_.Info(i18n::T("guard.log_policy_received"), {{"paths", policy.PathCount()}, {"mode", policy.Mode}});
  // Two connections may send a policy at the same time. Apply compares the maps with the wanted
  // set and then changes them, so two runs must not interleave.
  std::lock_guard apply(apply_mu_);
  auto r = enforcer_.Apply(policy);
  if (!r) {
    logger_.Warn(i18n::T("guard.log_enforce_failed"), {{"error", r.error()}});
    return Fail(r.error());
  }
  return {};
}

// A token bucket: tokens grow by rate_ per second up to burst_, and each admitted event costs one.
// With a rate_ of 2, an empty bucket admits again after half a second. `held` receives the number
// refused since the last admitted event and is left untouched on a refusal.
bool eventLimiter::Admit(Clock::time_point now, std::int64_t& held) {
  if (last_ && now > *last_) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - *last_).count() * rate_);
  }
  // The mark never moves back: a call with an earlier `now` adds no tokens, and no span of time is
  // credited twice.
  if (!last_ || now > *last_) last_ = now;
  if (tokens_ < 1) {
    ++held_;
    return false;
  }
  tokens_ -= 1;
  held = held_;
  held_ = 0;
  return true;
}

void guardServer::emit(const Event& event, eventLimiter::Clock::time_point now) {
  Event out = event;
  {
    std::lock_guard lock(limit_mu_);
    if (!limiter_.Admit(now, out.Suppressed)) {
      // At most one line a minute, however long the flood; the count travels
      // with the next event that goes out.
      if (!held_logged_ || now - *held_logged_ >= std::chrono::minutes(1)) {
        held_logged_ = now;
        logger_.Warn(i18n::T("guard.log_events_held_back"), {{"op", event.Op}, {"path", event.Path}});
      }
      return;
    }
  }
  // Copied out so that the write happens without mu_; a slow peer then does not hold up a new
  // connection that wants to register.
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return;
  if (auto w = write(*conn, out, std::nullopt); !w) {
    logger_.Warn(i18n::T("guard.log_emit_failed"), {{"error", w.error()}});
  }
}

// A new file renamed over the path has another inode, while a rewrite in place keeps it. A path
// that cannot be examined counts as not replaced, since it may be missing for a moment during an
// update.
bool binaryReplaced(dev_t dev, ino_t ino, const std::string& path) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return false;
  return now.st_dev != dev || now.st_ino != ino;
}

void watchBinaryReplacement(std::stop_token stop, const log::Logger& logger, std::chrono::milliseconds interval) {
  std::error_code ec;
  // Resolved once at the start: after a replacement Linux shows this link with " (deleted)"
  // appended, which is no longer the path to watch.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  struct stat initial {};
  if (ec) {
    logger.Warn(i18n::T("guard.log_binary_watch_unavailable"), {{"error", ec.message()}});
    return;
  }
  // Taken through the link, not through the path, so it is the file actually running even if the
  // path was replaced in between.
  if (::stat("/proc/self/exe", &initial) != 0) {
    logger.Warn(i18n::T("guard.log_binary_watch_unavailable"), {{"error", Error::FromErrno(errno)}});
    return;
  }
  while (SleepFor(stop, interval)) {
    if (!binaryReplaced(initial.st_dev, initial.st_ino, exe)) continue;
    if (service::unitRelaunchesOnExit(kGuardUnit)) {
      logger.Info(i18n::T("guard.log_binary_replaced"));
      // _exit skips the usual flushing of stdio buffers, so the last log lines are pushed out by
      // hand.
      std::fflush(nullptr);
      ::_exit(1);
    }
    logger.Warn(i18n::T("guard.log_binary_replaced_no_relaunch"));
    return;
  }
}

Result<void> RunGuard(std::stop_token stop, const config::AgentConfig& /*cfg*/, const log::Logger& logger,
                      const GuardOptions& options) {
  const Capability cap = Detect();
  if (!cap.BlockAvailable()) {
    logger.Warn(i18n::T("guard.log_fail_open"));
    return {};
  }
  logger.Info(i18n::T("guard.log_started"), {{"mechanism", cap.Mechanism()}});
  std::jthread watcher([&logger, &options](std::stop_token own) {
    watchBinaryReplacement(own, logger, options.watch_interval);
  });
  std::unique_ptr<Enforcer> enforcer = newEnforcer(logger);
  // Declared before the server and the threads, so it is destroyed after them, and it also closes
  // the enforcer when listen fails.
  struct CloseEnforcer {
    Enforcer& e;
    ~CloseEnforcer() { (void)e.Close(); }
  } close_enforcer{*enforcer};

  guardServer server(logger, *enforcer, options.socket_path);
  if (auto l = server.listen(); !l) return Fail(l.error());

  // The two threads take no token of their own, so only a request on this source ends them; it has
  // to come before the joins.
  std::stop_source tasks_stop;
  std::jthread accept([&server, &tasks_stop] { server.acceptLoop(tasks_stop.get_token()); });
  std::jthread events([&enforcer, &server, &tasks_stop] {
    enforcer->Events(tasks_stop.get_token(), [&server](const Event& e) { server.emit(e); });
  });

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
  }
  logger.Info(i18n::T("guard.log_stopped"));
  tasks_stop.request_stop();
  accept.join();
  events.join();
  server.close();
  return {};
}

}  // namespace ostrel::guard
