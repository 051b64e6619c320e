// "database_health_targets": the whole list of databases the health monitor
// watches, replaced at once.
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"

namespace ostrel::agentcmd::orders {

void handleDatabaseHealthTargets(const OrderContext& ctx, const Incoming& order) {
  const nlohmann::json* list = payload::List(order.payload, "databases");
  if (list == nullptr) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_health_targets_payload"),
                      {{"command_id", order.command_id}, {"payload", order.payload.dump()}});
    return;
  }
  // Built in full before the single setHealthTargets call, so the new list replaces the old one in
  // one step.
  std::vector<healthcheck::Target> targets;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    healthcheck::Target t{payload::Integer(item, "database_id"), payload::Text(item, "host"),
                          payload::Integer(item, "port")};
    // An entry lacking its id, host or port is dropped without failing the rest. If every entry is
    // dropped, the empty vector is still handed over below.
    if (t.DatabaseID == 0 || t.Host.empty() || t.Port == 0) continue;
    targets.push_back(std::move(t));
  }
  ctx.setHealthTargets(std::move(targets));
}

}  // namespace ostrel::agentcmd::orders
