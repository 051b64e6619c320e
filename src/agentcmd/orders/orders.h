// The order handlers, one file each, the table that routes every signed
// order event to its handler, and the table of the events backups and
// restores send. A handler runs on a thread of its own, started by the
// dispatcher once it has verified the envelope and taken a running-order
// slot; it gets an OrderContext (shares of what it may use, the order's
// stop token) and reports through it.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentcmd/order_context.h"
#include "provenance/provenance.h"

namespace ostrel::agentcmd::orders {

// One verified order.
struct Incoming {
  const std::string& command_id;
  const nlohmann::json& payload;   // the envelope's "payload"
  const nlohmann::json& envelope;  // the whole signed envelope, as received
};

using Handler = void (*)(const OrderContext& ctx, const Incoming& order);

struct Route {
  const char* event;
  Handler handler;  // null: accepted, logged, not acted on in this build
  // The kind of operation it runs (resilience::kKindBackup, kKindRestore),
  // whose failure event answers a refusal; null for the other orders.
  // Counted as a running backup or restore (OrderContext::Busy) from before
  // the handler looks at its payload until it returns.
  const char* operation = nullptr;
  // Once accepted, no new order is accepted (the decommission): the intake
  // closes before the handler starts.
  bool closes_intake = false;
};

// Every order event of the dashboard, in registration order.
const std::vector<Route>& Routes();

// The events of each kind of operation, and EventsOf one kind (a kind not
// in the table reads as a backup's).
const std::vector<OperationEvents>& OperationEventsTable();
const OperationEvents& EventsOf(std::string_view kind);

// The error code of the database orders' replies to an order refused
// before its handler ran (the message says why).
inline constexpr const char* kOrderRefusedCode = "ORDER_REFUSED";

// One event the agent sends.
struct Reply {
  std::string event;
  nlohmann::json payload;
};

// The failure replies answering a verified order refused before its handler
// ran, with `reason`: the order's own failure event in the shape its handler
// fails with ("backup_failed", "restore_failed", "folder_validation_result"
// and "agent_update_failed" with "error"; "database_connection_test_result"
// and "server_databases_result" with "success" false, kOrderRefusedCode
// and "message"; one "sibling_databases" with kOrderRefusedCode per source
// of a scan; "key_rotation_refused"; "recovery_key_result" with "error"
// "order_refused"). Empty for orders whose protocol has no failure reply
// (database_health_targets, reencrypt_credentials, uninstall_agent,
// storage_config_updated, safety_config_updated) and for a payload that
// lacks the id the reply must carry: those are only logged.
std::vector<Reply> refusalReplies(const std::string& event, const std::string& command_id,
                                  const nlohmann::json& payload, const std::string& reason);

// Database orders.
void handleScanDatabases(const OrderContext& ctx, const Incoming& order);
void handleTestDatabaseConnection(const OrderContext& ctx, const Incoming& order);
void handleListServerDatabases(const OrderContext& ctx, const Incoming& order);
void handleDatabaseHealthTargets(const OrderContext& ctx, const Incoming& order);
// Backup and restore orders.
void handleRunBackup(const OrderContext& ctx, const Incoming& order);
void handleRestoreBackup(const OrderContext& ctx, const Incoming& order);
// Key rotation and recovery orders.
void handleRotateCommKey(const OrderContext& ctx, const Incoming& order);
void handleRotateIdentity(const OrderContext& ctx, const Incoming& order);
void handleReencryptCredentials(const OrderContext& ctx, const Incoming& order);
void handleGenerateRecoveryKey(const OrderContext& ctx, const Incoming& order);
void handleDeriveRecoveryRecipient(const OrderContext& ctx, const Incoming& order);
// Policy sync orders.
void handleStorageConfigUpdated(const OrderContext& ctx, const Incoming& order);
void handleSafetyConfigUpdated(const OrderContext& ctx, const Incoming& order);
void handleValidateFolder(const OrderContext& ctx, const Incoming& order);
// Lifecycle orders. The handlers check and download on the order's task and
// leave the rest to a background task of the order state (BackgroundTasks::
// StartTask), whose context carries the task's stop token: it ends promptly
// when that is requested.
void handleUpdateAvailable(const OrderContext& ctx, const Incoming& order);
// Waits for an idle moment, hands the checked file and the signed order
// `record` to the root update step (an order without a signature is refused),
// waits for its outcome, reports and restarts.
void applyUpdateWhenIdle(const OrderContext& ctx, const std::string& version, const std::string& path,
                         const provenance::Record& record);
// Ends the process with status 1 when the service manager relaunches the
// agent after a failure exit; otherwise returns.
void exitIfRelaunched(const OrderContext& ctx, const std::string& version);
// Sends "agent_update_failed" without waiting; a failure is logged.
void pushUpdateFailed(const OrderContext& ctx, const std::string& version, const std::string& message);
void handleUninstallSelf(const OrderContext& ctx, const Incoming& order);
// Waits for an idle moment, acknowledges, wipes the identity, data and log
// directories and ends the process with status 0.
void decommissionWhenIdle(const OrderContext& ctx);

}  // namespace ostrel::agentcmd::orders
