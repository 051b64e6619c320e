/*
 * Makes non-blocking socket calls finish or fail by an absolute point in time. DialTCP resolves
 * the name and hands each address to ConnectOne; ReadFull and WriteFull then work on the
 * descriptor it returns. Those two try the system call first and go to WaitFor only when the
 * kernel has nothing to give or take. Retries and partial transfers share one deadline.
 */
#include "platform/base/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ostrel::net {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left, at least 0; -1 never (poll's "forever").
int MillisLeft(Deadline deadline) {
  // Rounded up, so 0.3 ms left polls for 1 ms; rounded down it would be 0 and count as expired
  // early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::unexpected<Error> TimedOut(std::string_view what) {
  return Fail(std::string(what) + ": timed out", kErrDeadlineExceeded);
}

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> WaitFor(int fd, short events, Deadline deadline, std::string_view what) {
  for (;;) {
    const int left = MillisLeft(deadline);
    if (left == 0) return TimedOut(what);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, left);
    // A signal cut the wait short; the time left is worked out again, so interruptions do not
    // extend it.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return FailErrno(errno, what);
    if (r == 0) return TimedOut(what);
    return {};
  }
}

Result<fs::UniqueFd> ConnectOne(const addrinfo* ai, Deadline deadline) {
  fs::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) return FailErrno(errno, "socket");
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return FailErrno(errno, "connect");
  if (auto ready = WaitFor(fd.get(), POLLOUT, deadline, "connect"); !ready) return Fail(ready.error());
  int err = 0;
  socklen_t len = sizeof err;
  // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return FailErrno(errno, "connect");
  if (err == ETIMEDOUT) return TimedOut("connect");
  if (err != 0) return FailErrno(err, "connect");
  return fd;
}

}  // namespace

Result<fs::UniqueFd> DialTCP(const std::string& host, std::int64_t port, Deadline deadline) {
  if (port <= 0 || port > 65535) return FailErrno(EINVAL, "connect: port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  Result<fs::UniqueFd> out = FailErrno(EADDRNOTAVAIL, "connect " + host);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (Clock::now() >= deadline) {
      out = TimedOut("connect");
      break;
    }
    // Each attempt may use all the time left, not a share of it; its failure stands until the next
    // address replaces it.
    out = ConnectOne(ai, deadline);
    if (out) break;
  }
  ::freeaddrinfo(list);
  return out;
}

Result<void> ReadFull(int fd, MutableBytes buf, Deadline deadline) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    // The end of the stream fails even after some bytes arrived; they stay in buf, but their
    // number is not reported.
    if (n == 0) return Fail("read: connection closed by the peer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno, "read");
    if (auto ready = WaitFor(fd, POLLIN, deadline, "read"); !ready) return ready;
  }
  return {};
}

Result<void> WriteFull(int fd, Bytes data, Deadline deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno, "write");
    if (auto ready = WaitFor(fd, POLLOUT, deadline, "write"); !ready) return ready;
  }
  return {};
}

}  // namespace ostrel::net
