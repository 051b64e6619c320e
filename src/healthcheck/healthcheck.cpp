#include "healthcheck/healthcheck.h"
#include "platform/base/sleep.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

namespace ostrel::healthcheck {

namespace {

using Clock = std::chrono::steady_clock;

// Non-blocking connect bounded by the remaining time.
Dial ConnectOne(const addrinfo* ai, Clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Dial::kFailed;
  Dial out = Dial::kFailed;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    out = Dial::kOpen;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        out = Dial::kTimedOut;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        out = Dial::kTimedOut;
        break;
      }
      if (r < 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
        if (err == 0) out = Dial::kOpen;
        else if (err == ETIMEDOUT) out = Dial::kTimedOut;
      }
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Dial TryConnect(const std::string& host, std::int64_t port, std::chrono::milliseconds limit) {
  if (port <= 0 || port > 65535) return Dial::kFailed;
  const auto deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Name resolution is not bounded by the deadline; hosts are usually
  // addresses or names in /etc/hosts.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return Dial::kFailed;
  // Each address in turn until one opens; the outcome of the last attempt
  // counts otherwise, and running out of time is a time-out.
  Dial out = Dial::kFailed;
  for (addrinfo* ai = list; ai != nullptr && out != Dial::kOpen; ai = ai->ai_next) {
    if (Clock::now() >= deadline) {
      out = Dial::kTimedOut;
      break;
    }
    out = ConnectOne(ai, deadline);
  }
  ::freeaddrinfo(list);
  return out;
}

bool Reachable(const std::string& host, std::int64_t port, std::chrono::milliseconds limit) {
  return TryConnect(host, port, limit) == Dial::kOpen;
}

void Loop(std::stop_token done, std::chrono::nanoseconds interval, const TargetsFn& targets,
          const ChangeFn& on_change, const ProbeFn& probe) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(15);
  const ProbeFn check = probe ? probe : [](const std::string& h, std::int64_t p) { return Reachable(h, p); };

  std::map<std::int64_t, bool> last;
  auto next = Clock::now() + interval;
  for (;;) {
    if (!SleepUntil(done, next)) return;
    // Like a ticker: the next tick keeps its cadence, and ticks missed during
    // a long pass are dropped rather than run back to back.
    next += interval;
    if (auto now = Clock::now(); next <= now) next = now + interval;
    for (const Target& t : targets()) {
      bool up = check(t.Host, t.Port);
      auto it = last.find(t.DatabaseID);
      if (it == last.end() || it->second != up) {
        last[t.DatabaseID] = up;
        on_change(t.DatabaseID, up);
      }
    }
  }
}

}  // namespace ostrel::healthcheck
