// The order handlers, one file each, and the table that routes every signed
// order event to its handler. A handler runs on a thread of its own, started
// by the dispatcher once it has verified the envelope and taken a
// running-order slot; it reports through d.client() and keeps its
// dispatcher alive until it returns.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentcmd/dispatcher.h"
#include "provenance/provenance.h"

namespace ostrel::agentcmd::orders {

// One verified order.
struct Incoming {
  const std::string& command_id;
  const nlohmann::json& payload;   // the envelope's "payload"
  const nlohmann::json& envelope;  // the whole signed envelope, as received
};

using Handler = void (*)(Dispatcher& d, const Incoming& order);

struct Route {
  const char* event;
  Handler handler;  // null: accepted, logged, not acted on in this build
  // Counted as a running backup or restore (Dispatcher::Busy) from before
  // the handler looks at its payload until it returns.
  bool operation = false;
  // Once accepted, no new order is accepted (the decommission): the intake
  // closes before the handler starts.
  bool closes_intake = false;
};

// Every order event of the dashboard, in registration order.
const std::vector<Route>& Routes();

// Database orders.
void handleScanDatabases(Dispatcher& d, const Incoming& order);
void handleTestDatabaseConnection(Dispatcher& d, const Incoming& order);
void handleListServerDatabases(Dispatcher& d, const Incoming& order);
void handleDatabaseHealthTargets(Dispatcher& d, const Incoming& order);
// Backup and restore orders.
void handleRunBackup(Dispatcher& d, const Incoming& order);
void handleRestoreBackup(Dispatcher& d, const Incoming& order);
// Key rotation and recovery orders.
void handleRotateCommKey(Dispatcher& d, const Incoming& order);
void handleRotateIdentity(Dispatcher& d, const Incoming& order);
void handleReencryptCredentials(Dispatcher& d, const Incoming& order);
void handleGenerateRecoveryKey(Dispatcher& d, const Incoming& order);
void handleDeriveRecoveryRecipient(Dispatcher& d, const Incoming& order);
// Policy sync orders.
void handleStorageConfigUpdated(Dispatcher& d, const Incoming& order);
void handleSafetyConfigUpdated(Dispatcher& d, const Incoming& order);
void handleValidateFolder(Dispatcher& d, const Incoming& order);
// Lifecycle orders. The handlers check and download on the order's task and
// leave the rest to a background task of the order state (OrderState::
// StartTask), which ends promptly when `stop` is requested.
void handleUpdateAvailable(Dispatcher& d, const Incoming& order);
// Waits for an idle moment, hands the checked file and the signed order
// `record` to the root update step (an order without a signature is refused),
// waits for its outcome, reports and restarts.
void applyUpdateWhenIdle(Dispatcher& d, std::stop_token stop, const std::string& version, const std::string& path,
                         const provenance::Record& record);
// Ends the process with status 1 when the service manager relaunches the
// agent after a failure exit; otherwise returns.
void exitIfRelaunched(Dispatcher& d, const std::string& version);
// Sends "agent_update_failed" without waiting; a failure is logged.
void pushUpdateFailed(Dispatcher& d, const std::string& version, const std::string& message);
void handleUninstallSelf(Dispatcher& d, const Incoming& order);
// Waits for an idle moment, acknowledges, wipes the identity, data and log
// directories and ends the process with status 0.
void decommissionWhenIdle(Dispatcher& d, std::stop_token stop);

}  // namespace ostrel::agentcmd::orders
