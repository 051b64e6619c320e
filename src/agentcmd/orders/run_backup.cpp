// "run_backup": the agent's side of one backup, up to "backup_completed" or
// "backup_failed". The local file exists only while the order runs (in the
// temporary directory, swept at start-up), and the operation marker stays on
// disk until the dashboard has acknowledged the final event: a crash is
// reported later as an interrupted backup, a lost acknowledgement with the
// final event kept in the marker.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agentcmd/envelope.h"
#include "agentcmd/orders/internal.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "catalog/record.h"
#include "i18n/i18n.h"
#include "identity/identity.h"
#include "manifest/signed.h"
#include "signing/verifier.h"
#include "platform/base/duration.h"
#include "platform/base/fs.h"
#include "platform/base/utc.h"
#include "platform/base/strings.h"
#include "storage/storage.h"

namespace ostrel::agentcmd::orders {

namespace {

// Tries the envelopes in their order until one yields a backup. With three envelopes, where the
// first does not open and the server turns down the second, two warnings are logged and the third
// one's result is returned. When none works, the caller gets the error of the last one tried.
Result<backup::Result> runDatabaseBackup(const OrderContext& ctx, std::int64_t backup_id, const nlohmann::json& body,
                                         const backup::Options& options) {
  auto source = parseDatabaseSource(body);
  if (!source) return Fail(i18n::T("agentcmd.log_invalid_run_backup_payload"));
  Error last;
  for (const auto& envelope : source->Envelopes) {
    auto creds = decryptCredentialEnvelope(ctx.config().IdentityDir, envelope, &ctx.logger());
    if (!creds) {
      ctx.logger().Warn(i18n::T("agentcmd.log_credential_decryption_failed"),
                        {{"backup_id", backup_id}, {"error_code", "DECRYPTION_FAILED"}, {"error", creds.error()}});
      // The log line above has the exact cause; the caller gets only this general text, which ends
      // up in the failure event if no later envelope does better.
      last = Error(i18n::T("agentcmd.err_credential_decryption_failed"));
      continue;
    }
    // A fresh copy for each attempt, so the credentials of one envelope never carry over into the
    // next and the parsed source stays as it was.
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
    // Wiped before the return below, so no exit skips it. The user name is left in place because
    // the warning further down still needs it.
    conf.Pass.Zero();
    // Another identifier would only fill the disk again.
    if (attempt || ctx.stop().stop_requested() || fs::IsNoSpace(attempt.error())) return attempt;
    ctx.logger().Warn(i18n::T("agentcmd.log_backup_credential_failed"),
                      {{"backup_id", backup_id}, {"username", conf.User}, {"error", attempt.error()}});
    last = attempt.error();
  }
  return Fail(last);
}

Result<void> uploadBackup(const OrderContext& ctx, std::int64_t backup_id, const std::string& path) {
  // The waits between attempts end at the process's stop, and no attempt
  // starts after it.
  const std::stop_token stop = ctx.stop();
  retry::Policy retry = ctx.retryPolicy();
  // Capturing by reference holds because the store that takes over this policy is a local of this
  // function and is gone before the captured values are.
  retry.on_retry = [&](int attempt, const Error& err, std::chrono::nanoseconds delay) {
    ctx.logger().Warn(i18n::T("agentcmd.log_upload_retry"), {{"backup_id", backup_id},
                                                             {"attempt", attempt},
                                                             {"error", err},
                                                             {"backoff", FormatDuration(delay)}});
  };
  const storage::DashboardStore store = dashboardStore(ctx, std::move(retry));
  return store.Upload(stop, backup_id, path);
}

}  // namespace

// Runs in a fixed order: produce the local file (progress 10 to 60), upload it (to 95), delete it,
// record it, then report completion. A failure up to and including the upload ends the order with
// op.Fail. After that the backup is already stored, so trouble with the record or the manifest is
// only logged and the order still completes.
void handleRunBackup(const OrderContext& ctx, const Incoming& order) {
  const nlohmann::json& body = order.payload;
  const config::AgentConfig& cfg = ctx.config();
  const std::int64_t backup_id = payload::Integer(body, "backup_id");
  // Checked before the Operation is created, so an order without a usable id leaves only this log
  // line and sends no progress or failure event from here.
  if (backup_id == 0) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_run_backup_payload"),
                      {{"command_id", order.command_id}, {"payload", body.dump()}});
    return;
  }
  Operation op(ctx, resilience::kKindBackup, backup_id);
  op.Progress(10);

  auto out_path = cfg.TempFilePath("ostrel-backup", backup_id);
  if (!out_path) {
    op.Fail(out_path.error().message());
    return;
  }
  // Covers the exits that have no explicit remove.Now(). The explicit calls exist to delete the
  // file earlier, before the next event goes out.
  RemoveOnExit remove{*out_path};

  backup::Options options;
  options.OutPath = *out_path;
  options.Compression = zip::ParseCompression(payload::Text(body, "compression"));
  options.Encrypt = payload::Boolean(body, "encryption");
  options.AgeRecipient = cfg.AgeRecipient;
  options.ExtraRecipients = payload::Texts(body, "age_recipients");
  options.Stop = ctx.stop();
  // Reports one of two cases: the storage engines could not be determined, with the error, or the
  // tables concerned are known and are joined into one string, such as "a, b".
  options.OnTableLocks = [&](const dump::MySQLLocking& why) {
    if (why.Unknown) {
      ctx.logger().Warn(i18n::T("agentcmd.log_mysql_engines_unknown"), {{"backup_id", backup_id}, {"error", *why.Unknown}});
    } else {
      ctx.logger().Warn(i18n::T("agentcmd.log_mysql_table_locks"),
                        {{"backup_id", backup_id}, {"tables", fmt::format("{}", fmt::join(why.Tables, ", "))}});
    }
  };
  options.OnLowSpace = [&](const backup::SpaceShortfall& s) {
    ctx.logger().Warn(i18n::T("agentcmd.log_backup_low_space"), {{"backup_id", backup_id},
                                                                 {"directory", s.Dir},
                                                                 {"free_bytes", static_cast<std::int64_t>(s.FreeBytes)},
                                                                 {"estimate_bytes", s.EstimateBytes},
                                                                 {"free", FormatBytes(static_cast<std::int64_t>(s.FreeBytes))},
                                                                 {"estimate", FormatBytes(s.EstimateBytes)}});
  };

  // The manifest: what the plain stream held, signed with the agent's key.
  options.SealManifest = [&](const manifest::Content& content) -> Result<std::string> {
    // The key is read when the manifest is sealed, not when the order starts, so after an identity
    // rotation during a long dump the signature comes from the key then on disk. The callback
    // refers to the local options object, which outlives both kinds of run.
    auto key = identity::Load(cfg.IdentityDir);
    if (!key) return Fail(key.error());
    manifest::Manifest m;
    m.BackupID = backup_id;
    m.Compression = std::string(zip::CompressionName(options.Compression));
    m.Encrypted = options.Encrypt;
    m.CreatedAt = FormatUTC(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    m.Body = content;
    return manifest::Seal(m, *key);
  };

  Result<backup::Result> produced = Fail("");
  std::string source;  // kept in the record: what `verify --latest --source` names
  // A folder source is tried first and anything else is taken for a database. A body that is
  // neither fails inside runDatabaseBackup as an invalid payload, so it still ends in op.Fail.
  if (auto folder = parseFolderSource(body)) {
    source = folder->Path;
    folder->AgentDirs = {cfg.IdentityDir};
    produced = backup::RunFolder(*folder, options);
  } else {
    if (auto db = parseDatabaseSource(body)) source = db->Conf.DB;
    produced = runDatabaseBackup(ctx, backup_id, body, options);
  }
  if (!produced) {
    // Deletes the partial file before the failure is reported, so disk space is not held while the
    // event is being sent.
    remove.Now();
    op.Fail(produced.error().message());
    return;
  }
  op.Progress(60);

  if (auto uploaded = uploadBackup(ctx, backup_id, *out_path); !uploaded) {
    remove.Now();
    op.Fail(i18n::T("agentcmd.err_upload", {{"Error", uploaded.error()}}));
    return;
  }
  // The upload has succeeded, so the local copy is no longer needed; everything below works from
  // the values in produced.
  remove.Now();
  op.Progress(95);

  // Stored: what a later restore straight from the bucket holds it against.
  catalog::RecordedBackup recorded;
  // Checksum and size are the values found while producing the file, the same ones the completion
  // event carries, so the local record and the dashboard agree.
  recorded.BackupID = backup_id;
  recorded.Checksum = produced->SHA256;
  recorded.SizeBytes = produced->SizeBytes;
  recorded.Compression = std::string(zip::CompressionName(options.Compression));
  recorded.Encrypted = options.Encrypt;
  recorded.CompletedAt = std::chrono::system_clock::now();
  recorded.Source = source;
  // If the record cannot be written, the else branch is skipped and the manifest is not saved
  // either.
  if (auto r = catalog::AddToRecord(cfg.IdentityDir, std::move(recorded), ctx.logger()); !r) {
    ctx.logger().Warn(i18n::T("agentcmd.log_record_failed"), {{"backup_id", backup_id}, {"error", r.error()}});
  } else if (!produced->Manifest.empty()) {
    // After the record: a manifest whose backup is not recorded is pruned.
    if (auto m = catalog::SaveManifest(cfg.IdentityDir, backup_id, produced->Manifest); !m) {
      ctx.logger().Warn(i18n::T("agentcmd.log_manifest_failed"), {{"backup_id", backup_id}, {"error", m.error()}});
    }
  }
  // Separate from a failed save above: here the backup was produced but its manifest was not,
  // which is worth a warning and does not undo the backup.
  if (!produced->ManifestError.empty()) {
    ctx.logger().Warn(i18n::T("agentcmd.log_manifest_failed"),
                      {{"backup_id", backup_id}, {"error", produced->ManifestError}});
  }

  nlohmann::json done = {{"backup_id", backup_id}, {"size_bytes", produced->SizeBytes}, {"checksum", produced->SHA256}};
  // Left out when no files were counted, so a missing field means "no count" and not an error.
  if (produced->FilesCount > 0) done["files_count"] = produced->FilesCount;
  // Comes last because it ends the operation: the record and manifest have been dealt with by the
  // time the dashboard hears of success.
  op.Complete(done);
}

}  // namespace ostrel::agentcmd::orders
