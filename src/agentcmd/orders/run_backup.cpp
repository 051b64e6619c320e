// "run_backup": the agent's side of one backup, up to "backup_completed" or
// "backup_failed". The local file exists only while the order runs (in the
// temporary directory, swept at start-up), and the operation marker stays on
// disk until the dashboard has acknowledged the final event: a crash is
// reported later as an interrupted backup, a lost acknowledgement with the
// final event kept in the marker.
#include <fmt/core.h>

#include "agentcmd/envelope.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "i18n/i18n.h"
#include "signing/verifier.h"
#include "transfer/transfer.h"
#include "platform/base/duration.h"

namespace ostrel::agentcmd::orders {

namespace {

using Operation = Dispatcher::Operation;

void pushProgress(Dispatcher& d, std::int64_t backup_id, int percent) {
  if (auto pushed = d.client()->Push("backup_progress", {{"backup_id", backup_id}, {"progress", percent}}); !pushed) {
    d.logger().Warn(i18n::T("agentcmd.log_progress_push_failed"), {{"backup_id", backup_id}, {"error", pushed.error()}});
  }
}

void failBackup(Dispatcher& d, Operation& op, std::int64_t backup_id, const std::string& message) {
  d.logger().Warn(i18n::T("agentcmd.log_backup_failed"), {{"backup_id", backup_id}, {"error", message}});
  if (auto acked = op.Finish("backup_failed", {{"backup_id", backup_id}, {"error", message}}); !acked) {
    d.logger().Warn(i18n::T("agentcmd.log_failed_push_failed"), {{"backup_id", backup_id}, {"error", acked.error()}});
  }
}

Result<backup::Result> runDatabaseBackup(Dispatcher& d, std::int64_t backup_id, const nlohmann::json& body,
                                         const backup::Options& options) {
  auto source = parseDatabaseSource(body);
  if (!source) return Fail(i18n::T("agentcmd.log_invalid_run_backup_payload"));
  Error last;
  for (const auto& envelope : source->Envelopes) {
    auto creds = decryptCredentialEnvelope(d.config().IdentityDir, envelope, &d.logger());
    if (!creds) {
      d.logger().Warn(i18n::T("agentcmd.log_credential_decryption_failed"),
                      {{"backup_id", backup_id}, {"error_code", "DECRYPTION_FAILED"}, {"error", creds.error()}});
      last = Error(i18n::T("agentcmd.err_credential_decryption_failed"));
      continue;
    }
    db::Config conf = source->Conf;
    conf.User = creds->Username;
    conf.Pass = db::Secret(creds->Password);
    Result<backup::Result> attempt = Fail("");
    if (source->Engine == "postgresql") {
      attempt = backup::RunPostgres(source->ExcludedTables, conf, options);
    } else if (source->Engine == "mysql" || source->Engine == "mariadb") {
      attempt = backup::RunMySQL(source->ExcludedTables, conf, options);
    } else {
      attempt = Fail(i18n::T("agentcmd.err_unsupported_engine", {{"Engine", source->Engine}}));
    }
    conf.Pass.Zero();
    if (attempt) return attempt;
    d.logger().Warn(i18n::T("agentcmd.log_backup_credential_failed"),
                    {{"backup_id", backup_id}, {"username", conf.User}, {"error", attempt.error()}});
    last = attempt.error();
  }
  return Fail(last);
}

Result<void> uploadBackup(Dispatcher& d, std::int64_t backup_id, const std::string& path) {
  std::shared_ptr<Channel> client = d.client();
  transfer::RetryPolicy retry;
  retry.first_wait = d.retryDelay();
  retry.on_retry = [&](int attempt, const Error& err, std::chrono::nanoseconds delay) {
    d.logger().Warn(i18n::T("agentcmd.log_upload_retry"), {{"backup_id", backup_id},
                                                           {"attempt", attempt},
                                                           {"error", err},
                                                           {"backoff", FormatDuration(delay)}});
  };
  return transfer::Upload(
      d.config().APIBaseURL,
      [client](const std::string& event, const nlohmann::json& p, std::chrono::milliseconds timeout) {
        return client->PushAndWait(event, p, timeout);
      },
      backup_id, path, retry);
}

}  // namespace

void handleRunBackup(Dispatcher& d, const Incoming& order) {
  const nlohmann::json& body = order.payload;
  const config::AgentConfig& cfg = d.config();
  const std::int64_t backup_id = payload::Integer(body, "backup_id");
  if (backup_id == 0) {
    d.logger().Warn(i18n::T("agentcmd.log_invalid_run_backup_payload"),
                    {{"command_id", order.command_id}, {"payload", body.dump()}});
    return;
  }
  Operation op(d, resilience::kKindBackup, backup_id);
  pushProgress(d, backup_id, 10);

  auto out_path = cfg.TempFilePath("ostrel-backup", backup_id);
  if (!out_path) {
    failBackup(d, op, backup_id, out_path.error().message());
    return;
  }
  RemoveOnExit remove{*out_path};

  backup::Options options;
  options.OutPath = *out_path;
  options.Compression = zip::ParseCompression(payload::Text(body, "compression"));
  options.Encrypt = payload::Boolean(body, "encryption");
  options.AgeRecipient = cfg.AgeRecipient;
  options.ExtraRecipients = payload::Texts(body, "age_recipients");

  Result<backup::Result> produced = Fail("");
  if (auto folder = parseFolderSource(body)) {
    folder->AgentDirs = {cfg.IdentityDir};
    produced = backup::RunFolder(*folder, options);
  } else {
    produced = runDatabaseBackup(d, backup_id, body, options);
  }
  if (!produced) {
    remove.Now();
    failBackup(d, op, backup_id, produced.error().message());
    return;
  }
  pushProgress(d, backup_id, 60);

  if (auto uploaded = uploadBackup(d, backup_id, *out_path); !uploaded) {
    remove.Now();
    failBackup(d, op, backup_id, i18n::T("agentcmd.err_upload", {{"Error", uploaded.error()}}));
    return;
  }
  remove.Now();
  pushProgress(d, backup_id, 95);

  nlohmann::json done = {{"backup_id", backup_id}, {"size_bytes", produced->SizeBytes}, {"checksum", produced->SHA256}};
  if (produced->FilesCount > 0) done["files_count"] = produced->FilesCount;
  if (auto acked = op.Finish("backup_completed", done); !acked) {
    d.logger().Warn(i18n::T("agentcmd.log_completed_push_failed"), {{"backup_id", backup_id}, {"error", acked.error()}});
  }
}

}  // namespace ostrel::agentcmd::orders
