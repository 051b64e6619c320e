// One Dispatcher per dashboard connection: it binds every order event to its
// handler (orders/orders.h, one file per order) behind the signature check,
// counts running backups and restores, hands each handler an OrderContext
// (order_context.h) with shares of what it may use (health targets,
// operation markers, the guard policy sink, the order state's parts) and
// the order's stop token, watches the health targets for the life of the
// connection, and sends the reports made unasked when a connection opens.
//
// Orders are never serialised and never queued: HandleOrder checks each one
// as it arrives (signature, freshness, nonce) on the connection's task and
// hands it at once to a thread of its own (BackgroundTasks::StartOrder), so
// a running handler never holds up the check of the next order. At most
// OrderLimits::kMaxRunningOrders run at a time; an order beyond that, one
// that arrives once a decommission has started, or one the connection could
// not hand over (its queue of waiting events full: RefuseDropped) is
// refused with a log line and its own failure reply, in the shape its
// handler fails with (orders::refusalReplies; the orders whose protocol has
// no failure reply get the log line alone). A handler's
// context owns a share of everything it uses (the configuration, the policy
// sink, the process-wide OrderState), so a handler may outlive its
// dispatcher, the run loop and the connection it came on; the run loop
// stops it through its stop token at shutdown. Every push goes to
// the connection current at that moment (OrderState's CurrentChannel): an
// operation started before a reconnect reports its progress and final event
// on the new connection; a final event that no connection acknowledged stays
// in the operation's marker and is sent by the next FlushInterrupted.
//
// Thread-safety: HandleOrder, FlushInterrupted and PushDatabases may run on
// any threads at once. Lock order: HealthTargets' and OrderState's locks
// are leaves; no lock is held while pushing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentcmd/channel.h"
#include "agentcmd/order_context.h"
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

class Dispatcher {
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
  bool Busy() const { return orders_->claims().ActiveOperations() > 0; }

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
  // An order the connection could not hand to HandleOrder (its queue full):
  // verified, then refused with its failure reply. Short: it runs on the
  // connection's worker for such events.
  void RefuseDropped(const std::string& event, const nlohmann::json& raw);

  // The process's order state (shared with the run loop and every handler).
  OrderState& orders() const { return *orders_; }

  // The operation markers in the data directory's "inflight".
  const resilience::Tracker& tracker() const { return tracker_; }

 private:
  friend std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<const config::AgentConfig>,
                                                   std::shared_ptr<Channel>,
                                                   std::optional<std::vector<std::uint8_t>>, log::Logger,
                                                   std::shared_ptr<guard::SafetyApplier>,
                                                   std::shared_ptr<OrderState>, std::stop_token);
  friend struct internal::TestAccess;
  // What one handler gets: shares of this dispatcher's pieces, and `stop`.
  OrderContext::Shares shares() const;
  OrderContext context(std::stop_token stop) const { return OrderContext(shares(), std::move(stop)); }
  void pushHealthChange(std::int64_t database_id, bool up);
  // Logs the refusal of a verified order and sends its failure replies
  // (without waiting for the acknowledgement), when it has any.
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
  std::shared_ptr<HealthTargets> healthTargets_ = std::make_shared<HealthTargets>();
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
