// The agent's side of one restore: from "restore_backup" to
// "restore_completed" or "restore_failed". A database backup becomes a plain
// dump file in the data directory's "restores" folder and, when asked, is
// loaded into a brand-new database with a time-stamped name: an existing
// database is never written into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "agentcmd/dispatcher.h"
#include "agentcmd/envelope.h"
#include "db/dump/dump.h"
#include "i18n/i18n.h"
#include "restore/restore.h"

namespace ostrel::agentcmd {

namespace {

// How long the two closing reports, "restore_completed" and "restore_failed", wait for the
// dashboard's acknowledgement.
constexpr std::chrono::seconds kAckTimeout{15};

// Adapts a file descriptor to the Reader that the dump loaders take. It owns the descriptor and
// closes it on destruction, so whoever passes one in must not close it too.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  Result<std::size_t> Read(MutableBytes buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      // Zero passes through as a success: for a non-empty buffer it is how read() signals end of
      // file.
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal that interrupts the read before any byte arrives is not an error, so the loop
      // tries again.
      if (errno != EINTR) return FailErrno(errno, "read");
    }
  }

 private:
  int fd_;
};

}  // namespace

// Only the folder is created here, not the file. Restore 42 gives "restore_42_" plus fourteen
// digits of local time and ".sql", so repeating the same restore in a later second gets another
// name.
Result<std::string> Dispatcher::restoreOutputPath(std::int64_t restore_id) {
  const std::filesystem::path dir = std::filesystem::path(cfg_.IdentityDir) / "restores";
  std::error_code ec;
  // A folder that already exists leaves `ec` clear, so only a real failure ends the restore here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error(fmt::format("mkdir {}: {}", dir.string(), ec.message())));
  ::chmod(dir.c_str(), 0700);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own buffer, where localtime would share a static one between
  // threads.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return (dir / fmt::format("restore_{}_{}.sql", restore_id, stamp)).string();
}

// Carries out the whole order on the calling thread: check, record in the tracker, fetch through
// restore::Execute, optionally load into a database, report. Once the payload is accepted, every
// path ends by trying to send either "restore_completed" or "restore_failed".
void Dispatcher::handleRestoreBackup(const std::string& command_id, const nlohmann::json& body) {
  beginOp();
  // Pairs the beginOp() above with endOp() on each of the early returns below.
  struct EndOp {
    Dispatcher* d;
    ~EndOp() { d->endOp(); }
  } end_op{this};

  const std::int64_t restore_id = payload::Integer(body, "restore_id");
  const std::int64_t backup_id = payload::Integer(body, "backup_id");
  const nlohmann::json* folder = payload::Object(body, "folder_target");
  std::string folder_path = folder ? payload::Text(*folder, "path") : std::string();
  std::string db_name;
  if (const nlohmann::json* database = payload::Object(body, "database")) db_name = payload::Text(*database, "name");
  // Both ids must be non-zero, and a folder path or a database name must say what is restored. A
  // rejected order is only logged: it has no tracker entry yet and no report is sent.
  if (restore_id == 0 || backup_id == 0 || (folder_path.empty() && db_name.empty())) {
    logger_.Warn(i18n::T("agentcmd.log_invalid_restore_payload"), {{"command_id", command_id}, {"payload", body.dump()}});
    return;
  }
  // Recorded before any work starts. A tracker that cannot record does not stop the restore.
  if (auto started = tracker_.Start(resilience::kKindRestore, restore_id); !started) {
    logger_.Warn(i18n::T("agentcmd.log_tracker_start_failed"), {{"restore_id", restore_id}, {"error", started.error()}});
  }

  restore::Options options;
  options.Checksum = payload::Text(body, "checksum");
  options.Compression = payload::Text(body, "compression");
  options.Encrypted = payload::Boolean(body, "encryption");
  // The folder wins when the payload names both. A non-empty path can only come from a non-null
  // `folder`, so dereferencing it below is valid.
  if (!folder_path.empty()) {
    options.Folder = true;
    options.OutputDir = folder_path;
    options.Extract.PreservePermissions = payload::Boolean(*folder, "preserve_permissions");
    options.Extract.PreserveOwner = payload::Boolean(*folder, "preserve_owner");
    options.Extract.PreserveTimestamps = payload::Boolean(*folder, "preserve_timestamps");
    options.Extract.Overwrite = payload::Boolean(*folder, "overwrite");
  } else {
    // For a database the agent picks the output file itself; nothing in the path comes from the
    // payload except the restore id.
    auto out = restoreOutputPath(restore_id);
    if (!out) {
      failRestore(restore_id, i18n::T("agentcmd.err_restore_output_path", {{"Error", out.error()}}));
      return;
    }
    options.OutputPath = *out;
  }
  pushRestoreProgress(restore_id, 5);

  // The callback holds its own copy of the client handle, so it needs no access to the dispatcher.
  auto client = client_;
  restore::PushAndWait dashboard = [client](const std::string& event, const nlohmann::json& p,
                                            std::chrono::milliseconds timeout) {
    return client->PushAndWait(event, p, timeout);
  };
  auto progress = [this, restore_id](int percent, const std::string&) { pushRestoreProgress(restore_id, percent); };
  retry::Sleeper sleeper = nullptr;  // the download's own 2, 4, 8 s waits
  if (retryDelay_ != std::chrono::seconds(2)) {
    // Tests shorten the waits: every wait is scaled like the first.
    const double scale = std::chrono::duration<double>(retryDelay_) / std::chrono::seconds(2);
    // With retryDelay_ at 1 s, the scale is 0.5 and waits of 2, 4 and 8 s become 1, 2 and 4 s. At
    // the usual 2 s, `sleeper` stays null.
    sleeper = [scale](std::chrono::nanoseconds d) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::nano>(d.count() * scale));
    };
  }
  // A default-constructed stop_token has no stop source, so this restore cannot be cancelled from
  // here.
  auto result = restore::Execute(std::stop_token{}, cfg_, dashboard, progress, backup_id, options, sleeper);
  if (!result) {
    failRestore(restore_id, result.error().message());
    return;
  }

  nlohmann::json done = {{"restore_id", restore_id}, {"output_path", result->OutputPath}};
  if (payload::Object(body, "database_target") != nullptr) {
    auto created = restoreIntoNewDatabase(body, result->OutputPath);
    ::unlink(result->OutputPath.c_str());
    if (!created) {
      failRestore(restore_id, created.error().message());
      return;
    }
    // The dump was only a step towards the database, so the report names the database instead of a
    // file.
    done.erase("output_path");
    done["database_name"] = *created;
    logger_.Info(i18n::T("agentcmd.log_restore_into_database_done"), {{"restore_id", restore_id}, {"database", *created}});
  } else {
    logger_.Info(i18n::T("agentcmd.log_restore_done"), {{"restore_id", restore_id}, {"output_path", result->OutputPath}});
  }

  // Without an acknowledgement the function returns before Done(), which leaves the tracker entry
  // standing for a restore the dashboard may not know has ended.
  if (auto acked = client_->PushAndWait("restore_completed", done, kAckTimeout); !acked) {
    logger_.Warn(i18n::T("agentcmd.log_completed_restore_push_failed"), {{"restore_id", restore_id}, {"error", acked.error()}});
    return;
  }
  if (auto cleared = tracker_.Done(resilience::kKindRestore, restore_id); !cleared) {
    logger_.Warn(i18n::T("agentcmd.log_tracker_done_failed"),
                 {{"kind", "restore"}, {"id", restore_id}, {"error", cleared.error()}});
  }
}

