/*
 * Keeps one Unix stream connection to the guard socket alive, pushes the current policy over it
 * and turns the replies into log lines and callbacks. Serve dials and hands each descriptor to
 * serveConn, which publishes it in conn_, sends the stored policy and then reads lines until the
 * connection ends. SetPolicy may be called from another thread: conn_ and policy_ share mu_, so a
 * policy set while disconnected is only stored and goes out first on the next connection.
 */
#include "guard/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>

#include "guard/policy.h"
#include "i18n/i18n.h"
#include "platform/base/sleep.h"

namespace ostrel::guard {

namespace {

int Dial(const std::string& path) {
  sockaddr_un addr{};
  // A path that would fill sun_path completely is refused too, because the zeroed addr must keep a
  // NUL after the last byte copied.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Client::Client(log::Logger logger, guard::SetPolicy initial, EventFn on_event, StatusFn on_status)
    : Client(std::move(logger), std::move(initial), std::move(on_event), std::move(on_status), Options{}) {}

Client::Client(log::Logger logger, guard::SetPolicy initial, EventFn on_event, StatusFn on_status, Options options)
    : logger_(std::move(logger)),
      onEvent_(std::move(on_event)),
      onStatus_(std::move(on_status)),
      options_(std::move(options)),
      policy_(std::move(initial)) {}

void Client::Serve(std::stop_token stop) {
  for (;;) {
    // With the default options, dials that keep failing wait 1, 2, 4, 8, 16 and then 30 seconds
    // each time.
    auto delay = options_.first_delay;
    for (;;) {
      if (stop.stop_requested()) return;
      int fd = Dial(options_.socket_path);
      if (fd >= 0) {
        serveConn(stop, fd);
        break;  // redial at once, with the delay back at its start
      }
      if (options_.on_backoff) options_.on_backoff();
      if (!SleepFor(stop, delay)) return;
      delay = std::min(delay * 2, options_.max_delay);
    }
  }
}

void Client::serveConn(std::stop_token stop, int fd) {
  {
    // Cancellation shuts the socket down, which ends the blocked read below.
    // The callback is gone before the descriptor is closed, so it can never
    // touch a number the system has handed out again.
    std::stop_callback on_stop(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    {
      std::lock_guard lock(mu_);
      // Publishing the descriptor and sending the policy under one lock means a concurrent
      // SetPolicy either is part of this first write or follows it on the same connection.
      conn_ = fd;
      writeLocked();
    }
    LineReader reader(fd);
    for (;;) {
      auto line = reader.Next();
      if (!line || !*line) break;
      auto env = DecodeEnvelope(**line);
      if (!env) continue;
      if (env->Type == "ack") {
        handleAck(env->Ack);
      } else if (env->Type == "event") {
        if (env->Event && onEvent_) onEvent_(*env->Event);
      }
    }
    std::lock_guard lock(mu_);
    // Cleared under mu_ before the close, so writeLocked cannot pick up a descriptor number that
    // is about to be released.
    if (conn_ == fd) conn_ = -1;
  }
  ::close(fd);
}

void Client::handleAck(const std::optional<Ack>& ack) {
  guard::SetPolicy policy;
  {
    // Copied so that the logging and onStatus_ below run without mu_; a status callback may
    // therefore call SetPolicy without deadlock.
    std::lock_guard lock(mu_);
    policy = policy_;
  }
  Status status{false, "none", "load_failed", ""};
  if (ack && ack->Status) status = *ack->Status;
  const std::int64_t paths = policy.Paths ? static_cast<std::int64_t>(policy.Paths->size()) : 0;
  if (status.Enforcing) {
    if (policy.Sealed.empty()) {
      logger_.Info(i18n::T("guard.log_policy_ack"),
                   {{"paths", paths}, {"mode", policy.Mode}, {"mechanism", status.Mechanism}});
    } else {
      logger_.Info(i18n::T("guard.log_policy_ack"), {{"paths", paths},
                                                     {"mode", policy.Mode},
                                                     {"mechanism", status.Mechanism},
                                                     {"sealed", static_cast<std::int64_t>(policy.Sealed.size())}});
    }
  } else {
    logger_.Warn(i18n::T("guard.log_policy_not_enforced"),
                 {{"paths", paths}, {"mode", policy.Mode}, {"reason", status.Reason}, {"detail", status.Detail}});
  }
  if (onStatus_) onStatus_(status);
}

void Client::SetPolicy(const std::vector<std::string>& paths, const std::string& mode) {
  std::lock_guard lock(mu_);
  policy_ = SealedPolicy(paths, mode, policy_.Sealed);
  writeLocked();
}

void Client::writeLocked() {
  if (conn_ < 0) return;
  auto written = writeEnvelope(conn_, 1, "set_policy", policy_, std::nullopt, std::nullopt);
  // A failed write is only logged: policy_ already holds the new value, and the next connection
  // starts by sending it.
  if (!written) logger_.Warn(i18n::T("guard.log_client_write_failed"), {{"error", written.error()}});
}

}  // namespace ostrel::guard
