// One Dispatcher per dashboard connection: it binds every order event to its
// handler (orders/orders.h, one file per order) behind the signature check,
// counts running backups and restores, keeps the state handlers share (health
// targets, operation markers, the guard policy sink), watches the health
// targets for the life of the connection, and sends the reports made unasked
// when a connection opens.
//
// Orders are never serialised and never queued: HandleOrder checks each one
// as it arrives (signature, freshness, nonce) on the connection's task and
// hands it at once to a thread of its own (OrderState::StartOrder), so a
// running handler never holds up the check of the next order. At most
// OrderState::kMaxRunningOrders run at a time; an order beyond that, or one
// that arrives once a decommission has started, is refused with its failure
// event ("backup_failed", "restore_failed", "folder_validation_result";
// the other orders have no failure reply) and a log line. A handler keeps its Dispatcher
// alive, and the Dispatcher owns a share of everything it uses (the
// configuration, the policy sink, the process-wide OrderState), so a handler
// may outlive the run loop and the connection it came on. Every push goes to
// the connection current at that moment (OrderState's CurrentChannel): an
// operation started before a reconnect reports its progress and final event
// on the new connection; a final event that no connection acknowledged stays
// in the operation's marker and is sent by the next FlushInterrupted.
//
// Thread-safety: HandleOrder, FlushInterrupted and PushDatabases may run on
// any threads at once. Lock order: healthTargetsMu_ and OrderState's locks
// are leaves; no lock is held while pushing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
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
#include "signing/verifier.h"

namespace ostrel::agentcmd {

namespace internal {
struct TestAccess;
struct Lifecycle;
}

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Use NewDispatcher.
  Dispatcher(std::shared_ptr<const config::AgentConfig> cfg, std::shared_ptr<Channel> connection,
             std::optional<std::vector<std::uint8_t>> server_key, log::Logger logger,
             std::shared_ptr<guard::SafetyApplier> safety, std::shared_ptr<OrderState> orders);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True while a backup, a restore or a key rotation runs in this process
  // (under this dispatcher or an earlier connection's).
  bool Busy() const { return orders_->ActiveOperations() > 0; }

  std::vector<healthcheck::Target> getHealthTargets() const;
  void setHealthTargets(std::vector<healthcheck::Target> targets);

  // The engines running on this host, as the "databases" event.
  void PushDatabases();
  // Reports the operations left unfinished (by a previous run, or by this one
  // when their final event found no connection) and clears the markers the
  // dashboard acknowledged. Operations still running here are skipped.
  void FlushInterrupted();

  // Verifies one incoming order and starts its handler on a thread of its
  // own; returns without waiting for the handler.
  void HandleOrder(const std::string& event, const nlohmann::json& raw);

  // What handlers use. All references live as long as the dispatcher.
  const config::AgentConfig& config() const { return cfg_; }
  // The connection current at each call (a push after a reconnection goes
  // to the new connection).
  const std::shared_ptr<Channel>& client() const { return client_; }
  const log::Logger& logger() const { return logger_; }
  OrderState& orders() const { return *orders_; }
  // Null when the host cannot run the guard companion.
  const std::shared_ptr<guard::SafetyApplier>& safety() const { return safety_; }
  // The first wait between transfer attempts (2 s; doubled after each wait).
  // How uploads and downloads are retried (4 attempts, 2, 4 and 8 s apart).
  const retry::Policy& retryPolicy() const { return retry_; }

  // One backup or restore, from its marker to its final event. Holds the
  // marker file (claimed in OrderState) until Finish or destruction.
  class Operation {
   public:
    Operation(Dispatcher& d, std::string_view kind, std::int64_t id);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    // Stores the final event in the marker (written through to disk).
    void Keep(const std::string& event, const nlohmann::json& payload);
    // Keeps the final event, sends it and waits for the acknowledgement,
    // then removes the marker. Undelivered, it is offered to the connection
    // current by then, if another; still undelivered, it stays in the marker
    // for the next connection and the first error is returned.
    Result<void> Finish(const std::string& event, const nlohmann::json& payload);

   private:
    Dispatcher& d_;
    resilience::Marker marker_;
    bool held_ = true;
  };

  // The operation markers in the data directory's "inflight".
  const resilience::Tracker& tracker() const { return tracker_; }
  // The fixed paths, waits and service manager of the update and uninstall
  // orders.
  const internal::Lifecycle& lifecycle() const;

 private:
  friend std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<const config::AgentConfig>,
                                                   std::shared_ptr<Channel>,
                                                   std::optional<std::vector<std::uint8_t>>, log::Logger,
                                                   std::shared_ptr<guard::SafetyApplier>,
                                                   std::shared_ptr<OrderState>, std::stop_token);
  friend struct internal::TestAccess;
  // Sends one stored marker (its final event, else the interrupted report)
  // and removes it when acknowledged; the caller holds the marker's claim.
  Result<void> deliverMarker(const resilience::Marker& m);
  void pushHealthChange(std::int64_t database_id, bool up);
  // Logs the refusal of a verified order and sends its failure event
  // (without waiting for the acknowledgement), when it has one.
  void refuse(const std::string& event, const signing::Order& order, const std::string& reason);

  std::shared_ptr<const config::AgentConfig> cfgOwner_;
  const config::AgentConfig& cfg_;
  std::shared_ptr<OrderState> orders_;
  std::shared_ptr<Channel> connection_;  // this dispatcher's own connection
  std::shared_ptr<Channel> client_;      // the current connection
  signing::Verifier verifier_;
  log::Logger logger_;
  resilience::Tracker tracker_;
  std::shared_ptr<guard::SafetyApplier> safety_;
  mutable std::shared_mutex healthTargetsMu_;
  std::vector<healthcheck::Target> healthTargets_;
  retry::Policy retry_;
  std::shared_ptr<const internal::Lifecycle> lifecycle_;  // null: the fixed values
  std::jthread health_;
};

// Builds the dispatcher, registers every order on `connection` and starts
// the health monitor, which runs until `done` is requested (the
// connection's end). Pushes go to orders->channel(), which the run loop
// points at the connection in use; a null `orders` gets a state of its own
// whose current channel is `connection`.
std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<const config::AgentConfig> cfg,
                                          std::shared_ptr<Channel> connection,
                                          std::optional<std::vector<std::uint8_t>> server_key, log::Logger logger,
                                          std::shared_ptr<guard::SafetyApplier> safety,
                                          std::shared_ptr<OrderState> orders, std::stop_token done);

}  // namespace ostrel::agentcmd