// Returns the new database's name. Source, credentials, target name and engine are all settled
// before the server is asked to create anything, so an order that fails those checks leaves no
// empty database behind.
Result<std::string> Dispatcher::restoreIntoNewDatabase(const nlohmann::json& body, const std::string& dump_path) {
  auto source = parseDatabaseSource(body);
  if (!source) return Fail(i18n::T("agentcmd.err_restore_missing_source"));
  auto creds = firstDecryptableCredentials(cfg_.IdentityDir, source->Envelopes, logger_);
  if (!creds) return Fail(creds.error());
  auto name = dump::RestoreTargetName(source->Conf.DB, std::chrono::system_clock::now());
  if (!name) return Fail(i18n::T("agentcmd.err_restore_target_name", {{"Error", name.error()}}));

  db::Config conf = source->Conf;
  conf.User = creds->Username;
  conf.Pass = db::Secret(creds->Password);
  // Clears the password held in `conf` on every return. It is declared after `conf`, so it runs
  // while `conf` still exists.
  struct Wipe {
    db::Config& c;
    ~Wipe() { c.Pass.Zero(); }
  } wipe{conf};

  // MariaDB takes the MySQL path for both creation and loading.
  const bool postgres = source->Engine == "postgresql";
  const bool mysql = source->Engine == "mysql" || source->Engine == "mariadb";
  if (!postgres && !mysql) return Fail(i18n::T("agentcmd.err_unsupported_engine", {{"Engine", source->Engine}}));

  auto created = postgres ? dump::PostgresCreateDatabase(*name, conf) : dump::MySQLCreateDatabase(*name, conf);
  if (!created) {
    return Fail(i18n::T("agentcmd.err_restore_create_database",
                        {{"Database", *name}, {"User", conf.User}, {"Error", created.error()}}));
  }
  // O_CLOEXEC keeps the dump's descriptor from leaking into programs the process may execute.
  int fd = ::open(dump_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno, "open " + dump_path);
  // From here the reader closes `fd`, whichever way the load ends.
  FdReader reader(fd);
  auto loaded = postgres ? dump::PostgresRestore(*name, reader, conf) : dump::MySQLRestore(*name, reader, conf);
  if (!loaded) {
    return Fail(i18n::T("agentcmd.err_restore_load", {{"Database", *name}, {"Error", loaded.error()}}));
  }
  return *name;
}

// Progress is sent without waiting for an acknowledgement, and a failed push is only logged: a
// lost percentage must not interrupt the restore.
void Dispatcher::pushRestoreProgress(std::int64_t restore_id, int percent) {
  if (auto pushed = client_->Push("restore_progress", {{"restore_id", restore_id}, {"progress", percent}}); !pushed) {
    logger_.Warn(i18n::T("agentcmd.log_restore_progress_push_failed"), {{"restore_id", restore_id}, {"error", pushed.error()}});
  }
}

// Logs the reason locally first, so it is kept even when the dashboard cannot be reached. As with
// a completed restore, the tracker entry is cleared only after the acknowledgement.
void Dispatcher::failRestore(std::int64_t restore_id, const std::string& message) {
  logger_.Warn(i18n::T("agentcmd.log_restore_failed"), {{"restore_id", restore_id}, {"error", message}});
  auto acked = client_->PushAndWait("restore_failed", {{"restore_id", restore_id}, {"error", message}}, kAckTimeout);
  if (!acked) {
    logger_.Warn(i18n::T("agentcmd.log_failed_restore_push_failed"), {{"restore_id", restore_id}, {"error", acked.error()}});
    return;
  }
  if (auto cleared = tracker_.Done(resilience::kKindRestore, restore_id); !cleared) {
    logger_.Warn(i18n::T("agentcmd.log_tracker_done_failed"),
                 {{"kind", "restore"}, {"id", restore_id}, {"error", cleared.error()}});
  }
}

}  // namespace ostrel::agentcmd
