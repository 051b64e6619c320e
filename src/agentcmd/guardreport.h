// Carries the guard companion's findings to the dashboard. Both objects live
// for the whole run and switch dashboard connections as they come and go.
// Events wait in a small queue of their own, sent at a bounded pace and
// dropped (counted) when it is full, so a flood of them never fills the
// link's send queue that every other message shares; nothing is kept for a
// later connection (what happens while disconnected is logged and lost). The
// status is a state, re-sent at every new connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "agentcmd/channel.h"
#include "guard/protocol.h"
#include "platform/log/log.h"

namespace ostrel::agentcmd {

class guardPusher {
 public:
  explicit guardPusher(log::Logger logger) : logger_(std::move(logger)) {}
  void setClient(std::shared_ptr<Channel> client);
  // True when the event was handed to the dashboard connection.
  bool push(const std::string& event, const nlohmann::json& payload);
  bool attached();

 protected:
  log::Logger logger_;

 private:
  std::mutex mu_;
  std::shared_ptr<Channel> client_;
};

// Thread-safe. Owns one sender thread, stopped and joined on destruction
// (events still queued then are lost).
class GuardEventForwarder : public guardPusher {
 public:
  struct Options {
    std::size_t queue_limit = 64;
    // Waits between two pushes; false when `stop` came first. Empty: 100 ms,
    // so guard events take at most ten frames a second of the link.
    std::function<bool(std::stop_token)> pace;
  };
  explicit GuardEventForwarder(log::Logger logger);
  GuardEventForwarder(log::Logger logger, Options options);
  ~GuardEventForwarder();
  GuardEventForwarder(const GuardEventForwarder&) = delete;
  GuardEventForwarder& operator=(const GuardEventForwarder&) = delete;

  // Stores the connection; detaching drops (and counts) the queued events.
  void SetClient(std::shared_ptr<Channel> client);
  // Queues one event; never blocks. `suppressed`: decisions the companion
  // held back before this one.
  void Forward(const std::string& op, const std::string& path, std::int64_t pid, std::int64_t uid,
               const std::string& decision, std::int64_t suppressed = 0);
  // Waits until every queued event was pushed or dropped.
  void Drain();

 private:
  struct Queued {
    std::string op, path, decision;
    std::int64_t pid, uid, suppressed;
  };
  void senderLoop(std::stop_token stop);

  Options options_;
  std::mutex queue_mu_;  // guards the four members below
  std::condition_variable_any queue_cv_;
  std::deque<Queued> queue_;
  std::int64_t dropped_ = 0;  // not yet reported with a sent event
  bool sending_ = false;
  std::jthread sender_;  // last: started after the members it uses
};

class GuardStatusReporter : public guardPusher {
 public:
  using guardPusher::guardPusher;
  // Stores the connection and, when there is one, publishes the current status.
  void SetClient(std::shared_ptr<Channel> client);
  void Report(const guard::Status& status);
  void ReportUnsupportedHost(const std::string& detail);

 private:
  void publish();

  std::mutex status_mu_;
  std::optional<guard::Status> status_;
};

}  // namespace ostrel::agentcmd
