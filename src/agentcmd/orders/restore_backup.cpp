// The agent's side of one restore: from "restore_backup" to
// "restore_completed" or "restore_failed". A database backup becomes either
// a plain dump file in the temporary directory, moved complete into the data
// directory's "restores" folder, or a stream loaded straight into a
// brand-new database with a time-stamped name (never a file on disk): an
// existing database is never written into.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include "agentcmd/envelope.h"
#include "agentcmd/orders/internal.h"
#include "agentcmd/orders/orders.h"
#include "agentcmd/payload.h"
#include "db/dump/dump.h"
#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/pipe.h"
#include "platform/base/scope.h"
#include "platform/base/stages.h"
#include "restore/restore.h"
#include "storage/storage.h"

namespace ostrel::agentcmd::orders {

namespace {

Result<std::string> publishRestoreOutput(const OrderContext& ctx, Operation& op, std::int64_t restore_id,
                                         const std::string& tmp) {
  const std::filesystem::path dir = std::filesystem::path(ctx.config().IdentityDir) / "restores";
  if (auto made = fs::MkdirAll(dir.string(), 0700); !made) return Fail(made.error());
  ::chmod(dir.c_str(), 0700);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  // Two restores finishing in the same second get distinct names; an
  // existing file is never replaced.
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? fmt::format("restore_{}_{}.sql", restore_id, stamp)
                                    : fmt::format("restore_{}_{}-{}.sql", restore_id, stamp, n);
    const std::string path = (dir / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) continue;
    op.KeepCompleted({{"restore_id", restore_id}, {"output_path", path}});
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      if (auto synced = fs::SyncDir(dir.string()); !synced) return Fail(synced.error());
      return path;
    }
    if (errno != EEXIST) return FailErrno(errno, "rename " + tmp + " " + path);
  }
}

// The plain dump's way into a new database: the restore writes into it, the
// load tool reads the other end of an in-memory pipe on a task of its own,
// so no plain dump ever lands on disk. The database is created, and the
// load started, at the first byte: a restore refused before that (digest,
// decryption) leaves no database behind.
//
// Used by one restore, from that restore's thread (Write, Finish); the load
// task only reads the pipe.
class databaseLoad final : public Writer {
 public:
  databaseLoad(const OrderContext& ctx, const nlohmann::json& body) : ctx_(ctx), body_(body) {}
  ~databaseLoad() override {
    pipe_.writer().CloseWithError(Error("restore abandoned"));
    if (task_.joinable()) task_.join();
    conf_.Pass.Zero();
  }

  Result<void> Write(Bytes data) override {
    if (!started_) {
      started_ = true;
      if (auto begun = begin(); !begun) {
        failed_ = begun.error();
        return Fail(*failed_);
      }
    }
    if (failed_) return Fail(*failed_);
    auto written = pipe_.writer().Write(data);
    // Only the load task closes the pipe's far end: the load tool stopped.
    if (!written) load_stopped_first_ = true;
    return written;
  }

  // The end of the dump is Finish's to tell (with the restore's outcome).
  Result<void> Close() override { return {}; }

  // Ends the load after the restore: `restored` is the restore's own
  // outcome. The database's name, or the first failure: creating it, the
  // load tool's (with its own words), else the restore's.
  Result<std::string> Finish(const Result<void>& restored) {
    if (!started_ && restored) {
      // An empty dump: the database is still made, empty.
      started_ = true;
      if (auto begun = begin(); !begun) return Fail(begun.error());
    }
    if (restored) {
      (void)pipe_.writer().Close();
    } else {
      pipe_.writer().CloseWithError(restored.error());
    }
    if (task_.joinable()) task_.join();
    if (!task_started_) {
      if (failed_) return Fail(*failed_);  // the database could not be made
      return Fail(restored.error());       // refused before its first byte: no database
    }
    if (restored && loaded_) return name_;
    // Loading had begun: the failure names the database it left behind,
    // with the cause that came first.
    const Error& cause = (!restored && !load_stopped_first_) ? restored.error() : loaded_.error();
    return Fail(i18n::T("agentcmd.err_restore_load", {{"Database", name_}, {"Error", cause}}));
  }

 private:
  Result<void> begin() {
    auto source = parseDatabaseSource(body_);
    if (!source) return Fail(i18n::T("agentcmd.err_restore_missing_source"));
    const bool postgres = source->Engine == "postgresql";
    const bool mysql = source->Engine == "mysql" || source->Engine == "mariadb";
    if (!postgres && !mysql) return Fail(i18n::T("agentcmd.err_unsupported_engine", {{"Engine", source->Engine}}));
    auto creds = firstDecryptableCredentials(ctx_.config().IdentityDir, source->Envelopes, ctx_.logger());
    if (!creds) return Fail(creds.error());
    auto name = dump::RestoreTargetName(source->Conf.DB, std::chrono::system_clock::now());
    if (!name) return Fail(i18n::T("agentcmd.err_restore_target_name", {{"Error", name.error()}}));
    name_ = *name;
    conf_ = source->Conf;
    conf_.User = creds->Username;
    conf_.Pass = db::Secret(creds->Password);
    auto created = postgres ? dump::PostgresCreateDatabase(name_, conf_) : dump::MySQLCreateDatabase(name_, conf_);
    if (!created) {
      return Fail(i18n::T("agentcmd.err_restore_create_database",
                          {{"Database", name_}, {"User", conf_.User}, {"Error", created.error()}}));
    }
    task_started_ = true;
    task_ = std::jthread([this, postgres] {
      loaded_ = postgres ? dump::PostgresRestore(name_, pipe_.reader(), conf_)
                         : dump::MySQLRestore(name_, pipe_.reader(), conf_);
      // A load tool that stopped early stops the restore's next write.
      if (!loaded_) pipe_.reader().CloseWithError(loaded_.error());
    });
    return {};
  }

