// What one order's handler gets: an OrderContext with the pieces it needs
// (shares of the configuration, the logger, the current connection, the
// order state's parts, the guard policy sink, the health targets) and the
// order's stop token, requested when the process stops. Backups and
// restores report through an Operation made from it: progress, failure and
// completion, with the final event kept in the operation's marker.
//
// The context owns shares of everything it hands out, so a handler (and a
// background task holding a copy) may outlive the connection it came on and
// the run loop. Copying is cheap. Thread-safety: a context may be copied and
// used from any thread; what it returns keeps its own guarantees.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentcmd/channel.h"
#include "agentcmd/order_state.h"
#include "config/config.h"
#include "guard/client.h"
#include "healthcheck/healthcheck.h"
#include "platform/log/log.h"
#include "resilience/resilience.h"
#include "retry/retry.h"

namespace ostrel::agentcmd {

namespace internal {
struct Lifecycle;
}

// How long a push waits for the dashboard's acknowledgement: final events,
// results and replies alike.
inline constexpr std::chrono::seconds kAckTimeout{15};

// The events one kind of operation sends (orders::EventsOf), with the log
// lines (catalog keys) of their failed pushes.
struct OperationEvents {
  const char* kind;         // resilience::kKindBackup, kKindRestore
  const char* id_key;       // the payload member naming the operation
  const char* progress;
  const char* failed;
  const char* completed;
  const char* interrupted;  // reported for a marker without a final event
  const char* log_failed;
  const char* log_progress_push_failed;
  const char* log_failed_push_failed;
  const char* log_completed_push_failed;
};

// The health targets the dashboard last sent. Thread-safe.
class HealthTargets {
 public:
  std::vector<healthcheck::Target> Get() const;
  void Set(std::vector<healthcheck::Target> targets);

 private:
  mutable std::shared_mutex mu_;
  std::vector<healthcheck::Target> targets_;
};

class OrderContext {
 public:
  struct Shares {
    std::shared_ptr<const config::AgentConfig> cfg;
    std::shared_ptr<OrderState> orders;
    log::Logger logger;
    std::shared_ptr<guard::SafetyApplier> safety;  // null when the host cannot run the companion
    std::shared_ptr<HealthTargets> health;
    std::shared_ptr<const internal::Lifecycle> lifecycle;  // null: the service's values
    retry::Policy retry;  // of uploads and downloads
  };
  OrderContext(Shares shares, std::stop_token stop);

  const config::AgentConfig& config() const { return *s_.cfg; }
  const log::Logger& logger() const { return s_.logger; }
  // The connection current at each call (a push after a reconnection goes
  // to the new connection).
  const std::shared_ptr<Channel>& client() const { return client_; }
  // Sends the event and waits up to kAckTimeout for the acknowledgement.
  Result<nlohmann::json> PushAndAck(const std::string& event, const nlohmann::json& payload) const;
  // Requested when the process stops: long steps end early.
  std::stop_token stop() const { return stop_; }
  // The same context under another stop token (a background task's).
  OrderContext WithStop(std::stop_token stop) const { return OrderContext(s_, std::move(stop)); }

  // The order state's parts.
  OperationClaims& claims() const { return s_.orders->claims(); }
  BackgroundTasks& tasks() const { return s_.orders->tasks(); }
  ProcessControl& process() const { return s_.orders->process(); }
  // True while a backup, a restore or a key rotation runs in this process.
  bool Busy() const { return claims().ActiveOperations() > 0; }

  // The operation markers in the data directory's "inflight".
  const resilience::Tracker& tracker() const { return tracker_; }
  const std::shared_ptr<guard::SafetyApplier>& safety() const { return s_.safety; }
  void setHealthTargets(std::vector<healthcheck::Target> targets) const { s_.health->Set(std::move(targets)); }
  // The engines running on this host, as the "databases" event.
  void PushDatabases() const;
  // The fixed paths, waits and service manager of the update and uninstall
  // orders.
  const internal::Lifecycle& lifecycle() const;
  // How uploads and downloads are retried (4 attempts, 2, 4 and 8 s apart).
  const retry::Policy& retryPolicy() const { return s_.retry; }

 private:
  friend class Operation;
  Shares s_;
  std::shared_ptr<Channel> client_;
  resilience::Tracker tracker_;
  std::stop_token stop_;
};

// Sends one stored marker (its final event, else the interrupted report)
// and removes it when acknowledged; the caller holds the marker's claim.
Result<void> DeliverMarker(const OrderContext& ctx, const resilience::Marker& m);

// Sends the "databases" event with the engines running on this host; a
// failed push is logged.
void PushDatabases(Channel& client, const log::Logger& logger);

// One backup or restore, from its marker to its final event. Holds the
// marker file (claimed in the order state) until its final event is
// acknowledged, or until destruction. Lives within its handler's call and
// uses its context.
class Operation {
 public:
  Operation(const OrderContext& ctx, std::string_view kind, std::int64_t id);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Pushes the progress event (not waiting); a failed push is logged.
  void Progress(int percent);
  // Stores the completion in the marker (written through to disk) before a
  // step that makes it true (a file moved into place).
  void KeepCompleted(const nlohmann::json& payload);
  // Logs the failure and reports it as the final event {id, "error"}. Once
  // the context's stop is requested nothing is reported: the marker stays
  // as it is, and the next start reports the operation interrupted.
  void Fail(const std::string& message);
  // Reports `payload` as the completion.
  void Complete(const nlohmann::json& payload);

 private:
  // Keeps the final event, sends it and waits for the acknowledgement,
  // then removes the marker. Undelivered, it is offered to the connection
  // current by then, if another; still undelivered, it stays in the marker
  // for the next connection and the first error is returned.
  Result<void> finish(const std::string& event, const nlohmann::json& payload);
  void keep(const std::string& event, const nlohmann::json& payload);

  const OrderContext& ctx_;
  const OperationEvents& events_;
  resilience::Marker marker_;
  bool held_ = true;
};

}  // namespace ostrel::agentcmd
