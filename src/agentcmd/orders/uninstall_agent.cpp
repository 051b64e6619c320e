// "uninstall_agent": decommissioning ordered by the dashboard. The
// dispatcher stops accepting new orders as soon as this one is accepted
// (every later order is refused with its failure event). Once no
// backup or restore runs, the dashboard is told, the agent's identity, data
// and logs are wiped and the process exits with status 0 (which the unit's
// restart policy leaves alone). Units, executable, configuration and the
// system user stay: removing them needs the administrator's uninstall.
#include <cerrno>
#include <filesystem>

#include "agentcmd/internal.h"
#include "agentcmd/orders/internal.h"
#include "agentcmd/orders/orders.h"
#include "i18n/i18n.h"

namespace ostrel::agentcmd::orders {

namespace {

// Removes `path` with everything inside. Only absolute paths below the root
// are wiped: a misconfigured "" or "/" must never empty the host.
Result<void> wipe(const std::string& path) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (!p.is_absolute() || p == p.root_path()) return FailErrno(EINVAL, "remove " + path);
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return Fail(Error("remove " + path + ": " + ec.message(), {}, ec.value()));
  return {};
}

}  // namespace

void handleUninstallSelf(const OrderContext& ctx, const Incoming& order) {
  ctx.logger().Info(i18n::T("agentcmd.log_uninstall_received"), {{"command_id", order.command_id}});
  if (!ctx.tasks().StartTask([ctx](std::stop_token stop) { decommissionWhenIdle(ctx.WithStop(std::move(stop))); })) {
    ctx.process().ResumeAccepting();  // the process is stopping: nothing will be wiped
  }
}

void decommissionWhenIdle(const OrderContext& ctx) {
  switch (waitUntilIdle(ctx)) {
    case IdleWait::kIdle:
      break;
    case IdleWait::kStopped:
      return;
    case IdleWait::kTimedOut:
      ctx.logger().Warn(i18n::T("agentcmd.log_uninstall_wait_timeout"));
      ctx.process().ResumeAccepting();
      ctx.logger().Info(i18n::T("agentcmd.log_decommission_resumed"));
      return;
  }
  if (auto acked = ctx.PushAndAck("agent_uninstalled", nlohmann::json::object()); !acked) {
    ctx.logger().Warn(i18n::T("agentcmd.log_uninstall_ack_failed"), {{"error", acked.error()}});
  }
  const internal::Lifecycle& lc = ctx.lifecycle();
  for (const std::string& path : {ctx.config().IdentityDir, lc.data_dir, lc.log_dir}) {
    if (auto wiped = wipe(path); !wiped) {
      ctx.logger().Warn(i18n::T("agentcmd.log_uninstall_wipe_failed"), {{"path", path}, {"error", wiped.error()}});
    }
  }
  ctx.logger().Info(i18n::T("agentcmd.log_decommissioned"));
  ctx.process().Exit(0);
}

}  // namespace ostrel::agentcmd::orders
