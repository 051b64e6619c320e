// One Dispatcher per dashboard connection: it binds every order event to its
// handler behind the signature check, keeps the state handlers share (running
// backups and restores, health targets, operation markers, the guard policy
// sink), watches the health targets for the life of the connection, and sends
// the reports made unasked when a connection opens.
//
// Orders are never serialised: each runs to completion on the task the
// channel started for its event. A handler keeps its Dispatcher alive, so an
// order started under an old connection finishes even after a reconnect (its
// pushes on the closed connection fail and are logged).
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
#include "backup/backup.h"
#include "db/db.h"
#include "config/config.h"
#include "guard/client.h"
#include "healthcheck/healthcheck.h"
#include "platform/log/log.h"
#include "resilience/resilience.h"
#include "signing/verifier.h"

namespace ostrel::agentcmd {

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Use NewDispatcher.
  Dispatcher(const config::AgentConfig& cfg, std::shared_ptr<Channel> client,
             std::optional<std::vector<std::uint8_t>> server_key, log::Logger logger, guard::SafetyApplier* safety);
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
  // Reports the operations a previous run left unfinished and clears the
  // markers the dashboard acknowledged.
  void FlushInterrupted();

  // Verifies one incoming order and runs its handler.
  void HandleOrder(const std::string& event, const nlohmann::json& raw);

  const resilience::Tracker& tracker() const { return tracker_; }

  // The first wait between transfer attempts (2 s; doubled after each wait).
  void SetRetryDelayForTesting(std::chrono::nanoseconds d) { retryDelay_ = d; }

 private:
  friend std::shared_ptr<Dispatcher> NewDispatcher(const config::AgentConfig&, std::shared_ptr<Channel>,
                                                   std::optional<std::vector<std::uint8_t>>, log::Logger,
                                                   guard::SafetyApplier*, std::stop_token);
  using Handler = void (Dispatcher::*)(const std::string& command_id, const nlohmann::json& payload);
  struct Route {
    const char* event;
    Handler handler;  // null: accepted, logged, not acted on in this build
  };
  static const std::vector<Route>& routes();

  void pushHealthChange(std::int64_t database_id, bool up);

  // Backup orders.
  void handleRunBackup(const std::string& command_id, const nlohmann::json& payload);
  Result<backup::Result> runDatabaseBackup(std::int64_t backup_id, const nlohmann::json& payload,
                                           const backup::Options& options);
  Result<void> uploadBackupWithRetry(std::int64_t backup_id, const std::string& path);
  Result<void> uploadBackup(std::int64_t backup_id, const std::string& path);
  struct TransferAuth {
    std::string token;
    std::string url;
  };
  Result<TransferAuth> requestTransferAuth(const std::string& event, const std::string& token_field,
                                           const std::string& url_field, std::int64_t backup_id);
  void pushProgress(std::int64_t backup_id, int percent);
  void failBackup(std::int64_t backup_id, const std::string& message);

  // Restore orders.
  void handleRestoreBackup(const std::string& command_id, const nlohmann::json& payload);
  Result<std::string> restoreIntoNewDatabase(const nlohmann::json& payload, const std::string& dump_path);
  Result<std::string> restoreOutputPath(std::int64_t restore_id);
  void pushRestoreProgress(std::int64_t restore_id, int percent);
  void failRestore(std::int64_t restore_id, const std::string& message);

  void handleScanDatabases(const std::string& command_id, const nlohmann::json& payload);
  void handleDatabaseHealthTargets(const std::string& command_id, const nlohmann::json& payload);

  const config::AgentConfig& cfg_;
  std::shared_ptr<Channel> client_;
  signing::Verifier verifier_;
  log::Logger logger_;
  resilience::Tracker tracker_;
  guard::SafetyApplier* safety_;
  mutable std::shared_mutex healthTargetsMu_;
  std::vector<healthcheck::Target> healthTargets_;
  std::atomic<std::int32_t> activeOps_{0};
  std::chrono::nanoseconds retryDelay_ = std::chrono::seconds(2);
  std::jthread health_;
};

// Builds the dispatcher, registers every order on the channel and starts the
// health monitor, which runs until `done` is requested (the connection's end).
std::shared_ptr<Dispatcher> NewDispatcher(const config::AgentConfig& cfg, std::shared_ptr<Channel> client,
                                          std::optional<std::vector<std::uint8_t>> server_key, log::Logger logger,
                                          guard::SafetyApplier* safety, std::stop_token done);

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
