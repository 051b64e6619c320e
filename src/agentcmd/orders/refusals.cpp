// The answers to verified orders refused before their handler ran: over the
// running-order limit, during a decommission, or when the connection could
// not hand the order over. Each is the order's own failure reply, in the
// shape its handler fails with, so the dashboard stops waiting for it.
#include <chrono>

#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "platform/base/utc.h"

namespace ostrel::agentcmd::orders {

namespace {

nlohmann::json databaseFailure(const std::string& reason) {
  return {{"success", false},
          {"tested_at", FormatUTC(std::chrono::system_clock::now())},
          {"error_code", kOrderRefusedCode},
          {"message", reason}};
}

}  // namespace

std::vector<Reply> refusalReplies(const std::string& event, const std::string& command_id,
                                  const nlohmann::json& body, const std::string& reason) {
  std::vector<Reply> out;
  auto id = [&](const char* key) { return payload::Integer(body, key); };
  if (event == "run_backup" || event == "restore_backup") {
    const OperationEvents& e =
        EventsOf(event == "run_backup" ? resilience::kKindBackup : resilience::kKindRestore);
    if (id(e.id_key) != 0) out.push_back({e.failed, {{e.id_key, id(e.id_key)}, {"error", reason}}});
  } else if (event == "test_database_connection") {
    if (id("database_id") != 0) {
      nlohmann::json r = databaseFailure(reason);
      r["database_id"] = id("database_id");
      out.push_back({"database_connection_test_result", std::move(r)});
    }
  } else if (event == "list_server_databases") {
    if (const std::string request = payload::Text(body, "request_id"); !request.empty()) {
      nlohmann::json r = databaseFailure(reason);
      r["request_id"] = request;
      out.push_back({"server_databases_result", std::move(r)});
    }
  } else if (event == "scan_databases") {
    // One failed "sibling_databases" for each source the scan would list.
    if (const nlohmann::json* sources = payload::List(body, "sources")) {
      for (const auto& item : *sources) {
        if (!item.is_object()) continue;
        const std::int64_t database_id = payload::Integer(item, "database_id");
        if (database_id == 0 || !payload::Object(item, "connection") ||
            !payload::Object(item, "credential_envelope")) {
          continue;
        }
        out.push_back({"sibling_databases",
                       {{"database_id", database_id},
                        {"databases", nlohmann::json::array()},
                        {"error_code", kOrderRefusedCode}}});
      }
    }
  } else if (event == "rotate_comm_key" || event == "rotate_identity") {
    out.push_back({"key_rotation_refused", {{"command_id", command_id}, {"event", event}, {"error", reason}}});
  } else if (event == "agent_update_available") {
    if (const std::string version = payload::Text(body, "version"); !version.empty()) {
      out.push_back({"agent_update_failed", {{"version", version}, {"error", reason}}});
    }
  } else if (event == "validate_folder") {
    if (id("file_resource_id") != 0) {
      out.push_back({"folder_validation_result",
                     {{"file_resource_id", id("file_resource_id")}, {"valid", false}, {"error", reason}}});
    }
  } else if (event == "generate_recovery_key" || event == "derive_recovery_recipient") {
    if (const std::string request = payload::Text(body, "request_id"); !request.empty()) {
      out.push_back({"recovery_key_result", {{"request_id", request}, {"success", false}, {"error", "order_refused"}}});
    }
  }
  // database_health_targets, reencrypt_credentials, uninstall_agent,
  // storage_config_updated and safety_config_updated have no failure reply.
  return out;
}

}  // namespace ostrel::agentcmd::orders
