// "agent_update_available": the dashboard announces a new version. The new
// executable is downloaded into the staging directory and checked (checksum
// from the signed order, then the version it reports) on the order's own
// task; a background task waits until no backup or restore runs, then hands
// the file and the signed order to the root update step (which checks them
// again, installs the file root-owned and keeps the order as the companion's
// provenance record) and waits for its outcome; then the dashboard is told,
// and the service is restarted (or the process exits for the service manager
// to start the new executable).
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "agentcmd/internal.h"
#include "agentcmd/orders/internal.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/staged.h"
#include "service/install.h"
#include "platform/base/sleep.h"
#include "platform/base/version.h"
#include "provenance/provenance.h"

namespace ostrel::agentcmd::orders {

namespace {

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

service::Host hostOf(const OrderContext& ctx, std::stop_token stop) {
  return ctx.lifecycle().host ? *ctx.lifecycle().host : service::SystemHost(stop);
}

// One request in the staging directory at a time, whichever order made it.
std::mutex& stagingMutex() {
  static std::mutex mu;
  return mu;
}

// The root step's outcome for `record`: nullopt when none came in time or a
// stop was requested (`stopped` tells which).
std::optional<selfupdate::Outcome> awaitOutcome(const OrderContext& ctx, std::stop_token stop,
                                                const provenance::Record& record, bool& stopped) {
  const internal::Lifecycle& lc = ctx.lifecycle();
  const auto deadline = std::chrono::steady_clock::now() + lc.outcome_limit;
  for (;;) {
    if (stop.stop_requested()) {
      stopped = true;
      return std::nullopt;
    }
    if (auto got = selfupdate::ReadOutcome(lc.staged, record.CommandID, record.Timestamp); got && *got) return **got;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    (void)SleepFor(stop, lc.outcome_poll);  // a stop is seen at the top
  }
}

// The dashboard's text for a request the root step did not install.
const char* failureKey(selfupdate::Verdict verdict) {
  switch (verdict) {
    case selfupdate::Verdict::kRefused: return "agentcmd.err_update_verification_failed";
    case selfupdate::Verdict::kNoKey: return "agentcmd.err_update_key_missing";
    case selfupdate::Verdict::kOlder: return "agentcmd.err_update_older";
    case selfupdate::Verdict::kApplied:
    case selfupdate::Verdict::kFailed: break;
  }
  return "agentcmd.err_update_apply_failed";
}

}  // namespace

void handleUpdateAvailable(const OrderContext& ctx, const Incoming& order) {
  const std::string version = payload::Text(order.payload, "version");
  const std::string url = payload::Text(order.payload, "download_url");
  const std::string sha256 = payload::Text(order.payload, "sha256");
  if (version.empty() || url.empty() || sha256.empty()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_update_payload"), {{"command_id", order.command_id}});
    return;
  }
  const std::string& current = ctx.process().Version();
  if (version == current) {
    ctx.logger().Info(i18n::T("agentcmd.log_update_already_current"), {{"version", version}});
    return;
  }
  // A signed order for an older build would reinstall a release with known
  // faults; builds without a release number have no order and pass.
  if (auto order_of = CompareVersions(version, current); order_of && *order_of < 0) {
    ctx.logger().Warn(i18n::T("agentcmd.log_update_older"), {{"current_version", current}, {"new_version", version}});
    pushUpdateFailed(ctx, version, i18n::T("agentcmd.err_update_older"));
    return;
  }
  ctx.logger().Info(i18n::T("agentcmd.log_update_available"), {{"current_version", current}, {"new_version", version}});
  // The root step checks every order with root's copy of the dashboard key;
  // without one it installs nothing, so nothing is downloaded for it.
  if (auto key = provenance::LoadPublicKey(ctx.lifecycle().staged.trusted_key); !key) {
    ctx.logger().Warn(i18n::T("agentcmd.log_update_key_missing"), {{"version", version}, {"error", key.error()}});
    pushUpdateFailed(ctx, version, i18n::T("agentcmd.err_update_key_missing"));
    return;
  }

  const std::string& staging = ctx.lifecycle().staged.staging_dir;
  (void)fs::MkdirAll(staging, 0700);
  auto path = selfupdate::Download({}, url, staging);
  if (!path) {
    ctx.logger().Warn(i18n::T("agentcmd.log_update_download_failed"), {{"version", version}, {"error", path.error()}});
    pushUpdateFailed(ctx, version, i18n::T("agentcmd.err_update_download_failed"));
    return;
  }
  if (auto sum = selfupdate::VerifyChecksum(*path, sha256); !sum) {
    ::unlink(path->c_str());
    ctx.logger().Warn(i18n::T("agentcmd.log_update_checksum_failed"), {{"version", version}, {"error", sum.error()}});
    pushUpdateFailed(ctx, version, i18n::T("agentcmd.err_update_verification_failed"));
    return;
  }
  // Runs the new file: only now that its checksum matched the signed order.
  if (auto reported = selfupdate::VerifyVersion(*path, version); !reported) {
    ::unlink(path->c_str());
    ctx.logger().Warn(i18n::T("agentcmd.log_update_version_check_failed"),
                      {{"version", version}, {"error", reported.error()}});
    pushUpdateFailed(ctx, version, i18n::T("agentcmd.err_update_verification_failed"));
    return;
  }
  ctx.logger().Info(i18n::T("agentcmd.log_update_verified"), {{"version", version}});

  const bool started =
      ctx.tasks().StartTask([ctx, version, file = *path, record = recordOf(order)](std::stop_token stop) {
        applyUpdateWhenIdle(ctx.WithStop(std::move(stop)), version, file, record);
      });
  // The process is stopping: nothing will apply the file.
  if (!started) ::unlink(path->c_str());
}

void applyUpdateWhenIdle(const OrderContext& ctx, const std::string& version, const std::string& path,
                         const provenance::Record& record) {
  const std::stop_token stop = ctx.stop();
  switch (waitUntilIdle(ctx)) {
    case IdleWait::kIdle:
      break;
    case IdleWait::kStopped:
      ::unlink(path.c_str());
      return;
    case IdleWait::kTimedOut:
      ctx.logger().Warn(i18n::T("agentcmd.log_update_wait_timeout"), {{"version", version}});
      ::unlink(path.c_str());
      pushUpdateFailed(ctx, version, i18n::T("agentcmd.err_update_wait_timeout"));
      return;
  }
  const internal::Lifecycle& lc = ctx.lifecycle();
  std::lock_guard staging(stagingMutex());
  // The root step installs only what a signed order vouches for.
  if (auto staged = selfupdate::StageRequest(lc.staged, path, record); !staged) {
    ctx.logger().Warn(i18n::T("agentcmd.log_update_apply_failed"), {{"version", version}, {"error", staged.error()}});
    ::unlink(path.c_str());
    pushUpdateFailed(ctx, version,
                     i18n::T(record.Signature.empty() ? "agentcmd.err_update_verification_failed"
                                                      : "agentcmd.err_update_apply_failed"));
    return;
  }
  ctx.logger().Info(i18n::T("agentcmd.log_update_staged"), {{"version", version}});
  bool stopped = false;
  const auto outcome = awaitOutcome(ctx, stop, record, stopped);
  if (stopped) return;
  if (!outcome) {
    const std::string error =
        i18n::T("agentcmd.err_update_no_outcome",
                {{"Limit", fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(lc.outcome_limit).count())}});
    ctx.logger().Warn(i18n::T("agentcmd.log_update_apply_failed"), {{"version", version}, {"error", error}});
    pushUpdateFailed(ctx, version, i18n::T("agentcmd.err_update_apply_failed"));
    return;
  }
  if (outcome->verdict != selfupdate::Verdict::kApplied) {
    ctx.logger().Warn(i18n::T("agentcmd.log_update_apply_failed"), {{"version", version}, {"error", outcome->error}});
    pushUpdateFailed(ctx, version, i18n::T(failureKey(outcome->verdict)));
    return;
  }
  ctx.logger().Info(i18n::T("agentcmd.log_update_applied"), {{"version", version}});
  if (!outcome->record_error.empty()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_update_provenance_failed"),
                      {{"version", version}, {"error", outcome->record_error}});
  }
  if (auto acked = ctx.PushAndAck("agent_update_completed", {{"version", version}}); !acked) {
    ctx.logger().Warn(i18n::T("agentcmd.log_update_completed_push_failed"),
                      {{"version", version}, {"error", acked.error()}});
  }
  const service::Host host = hostOf(ctx, stop);
  if (auto restarted = service::Restart(host); !restarted) {
    // A stop during the restart is the restart itself ending this process.
    if (stop.stop_requested()) return;
    ctx.logger().Warn(i18n::T("agentcmd.log_update_restart_failed"), {{"version", version}, {"error", restarted.error()}});
    exitIfRelaunched(ctx, version);
  }
}

void exitIfRelaunched(const OrderContext& ctx, const std::string& version) {
  const service::Host host = hostOf(ctx, {});
  if (!service::unitRelaunchesOnExit(service::kAgentUnit, host)) return;
  ctx.logger().Info(i18n::T("agentcmd.log_update_exit_for_relaunch"), {{"version", version}});
  ctx.process().Exit(1);
}

void pushUpdateFailed(const OrderContext& ctx, const std::string& version, const std::string& message) {
  if (auto sent = ctx.client()->Push("agent_update_failed", {{"version", version}, {"error", message}}); !sent) {
    ctx.logger().Warn(i18n::T("agentcmd.log_update_failed_push_failed"), {{"error", sent.error()}});
  }
}

}  // namespace ostrel::agentcmd::orders
