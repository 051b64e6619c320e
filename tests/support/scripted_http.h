// Loopback HTTP servers for tests that need replies no real server sends.
// ScriptedServer: each request gets what `reply` makes of it (written as is),
// then the connection is closed. TinyHttp: one status and body for every
// request, with the requests recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

struct HttpRequest {
  std::string line;  // "GET /path HTTP/1.1"
  std::string head;  // the header lines
  std::string body;  // read when a Content-Length announces it
  // The value of header `name` (exact case), or "".
  std::string Header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// A complete answer with a body, closing the connection.
inline std::string HttpAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A listener on 127.0.0.1 that hands each connection, one at a time and in
// order, to `serve` on its own thread (with the connection's number from 1),
// then closes it.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd, int count)>;
  explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return count_; }
  bool stopping() const { return stop_; }
  int listening_fd() const { return fd_; }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      serve_(c, ++count_);
      ::close(c);
    }
  }
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

class ScriptedServer {
 public:
  using Reply = std::function<std::string(const std::string& request_line, int count)>;
  using FullReply = std::function<std::string(const HttpRequest& request, int count)>;
  explicit ScriptedServer(Reply reply)
      : ScriptedServer(FullReply([reply](const HttpRequest& r, int n) { return reply(r.line, n); })) {}
  explicit ScriptedServer(FullReply reply)
      : reply_(std::move(reply)), server_([this](int fd, int count) { Serve(fd, count); }) {}
  std::string Endpoint() const { return server_.Endpoint(); }
  int requests() const { return server_.connections(); }

 private:
  void Serve(int c, int count) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest r;
    const auto head_end = req.find("\r\n\r\n");
    r.line = req.substr(0, req.find("\r\n"));
    r.head = req.substr(0, head_end == std::string::npos ? req.size() : head_end + 2);
    if (head_end != std::string::npos) {
      const std::string length = r.Header("Content-Length");
      const std::size_t want = length.empty() ? 0 : std::stoul(length);
      while (req.size() < head_end + 4 + want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      r.body = req.substr(head_end + 4);
    }
    const std::string out = reply_(r, count);
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    while (::read(c, buf, sizeof buf) > 0) {
    }
  }
  FullReply reply_;
  LoopbackServer server_;  // last: stopped before the reply goes
};

// Answers every request with one status and body; records request lines
// (with their Authorization header) and request bodies.
class TinyHttp {
 public:
  TinyHttp() : server_(ScriptedServer::FullReply([this](const HttpRequest& r, int) { return Answer(r); })) {}
  std::string base() const { return server_.Endpoint(); }
  void Respond(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }

 private:
  std::string Answer(const HttpRequest& r) {
    std::lock_guard l(mu_);
    std::string line = r.line;
    if (auto auth = r.Header("Authorization"); !auth.empty()) line += " | Authorization: " + auth;
    requests_.push_back(line);
    bodies_.push_back(r.body);
    return HttpAnswer(status_, body_);
  }

  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  ScriptedServer server_;  // last: stopped before the state above goes
};

}  // namespace ostrel::testing
