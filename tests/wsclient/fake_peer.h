// An in-memory dashboard for the channel protocol tests: the test plays the
// peer frame by frame through a FakeConnection handed out by a Dialer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/websocket/websocket.h"
#include "wsclient/frame.h"

namespace ostrel::wsclient {

// Two queues under one mutex and condition variable take the place of the network: frames put in
// to_client come out of FakeConnection::Read, and what the client passes to WriteText comes out of
// Next. The connection holds no state beyond its pointer to the shared Peer, so a test can still
// inspect the Peer after the connection is gone. MemorySink is separate and gathers log lines
// under its own lock.
constexpr auto kLimit = std::chrono::seconds(10);

struct Peer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<websocket::Message> to_client;
  std::deque<std::string> from_client;
  bool closed = false;
  // Set by a test directly, holding mu and notifying cv, whereas closed is set by the client's own
  // Close or Abort.
  bool peer_closed = false;
  int close_code = 0;

  void Send(std::string text, websocket::MessageType type = websocket::MessageType::kText) {
    std::lock_guard lock(mu);
    to_client.push_back({type, std::move(text)});
    cv.notify_all();
  }
  void Reply(const Message& to, Json payload) {
    Send(EncodeFrame({to.join_ref, to.ref, to.topic, "phx_reply", std::move(payload)}));
  }
  // The next frame the client wrote (skipping socket heartbeats unless asked).
  Message Next(bool heartbeats = false) {
    std::unique_lock lock(mu);
    for (;;) {
      // Waiting releases mu so the client can write. After kLimit the test is marked failed but
      // continues with an empty Message.
      if (!cv.wait_for(lock, kLimit, [&] { return !from_client.empty(); })) {
        ADD_FAILURE() << "no frame from the client";
        return {};
      }
      std::string text = std::move(from_client.front());
      from_client.pop_front();
      auto m = DecodeFrame(text);
      EXPECT_TRUE(m) << text;
      if (!m) return {};
      // Skipping starts a fresh kLimit wait and leaves last_raw at the frame returned before.
      if (m->topic == "phoenix" && !heartbeats) continue;
      last_raw = text;
      return *m;
    }
  }
  bool WaitClosed() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLimit, [&] { return closed; });
  }
  std::string last_raw;
};

class FakeConnection : public websocket::Connection {
 public:
  explicit FakeConnection(std::shared_ptr<Peer> p) : p_(std::move(p)) {}
  Result<websocket::Message> Read() override {
    std::unique_lock lock(p_->mu);
    p_->cv.wait(lock, [&] { return p_->closed || p_->peer_closed || !p_->to_client.empty(); });
    // Queued frames go out before either close flag is looked at, so a frame sent just before a
    // close is still read.
    if (!p_->to_client.empty()) {
      auto m = std::move(p_->to_client.front());
      p_->to_client.pop_front();
      return m;
    }
    if (p_->peer_closed) return Fail("websocket: close 1000", websocket::kClosedByPeer);
    return Fail("websocket: read: connection closed");
  }
  Result<void> WriteText(std::string_view text) override {
    std::lock_guard lock(p_->mu);
    if (p_->closed) return Fail("websocket: write: closed");
    p_->from_client.emplace_back(text);
    p_->cv.notify_all();
    return {};
  }
  void Close(std::uint16_t code, std::chrono::milliseconds, std::chrono::milliseconds) override {
    std::lock_guard lock(p_->mu);
    // The first code wins: Close(1000) followed by Abort, which passes 0, leaves 1000 for the test
    // to check.
    if (!p_->closed) p_->close_code = code;
    p_->closed = true;
    p_->cv.notify_all();
  }
  void Abort() override { Close(0, {}, {}); }

 private:
  std::shared_ptr<Peer> p_;
};

// A dialer that connects every attempt to `peer`.
inline auto FakeDialer(std::shared_ptr<Peer> peer) {
  // Every dial shares this Peer and nothing resets closed, so after one Close a redialled
  // connection refuses writes.
  return [peer](const std::string&, const websocket::DialOptions&) {
    return Result<std::unique_ptr<websocket::Connection>>(std::make_unique<FakeConnection>(peer));
  };
}

}  // namespace ostrel::wsclient

namespace ostrel::wsclient {

// A log sink that keeps the lines, for tests that check what was reported.
class MemorySink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Lines whose "msg" starts with `prefix`.
  std::vector<Json> Lines(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& l : lines_) {
      // With exceptions off, a malformed line parses to a discarded value, which is_object
      // rejects.
      Json j = Json::parse(l, nullptr, false);
      if (j.is_object() && j["msg"].is_string() && j["msg"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(j);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::wsclient
