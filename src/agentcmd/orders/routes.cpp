/*
 * Holds two fixed lookup tables: order name to handler, and operation kind to the event names and
 * log keys used while such an operation runs. Both are function-local statics, built on first call
 * and handed out by const reference, so references into them stay valid. EventsOf searches the
 * second table by kind.
 */
#include "agentcmd/orders/orders.h"

namespace ostrel::agentcmd::orders {

const std::vector<Route>& Routes() {
  // Backup and restore are the rows that carry an operation kind, the same constants that key the
  // events table. The uninstall row spells out nullptr only to reach the closes_intake field
  // behind it.
  static const std::vector<Route> table = {
      {"scan_databases", &handleScanDatabases},
      {"test_database_connection", &handleTestDatabaseConnection},
      {"list_server_databases", &handleListServerDatabases},
      {"run_backup", &handleRunBackup, /*operation=*/resilience::kKindBackup.data()},
      {"restore_backup", &handleRestoreBackup, /*operation=*/resilience::kKindRestore.data()},
      {"rotate_comm_key", &handleRotateCommKey},
      {"rotate_identity", &handleRotateIdentity},
      {"reencrypt_credentials", &handleReencryptCredentials},
      {"agent_update_available", &handleUpdateAvailable},
      {"database_health_targets", &handleDatabaseHealthTargets},
      {"uninstall_agent", &handleUninstallSelf, /*operation=*/nullptr, /*closes_intake=*/true},
      {"storage_config_updated", &handleStorageConfigUpdated},
      {"safety_config_updated", &handleSafetyConfigUpdated},
      {"validate_folder", &handleValidateFolder},
      {"generate_recovery_key", &handleGenerateRecoveryKey},
      {"derive_recovery_recipient", &handleDeriveRecoveryRecipient},
  };
  return table;
}

const std::vector<OperationEvents>& OperationEventsTable() {
  // The strings are positional: two swapped ones still compile and send the wrong event.
  static const std::vector<OperationEvents> table = {
      {resilience::kKindBackup.data(), "backup_id", "backup_progress", "backup_failed", "backup_completed",
       "backup_interrupted", "agentcmd.log_backup_failed", "agentcmd.log_progress_push_failed",
       "agentcmd.log_failed_push_failed", "agentcmd.log_completed_push_failed"},
      {resilience::kKindRestore.data(), "restore_id", "restore_progress", "restore_failed", "restore_completed",
       "restore_interrupted", "agentcmd.log_restore_failed", "agentcmd.log_restore_progress_push_failed",
       "agentcmd.log_failed_restore_push_failed", "agentcmd.log_completed_restore_push_failed"},
  };
  return table;
}

// A kind that matches no row gets the first one, the backup row, so that row has to stay first and
// the table must not be empty.
const OperationEvents& EventsOf(std::string_view kind) {
  const std::vector<OperationEvents>& table = OperationEventsTable();
  for (const OperationEvents& e : table)
    if (kind == e.kind) return e;
  return table.front();
}

}  // namespace ostrel::agentcmd::orders
