#include "agentcmd/orders/orders.h"

namespace ostrel::agentcmd::orders {

const std::vector<Route>& Routes() {
  static const std::vector<Route> table = {
      {"scan_databases", &handleScanDatabases},
      {"test_database_connection", &handleTestDatabaseConnection},
      {"list_server_databases", &handleListServerDatabases},
      {"run_backup", &handleRunBackup, /*operation=*/true},
      {"restore_backup", &handleRestoreBackup, /*operation=*/true},
      {"rotate_comm_key", nullptr},
      {"rotate_identity", nullptr},
      {"reencrypt_credentials", nullptr},
      {"agent_update_available", nullptr},
      {"database_health_targets", &handleDatabaseHealthTargets},
      {"uninstall_agent", nullptr},
      {"storage_config_updated", nullptr},
      {"safety_config_updated", nullptr},
      {"validate_folder", nullptr},
      {"generate_recovery_key", nullptr},
      {"derive_recovery_recipient", nullptr},
  };
  return table;
}

}  // namespace ostrel::agentcmd::orders
