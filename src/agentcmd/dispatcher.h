// One Dispatcher per dashboard connection: it binds every order event to its
// handler behind the signature check, keeps the state handlers share (running
// backups and restores, health targets, operation markers, the guard policy
// sink), watches the health targets for the life of the connection, and sends
// the reports made unasked when a connection opens.
//
// Orders are never serialised: each runs to completion on the task the
// channel started for its event, at most OrderState::kMaxRunningOrders at a
// time (an order beyond that is refused). A handler keeps its Dispatcher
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

#include <atomic>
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
#include "backup/backup.h"
#include "db/db.h"
#include "config/config.h"
#include "guard/client.h"
#include "healthcheck/healthcheck.h"
#include "platform/log/log.h"
#include "resilience/resilience.h"
#include "signing/verifier.h"

namespace ostrel::agentcmd {

// The dashboard's reply to a transfer authorisation request (untrusted):
// the pre-signed URL in `url_field` when present, else the token in
// `token_field`; anything else is a clear error.
struct TransferAuth {
  std::string token;
  std::string url;
};
Result<TransferAuth> ParseTransferAuth(const nlohmann::json& reply, const std::string& token_field,
                                       const std::string& url_field);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Use NewDispatcher.
  Dispatcher(std::shared_ptr<const config::AgentConfig> cfg, std::shared_ptr<Channel> connection,
             std::optional<std::vector<std::uint8_t>> server_key, log::Logger logger,
             std::shared_ptr<guard::SafetyApplier> safety, std::shared_ptr<OrderState> orders);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True while a backup or restore runs.
  bool Busy() const { return activeOps_.load() > 0; }
  void beginOp() { activeOps_.fetch_add(1); }
  void endOp() { activeOps_.fetch_sub(1); }

  std::vector<healthcheck::Target> getHealthTargets() const;
  void setHealthTargets(std::vector<healthcheck::Target> targets);

  // The engines running on this host, as the "databases" event.
  void PushDatabases();
  // Reports the operations left unfinished (by a previous run, or by this one
  // when their final event found no connection) and clears the markers the
  // dashboard acknowledged. Operations still running here are skipped.
  void FlushInterrupted();

  // Verifies one incoming order and runs its handler.
  void HandleOrder(const std::string& event, const nlohmann::json& raw);

  const resilience::Tracker& tracker() const { return tracker_; }

  // The first wait between transfer attempts (2 s; doubled after each wait).
  void SetRetryDelayForTesting(std::chrono::nanoseconds d) { retryDelay_ = d; }

 private:
  friend std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<const config::AgentConfig>,
                                                   std::shared_ptr<Channel>,
                                                   std::optional<std::vector<std::uint8_t>>, log::Logger,
                                                   std::shared_ptr<guard::SafetyApplier>,
                                                   std::shared_ptr<OrderState>, std::stop_token);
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
  // Sends one stored marker (its final event, else the interrupted report)
  // and removes it when acknowledged; the caller holds the marker's claim.
  Result<void> deliverMarker(const resilience::Marker& m);
  // Moves the finished dump `tmp` to a new name in "restores" (never
  // replacing a file) and returns that name; the completion naming it is
  // kept in `op`'s marker first.
  Result<std::string> publishRestoreOutput(Operation& op, std::int64_t restore_id, const std::string& tmp);
  using Handler = void (Dispatcher::*)(const std::string& command_id, const nlohmann::json& payload);
  struct Route {
    const char* event;
    Handler handler;  // null: accepted, logged, not acted on in this build
  };
  static const std::vector<Route>& routes();

  void pushHealthChange(std::int64_t database_id, bool up);
  // Logs the refusal of an order beyond the running limit and, for a backup
  // or restore, sends its failure event.
  void refuseBusy(const std::string& event, const signing::Order& order);

  // Backup orders.
  void handleRunBackup(const std::string& command_id, const nlohmann::json& payload);
  Result<backup::Result> runDatabaseBackup(std::int64_t backup_id, const nlohmann::json& payload,
                                           const backup::Options& options);
  Result<void> uploadBackupWithRetry(std::int64_t backup_id, const std::string& path);
  Result<void> uploadBackup(std::int64_t backup_id, const std::string& path);
  Result<TransferAuth> requestTransferAuth(const std::string& event, const std::string& token_field,
                                           const std::string& url_field, std::int64_t backup_id);
  void pushProgress(std::int64_t backup_id, int percent);
  void failBackup(Operation& op, std::int64_t backup_id, const std::string& message);

  // Restore orders.
  void handleRestoreBackup(const std::string& command_id, const nlohmann::json& payload);
  Result<std::string> restoreIntoNewDatabase(const nlohmann::json& payload, const std::string& dump_path);
  void pushRestoreProgress(std::int64_t restore_id, int percent);
  void failRestore(Operation& op, std::int64_t restore_id, const std::string& message);

  void handleScanDatabases(const std::string& command_id, const nlohmann::json& payload);
  void handleDatabaseHealthTargets(const std::string& command_id, const nlohmann::json& payload);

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
  std::atomic<std::int32_t> activeOps_{0};
  std::chrono::nanoseconds retryDelay_ = std::chrono::seconds(2);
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

// Reads payload members the dashboard's way: a member of the wrong JSON type
// counts as absent; numbers arrive as doubles and are truncated.
namespace payload {
std::string Text(const nlohmann::json& obj, const char* key);
std::int64_t Integer(const nlohmann::json& obj, const char* key);
bool Boolean(const nlohmann::json& obj, const char* key);
const nlohmann::json* Object(const nlohmann::json& obj, const char* key);
const nlohmann::json* List(const nlohmann::json& obj, const char* key);
// The text elements of a list member; other elements are skipped.
std::vector<std::string> Texts(const nlohmann::json& obj, const char* key);
}  // namespace payload

// Removes a file when an order ends, whatever the outcome, unless its path
// was cleared first.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { Now(); }
  // Removes the file at once (before a final event is sent, so the dashboard
  // never sees an outcome while the file still exists).
  void Now();
};

// "database_source" of a backup or restore order with the envelopes to try:
// the objects of "credential_envelopes" or, when that gives none, the single
// "credential_envelope". Fails without a source object or without envelopes.
struct DatabaseSource {
  std::string Engine;
  db::Config Conf;  // without user name and password
  std::vector<std::string> ExcludedTables;
  std::vector<nlohmann::json> Envelopes;
};
std::optional<DatabaseSource> parseDatabaseSource(const nlohmann::json& payload);
// "folder_source" with a non-empty "path".
std::optional<backup::FolderOptions> parseFolderSource(const nlohmann::json& payload);

}  // namespace ostrel::agentcmd
