// "agent_update_available": the dashboard announces a new version. The new
// executable is downloaded and checked (checksum from the signed order, then
// the version it reports) on the order's own task; the swap waits in a
// background task until no backup or restore runs, then the signed order is
// kept as the companion's provenance record, the dashboard is told, and the
// service is restarted (or the process exits for the service manager to
// start the new executable).
#include <unistd.h>

#include "agentcmd/internal.h"
#include "agentcmd/orders/internal.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"
#include "selfupdate/selfupdate.h"
#include "service/install.h"

namespace ostrel::agentcmd::orders {

namespace {

constexpr std::chrono::seconds kAckTimeout{15};

// The signed order as the provenance record keeps it; an empty signature
// when the order cannot vouch for anything (then no record is written).
provenance::Record recordOf(const Incoming& order) {
  provenance::Record r;
  const nlohmann::json& env = order.envelope;
  const auto payload = env.find("payload");
  const std::string signature = payload::Text(env, "signature");
  if (payload == env.end() || !payload->is_object() || payload::Text(env, "command_id").empty() ||
      signature.empty()) {
    return r;
  }
  r.Event = provenance::kUpdateEvent;
  r.CommandID = payload::Text(env, "command_id");
  r.Timestamp = payload::Integer(env, "timestamp");
  r.Nonce = payload::Text(env, "nonce");
  r.Payload = *payload;
  r.Signature = signature;
  return r;
}

service::Host hostOf(const Dispatcher& d, std::stop_token stop) {
  return d.lifecycle().host ? *d.lifecycle().host : service::SystemHost(stop);
}

}  // namespace

void handleUpdateAvailable(Dispatcher& d, const Incoming& order) {
  const std::string version = payload::Text(order.payload, "version");
  const std::string url = payload::Text(order.payload, "download_url");
  const std::string sha256 = payload::Text(order.payload, "sha256");
  if (version.empty() || url.empty() || sha256.empty()) {
    d.logger().Warn(i18n::T("agentcmd.log_invalid_update_payload"), {{"command_id", order.command_id}});
    return;
  }
  const std::string& current = d.orders().Version();
  if (version == current) {
    d.logger().Info(i18n::T("agentcmd.log_update_already_current"), {{"version", version}});
    return;
  }
  d.logger().Info(i18n::T("agentcmd.log_update_available"), {{"current_version", current}, {"new_version", version}});

  auto path = selfupdate::Download({}, url, d.lifecycle().download_dir);
  if (!path) {
    d.logger().Warn(i18n::T("agentcmd.log_update_download_failed"), {{"version", version}, {"error", path.error()}});
    pushUpdateFailed(d, version, i18n::T("agentcmd.err_update_download_failed"));
    return;
  }
  if (auto sum = selfupdate::VerifyChecksum(*path, sha256); !sum) {
    ::unlink(path->c_str());
    d.logger().Warn(i18n::T("agentcmd.log_update_checksum_failed"), {{"version", version}, {"error", sum.error()}});
    pushUpdateFailed(d, version, i18n::T("agentcmd.err_update_verification_failed"));
    return;
  }
  // Runs the new file: only now that its checksum matched the signed order.
  if (auto reported = selfupdate::VerifyVersion(*path, version); !reported) {
    ::unlink(path->c_str());
    d.logger().Warn(i18n::T("agentcmd.log_update_version_check_failed"),
                    {{"version", version}, {"error", reported.error()}});
    pushUpdateFailed(d, version, i18n::T("agentcmd.err_update_verification_failed"));
    return;
  }
  d.logger().Info(i18n::T("agentcmd.log_update_verified"), {{"version", version}});

  auto self = d.shared_from_this();
  const bool started = d.orders().StartTask(
      [self, version, file = *path, record = recordOf(order)](std::stop_token stop) {
        applyUpdateWhenIdle(*self, stop, version, file, record);
      });
  // The process is stopping: nothing will apply the file.
  if (!started) ::unlink(path->c_str());
}

void applyUpdateWhenIdle(Dispatcher& d, std::stop_token stop, const std::string& version, const std::string& path,
                         const provenance::Record& record) {
  switch (waitUntilIdle(d, stop)) {
    case IdleWait::kIdle:
      break;
    case IdleWait::kStopped:
      ::unlink(path.c_str());
      return;
    case IdleWait::kTimedOut:
      d.logger().Warn(i18n::T("agentcmd.log_update_wait_timeout"), {{"version", version}});
      ::unlink(path.c_str());
      pushUpdateFailed(d, version, i18n::T("agentcmd.err_update_wait_timeout"));
      return;
  }
  const internal::Lifecycle& lc = d.lifecycle();
  if (auto applied = selfupdate::Apply(lc.installed_binary, path); !applied) {
    d.logger().Warn(i18n::T("agentcmd.log_update_apply_failed"), {{"version", version}, {"error", applied.error()}});
    ::unlink(path.c_str());
    pushUpdateFailed(d, version, i18n::T("agentcmd.err_update_apply_failed"));
    return;
  }
  d.logger().Info(i18n::T("agentcmd.log_update_applied"), {{"version", version}});

  if (!record.Signature.empty()) {
    if (auto kept = provenance::WriteRecord(lc.provenance_record, record.Event, record.CommandID, record.Timestamp,
                                            record.Nonce, record.Payload, record.Signature);
        !kept) {
      d.logger().Warn(i18n::T("agentcmd.log_update_provenance_failed"), {{"version", version}, {"error", kept.error()}});
    }
  }
  if (auto acked = d.client()->PushAndWait("agent_update_completed", {{"version", version}}, kAckTimeout); !acked) {
    d.logger().Warn(i18n::T("agentcmd.log_update_completed_push_failed"),
                    {{"version", version}, {"error", acked.error()}});
  }
  const service::Host host = hostOf(d, stop);
  if (auto restarted = service::Restart(host); !restarted) {
    // A stop during the restart is the restart itself ending this process.
    if (stop.stop_requested()) return;
    d.logger().Warn(i18n::T("agentcmd.log_update_restart_failed"), {{"version", version}, {"error", restarted.error()}});
    exitIfRelaunched(d, version);
  }
}

void exitIfRelaunched(Dispatcher& d, const std::string& version) {
  const service::Host host = hostOf(d, {});
  if (!service::unitRelaunchesOnExit(service::kAgentUnit, host)) return;
  d.logger().Info(i18n::T("agentcmd.log_update_exit_for_relaunch"), {{"version", version}});
  d.orders().Exit(1);
}

void pushUpdateFailed(Dispatcher& d, const std::string& version, const std::string& message) {
  if (auto sent = d.client()->Push("agent_update_failed", {{"version", version}, {"error", message}}); !sent) {
    d.logger().Warn(i18n::T("agentcmd.log_update_failed_push_failed"), {{"error", sent.error()}});
  }
}

}  // namespace ostrel::agentcmd::orders
