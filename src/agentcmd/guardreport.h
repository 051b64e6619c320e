// Carries the guard companion's findings to the dashboard. Both objects live
// for the whole run and switch dashboard connections as they come and go.
// Events are never queued (what happens while disconnected is logged and
// lost); the status is a state, re-sent at every new connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

 protected:
  log::Logger logger_;

 private:
  std::mutex mu_;
  std::shared_ptr<Channel> client_;
};

class GuardEventForwarder : public guardPusher {
 public:
  using guardPusher::guardPusher;
  void SetClient(std::shared_ptr<Channel> client) { setClient(std::move(client)); }
  void Forward(const std::string& op, const std::string& path, std::int64_t pid, std::int64_t uid,
               const std::string& decision);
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
