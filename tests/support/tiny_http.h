/*
 * Serves canned HTTP replies on a loopback port, so a test can point a client at base() and
 * afterwards check what arrived. One background thread takes connections one after another, reads
 * a single request from each, and records it and builds the reply under the mutex that Respond()
 * and the getters also take. A Respond() call therefore affects requests answered after it; until
 * the first one, the reply is status 200 with an empty body.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::testing {

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers every request with
// one status and body; records request lines with their Authorization
// header, and request bodies sent with a Content-Length.
class TinyHttp {
 public:
  TinyHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the kernel picks a free port at bind; getsockname reads it back for
    // base().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // Started only once the socket is listening, because Loop() ends for good when accept4 fails.
    thread_ = std::thread([this] { Loop(); });
  }
  ~TinyHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
  void Loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // One read may bring part of the head, or the head plus some body. If the peer closes early,
      // head_end below is npos and the request is still recorded and answered.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The body, when the request announces one.
      const auto head_end = req.find("\r\n\r\n");
      std::size_t length = 0;
      // The match must lie before the blank line, so the same text inside a body is not taken for
      // the header. 16 is the length of "Content-Length: ".
      if (auto cl = req.find("Content-Length: "); cl != std::string::npos && cl < head_end) {
        length = std::stoul(req.substr(cl + 16));
      }
      // The body starts at head_end + 4; bytes that came along with the head already count towards
      // it.
      while (head_end != std::string::npos && req.size() < head_end + 4 + length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string line = req.substr(0, req.find("\r\n"));
      auto auth = req.find("Authorization: ");
      if (auth != std::string::npos) line += " | " + req.substr(auth, req.find("\r\n", auth) - auth);
      std::string resp;
      {
        std::lock_guard l(mu_);
        requests_.push_back(line);
        // A request with a complete head but no body adds an empty string here, which keeps
        // bodies() in step with requests().
        if (head_end != std::string::npos) bodies_.push_back(req.substr(head_end + 4));
        resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
               "\r\nConnection: close\r\n\r\n" + body_;
      }
      std::size_t off = 0;
      // write may take only part of the reply, so the rest is sent from the new offset.
      while (off < resp.size()) {
        ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
};

}  // namespace ostrel::testing
