// The dashboard's store as the backup and restore orders use it.
#include "agentcmd/orders/internal.h"
#include "i18n/i18n.h"

namespace ostrel::agentcmd::orders {

storage::DashboardStore dashboardStore(const OrderContext& ctx, retry::Policy retry) {
  return storage::DashboardStore(
      ctx.config().APIBaseURL,
      [&ctx](const std::string& event, const nlohmann::json& p,
             std::chrono::milliseconds timeout) -> Result<nlohmann::json> {
        if (ctx.stop().stop_requested()) return Fail(i18n::T("agentcmd.err_stopped"));
        return ctx.client()->PushAndWait(event, p, timeout);
      },
      std::move(retry));
}

}  // namespace ostrel::agentcmd::orders
