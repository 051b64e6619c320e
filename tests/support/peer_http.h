// A loopback HTTP peer that a test scripts connection by connection, for
// the ways a real peer misbehaves mid-transfer: it stops reading a request
// body, never answers, sends half a body and falls silent, or trickles.
// Connections are served one at a time, in order; `script` runs on the
// server's thread with the connection and its number (from 1).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/scripted_http.h"

namespace ostrel::testing {

// One accepted connection. Reads and writes give up quietly when the client
// went away: the script's job is to misbehave, the client's to cope.
class PeerConnection {
 public:
  PeerConnection(int fd, const LoopbackServer& server) : fd_(fd), server_(server) {}

  // Reads the request line and headers (what came along past them is kept
  // for ReadBody).
  HttpRequest ReadHead() {
    char buf[4096];
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest r;
    const auto end = pending_.find("\r\n\r\n");
    r.line = pending_.substr(0, pending_.find("\r\n"));
    r.head = pending_.substr(0, end == std::string::npos ? pending_.size() : end + 2);
    pending_.erase(0, end == std::string::npos ? pending_.size() : end + 4);
    return r;
  }
  // Reads up to `n` more body bytes (fewer when the client closed), in
  // pieces of at most `piece` bytes with `pause` after each; returns how
  // many were read.
  std::size_t ReadBody(std::size_t n, std::size_t piece = 1 << 16,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    std::size_t got = std::min(n, pending_.size());
    pending_.erase(0, got);
    std::string buf(piece, '\0');
    while (got < n) {
      ssize_t r = ::read(fd_, buf.data(), std::min(piece, n - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return got;
  }
  bool Send(const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Falls silent: reads nothing and sends nothing until the client comes
  // back on a new connection (its retry), or `safety` passed. Returns true
  // when the retry came.
  bool StallUntilNextConnection(std::chrono::seconds safety = std::chrono::seconds(120));

 private:
  int fd_;
  const LoopbackServer& server_;
  std::string pending_;
};

class PeerServer {
 public:
  using Script = std::function<void(PeerConnection& connection, int count)>;
  explicit PeerServer(Script script)
      : script_(std::move(script)), server_([this](int fd, int count) {
          {
            PeerConnection conn(fd, server_);
            script_(conn, count);
          }
          ::shutdown(fd, SHUT_RDWR);
        }) {}

  std::string Endpoint() const { return server_.Endpoint(); }
  int connections() const { return server_.connections(); }

 private:
  Script script_;
  LoopbackServer server_;  // last: stopped before the script goes
};

inline bool PeerConnection::StallUntilNextConnection(std::chrono::seconds safety) {
  const auto until = std::chrono::steady_clock::now() + safety;
  while (!server_.stopping() && std::chrono::steady_clock::now() < until) {
    pollfd p{server_.listening_fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return (p.revents & POLLIN) != 0;
  }
  return false;
}

}  // namespace ostrel::testing
