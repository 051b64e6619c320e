// The agent's side of the guard socket. The agent is always the client: it
// keeps a connection to the companion open for the whole run, sends the
// protection policy first on every connection and on every change, and hands
// each acknowledged status and each kernel event to its callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "guard/protocol.h"
#include "platform/log/log.h"

namespace ostrel::guard {

// What the order dispatcher may change: the protected paths and the mode.
class SafetyApplier {
 public:
  virtual ~SafetyApplier() = default;
  virtual void SetPolicy(const std::vector<std::string>& paths, const std::string& mode) = 0;
};

class Client : public SafetyApplier {
 public:
  using EventFn = std::function<void(const Event&)>;
  using StatusFn = std::function<void(const Status&)>;

  struct Options {
    std::string socket_path = kSocketPath;
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{30000};
    // Called on the serving thread as each wait between failed dials begins
    // (tests wait for it). May be empty.
    std::function<void()> on_backoff;
  };

  Client(log::Logger logger, guard::SetPolicy initial, EventFn on_event, StatusFn on_status);
  Client(log::Logger logger, guard::SetPolicy initial, EventFn on_event, StatusFn on_status, Options options);

  // Keeps a connection open, redialling with back-off (1 s doubling to 30 s;
  // immediately after an established connection ends), until `stop` is
  // requested. Returns only then.
  void Serve(std::stop_token stop);

  // Replaces the stored paths and mode and sends the policy at once when
  // connected. Never fails. The seals of the initial policy stay: they are
  // added to every policy set here (see SealedPolicy).
  void SetPolicy(const std::vector<std::string>& paths, const std::string& mode) override;

 private:
  void serveConn(std::stop_token stop, int fd);
  void writeLocked();
  void handleAck(const std::optional<Ack>& ack);

  log::Logger logger_;
  EventFn onEvent_;
  StatusFn onStatus_;
  Options options_;
  std::mutex mu_;  // guards conn_ and policy_, held across every write
  int conn_ = -1;
  guard::SetPolicy policy_;
};

}  // namespace ostrel::guard
