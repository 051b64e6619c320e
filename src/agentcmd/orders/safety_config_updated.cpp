// "safety_config_updated": keeps "safety.json" in step with the protected
// paths set on the dashboard and hands the policy to the running guard client
// at once. A policy is applied only after it is on disk, so the guard and the
// next start agree. Paths the guard must not get (relative ones, "/", the
// agent's own directories and their parents) are left out with a warning
// each; the rest is stored, applied and acknowledged.
#include "agentcmd/orders/internal.h"
#include "agentcmd/orders/orders.h"
#include "guard/policy.h"
#include "i18n/i18n.h"

namespace ostrel::agentcmd::orders {

namespace {

struct safetyConfigPayload {
  config::SafetyConfig Safety;
  bool Configured = false;
  std::string Version;
};

Result<safetyConfigPayload> parseSafetyConfigPayload(const nlohmann::json& body) {
  auto safety = config::ParseSafetyJSON(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!safety) return Fail(safety.error());
  safetyConfigPayload out;
  out.Safety = std::move(*safety);
  if (auto meta = readSyncMeta(body, out.Configured, out.Version); !meta) return Fail(meta.error());
  return out;
}

}  // namespace

void handleSafetyConfigUpdated(const OrderContext& ctx, const Incoming& order) {
  auto parsed = parseSafetyConfigPayload(order.payload);
  if (!parsed) {
    ctx.logger().Warn(i18n::T("agentcmd.log_safety_config_bad_payload"),
                      {{"error", parsed.error()}, {"command_id", order.command_id}});
    return;
  }
  const std::string& dir = ctx.config().IdentityDir;
  const std::vector<std::string> agent_dirs = guard::AgentDirectories(ctx.config());
  auto keep_usable = [&](config::SafetyConfig& policy) {
    guard::PathSplit split = guard::SplitProtectedPaths(policy.ProtectedPaths, agent_dirs);
    guard::LogSkippedPaths(ctx.logger(), split.skipped);
    policy.ProtectedPaths = std::move(split.kept);
  };
  config::SafetyConfig apply;
  if (parsed->Configured) {
    keep_usable(parsed->Safety);
    if (auto saved = config::SaveManagedSafety(dir, parsed->Safety); !saved) {
      ctx.logger().Warn(i18n::T("agentcmd.log_safety_config_write_failed"), {{"error", saved.error()}});
      return;
    }
    ctx.logger().Info(i18n::T("agentcmd.log_safety_config_updated"),
                      {{"paths", parsed->Safety.ProtectedPaths.size()}, {"mode", parsed->Safety.NormalizedMode()}});
    apply = parsed->Safety;
  } else {
    if (auto cleared = config::ClearManagedSafety(dir); !cleared) {
      ctx.logger().Warn(i18n::T("agentcmd.log_safety_config_write_failed"), {{"error", cleared.error()}});
      return;
    }
    ctx.logger().Info(i18n::T("agentcmd.log_safety_config_cleared"));
    apply = ctx.config().Safety;
    keep_usable(apply);
  }
  if (ctx.safety()) ctx.safety()->SetPolicy(apply.ProtectedPaths, apply.NormalizedMode());
  auto acked = ctx.PushAndAck("safety_config_applied",
                              {{"version", parsed->Version}, {"configured", parsed->Configured}});
  if (!acked) ctx.logger().Warn(i18n::T("agentcmd.log_safety_config_ack_failed"), {{"error", acked.error()}});
}

}  // namespace ostrel::agentcmd::orders