  const OrderContext& ctx_;
  const nlohmann::json& body_;
  Pipe pipe_{kLoadHandOffBytes};
  bool started_ = false;
  bool task_started_ = false;
  bool load_stopped_first_ = false;
  std::optional<Error> failed_;
  std::string name_;
  db::Config conf_;
  Result<void> loaded_;
  std::jthread task_;

  static constexpr std::size_t kLoadHandOffBytes = 2 << 20;
};

}  // namespace

void handleRestoreBackup(const OrderContext& ctx, const Incoming& order) {
  const nlohmann::json& body = order.payload;
  const std::string& command_id = order.command_id;

  const std::int64_t restore_id = payload::Integer(body, "restore_id");
  const std::int64_t backup_id = payload::Integer(body, "backup_id");
  const nlohmann::json* folder = payload::Object(body, "folder_target");
  std::string folder_path = folder ? payload::Text(*folder, "path") : std::string();
  std::string db_name;
  if (const nlohmann::json* database = payload::Object(body, "database")) db_name = payload::Text(*database, "name");
  if (restore_id == 0 || backup_id == 0 || (folder_path.empty() && db_name.empty())) {
    ctx.logger().Warn(i18n::T("agentcmd.log_invalid_restore_payload"), {{"command_id", command_id}, {"payload", body.dump()}});
    return;
  }
  Operation op(ctx, resilience::kKindRestore, restore_id);

  // What the dashboard says of the backup: enough to fetch it and run the stages.
  catalog::Entry entry;
  entry.BackupID = backup_id;
  entry.Checksum = payload::Text(body, "checksum");
  entry.Compression = payload::Text(body, "compression");
  entry.Encrypted = payload::Boolean(body, "encryption");
  // The size the backup reported at completion, when the dashboard passes it on.
  if (const std::int64_t size = payload::Integer(body, "size_bytes"); size > 0) entry.SizeBytes = size;
  entry.IsFolder = !folder_path.empty();
  // A dump is produced in the temporary directory (swept at start-up) and
  // takes its place in "restores" only once complete: a restore cut short
  // leaves neither plain text nor a truncated file there.
  RemoveOnExit dump;
  restore::Options options;
  std::optional<databaseLoad> load;
  if (payload::Object(body, "database_target") != nullptr) {
    options = storage::RestoreOptions(entry, std::string());
    load.emplace(ctx, body);
    options.OutputWriter = &*load;
  } else if (!folder_path.empty()) {
    options = storage::RestoreOptions(entry, folder_path);
    options.Extract.PreservePermissions = payload::Boolean(*folder, "preserve_permissions");
    options.Extract.PreserveOwner = payload::Boolean(*folder, "preserve_owner");
    options.Extract.PreserveTimestamps = payload::Boolean(*folder, "preserve_timestamps");
    options.Extract.Overwrite = payload::Boolean(*folder, "overwrite");
  } else {
    auto out = ctx.config().TempFilePath("ostrel-restore-dump", restore_id);
    if (!out) {
      op.Fail(i18n::T("agentcmd.err_restore_output_path", {{"Error", out.error()}}));
      return;
    }
    options = storage::RestoreOptions(entry, *out);
    dump.path = *out;
  }
  op.Progress(5);

  const std::stop_token stop = ctx.stop();
  const storage::DashboardStore store = dashboardStore(ctx, ctx.retryPolicy());
  auto progress = [&op](int percent, const std::string&) { op.Progress(percent); };
  auto result = storage::Restore(stop, store, ctx.config(), entry, options, progress);
  nlohmann::json done = {{"restore_id", restore_id}};
  if (load) {
    auto created = load->Finish(result ? Result<void>() : Result<void>(Fail(result.error())));
    if (!created) {
      op.Fail(created.error().message());
      return;
    }
    done["database_name"] = *created;
    ctx.logger().Info(i18n::T("agentcmd.log_restore_into_database_done"), {{"restore_id", restore_id}, {"database", *created}});
  } else if (!result) {
    dump.Now();
    op.Fail(result.error().message());
    return;
  } else if (options.Folder) {
    done["output_path"] = result->OutputPath;
    ctx.logger().Info(i18n::T("agentcmd.log_restore_done"), {{"restore_id", restore_id}, {"output_path", result->OutputPath}});
  } else {
    auto published = publishRestoreOutput(ctx, op, restore_id, result->OutputPath);
    if (!published) {
      dump.Now();
      op.Fail(i18n::T("agentcmd.err_restore_output_path", {{"Error", published.error()}}));
      return;
    }
    dump.path.clear();
    done["output_path"] = *published;
    ctx.logger().Info(i18n::T("agentcmd.log_restore_done"), {{"restore_id", restore_id}, {"output_path", *published}});
  }

  op.Complete(done);
}

}  // namespace ostrel::agentcmd::orders
