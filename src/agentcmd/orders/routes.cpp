#include "agentcmd/orders/orders.h"

namespace ostrel::agentcmd::orders {

const std::vector<Route>& Routes() {
  static const std::vector<Route> table = {
      {"scan_databases", &handleScanDatabases},
      {"test_database_connection", &handleTestDatabaseConnection},
      {"list_server_databases", &handleListServerDatabases},
      {"run_backup", &handleRunBackup, /*operation=*/true},
      {"restore_backup", &handleRestoreBackup, /*operation=*/true},
      {"rotate_comm_key", &handleRotateCommKey},
      {"rotate_identity", &handleRotateIdentity},
      {"reencrypt_credentials", &handleReencryptCredentials},
      {"agent_update_available", &handleUpdateAvailable},
      {"database_health_targets", &handleDatabaseHealthTargets},
      {"uninstall_agent", &handleUninstallSelf, /*operation=*/false, /*closes_intake=*/true},
      {"storage_config_updated", &handleStorageConfigUpdated},
      {"safety_config_updated", &handleSafetyConfigUpdated},
      {"validate_folder", &handleValidateFolder},
      {"generate_recovery_key", &handleGenerateRecoveryKey},
      {"derive_recovery_recipient", &handleDeriveRecoveryRecipient},
  };
  return table;
}

}  // namespace ostrel::agentcmd::orders
