// The restore screen: find the backup, choose the output, confirm (typing
// the file name when it would be overwritten), restore, report.
//
// The model is a plain value. Connecting and the lookup run on framework
// threads with copies (see program.h); the restore itself runs on a
// RestoreJob's thread, which the model shares with its copies and which the
// last copy stops and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "catalog/catalog.h"
#include "config/config.h"
#include "platform/base/error.h"
#include "platform/log/log.h"
#include "restore/restore.h"
#include "s3store/s3store.h"
#include "tui/program.h"

namespace ostrel::wsclient {
class Client;
}
namespace ostrel::storage {
class Store;
}

namespace ostrel::tui::internal {

enum class restoreState {
  connecting,
  lookingUp,
  confirmNew,
  overwriteWarning,
  typeToConfirm,
  running,
  restored,
  failed,
};

struct restoreConnectMsg {
  std::shared_ptr<wsclient::Client> client;
  std::shared_ptr<const s3store::Client> s3c;
  bool viaStorage = false;
  std::optional<Error> err;
};

struct lookupMsg {
  catalog::Entry entry;
  std::string outputPath;
  bool exists = false;
  std::optional<Error> err;
};

struct restoreDoneMsg {
  restore::Result result;
  std::optional<Error> err;
};

// How far the running restore has come (percentage and stage text).
struct restoreProgressMsg {
  int percent = 0;
  std::string stage;
};

// A restore running on a thread of its own, so the screen can show its
// progress while it runs. The work gets a stop token (requested when the job
// is destroyed) and a progress callback. Destruction requests stop and joins
// the thread: a download ends at once, local stages run to their end.
//
// Thread-safety: Next may be called from any one thread at a time; the
// progress callback may be called from the work's thread.
class RestoreJob {
 public:
  using Work = std::function<Msg(std::stop_token, const restore::Progress&)>;
  explicit RestoreJob(Work work);
  ~RestoreJob();
  RestoreJob(const RestoreJob&) = delete;
  RestoreJob& operator=(const RestoreJob&) = delete;

  // Waits up to `wait` for the end: the work's own message when it ended,
  // else a restoreProgressMsg with the latest progress.
  Msg Next(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Msg result_;
  restoreProgressMsg progress_;
  std::jthread thread_;  // declared last: joined before the rest goes
};

struct restoreModel {
  std::shared_ptr<const config::AgentConfig> cfg;
  std::int64_t backupID = 0;
  std::string targetFlag;
  restoreState state = restoreState::connecting;
  std::optional<Error> err;
  std::shared_ptr<wsclient::Client> client;
  std::shared_ptr<const s3store::Client> s3c;
  bool viaStorage = false;
  catalog::Entry entry;
  std::string outputPath;
  bool targetExists = false;
  std::string typedName;
  bool mismatch = false;
  restore::Result result;
  log::Logger logger;
  std::shared_ptr<RestoreJob> job;
  restoreProgressMsg progress;
  // The background work of each step (given the screen's stop token);
  // tests replace them.
  std::function<Msg(std::stop_token)> connect;
  std::function<Msg(const restoreModel&, std::stop_token)> lookup;
  std::function<RestoreJob::Work(const restoreModel&)> work;

  Cmd Init() const;
  std::pair<restoreModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;

 private:
  std::pair<restoreModel, Cmd> updateTypeConfirmation(const KeyMsg& key) const;
  std::pair<restoreModel, Cmd> startRestore() const;
};

// A restore screen wired to the real dashboard, bucket and restore engine.
restoreModel newRestoreModel(std::shared_ptr<const config::AgentConfig> cfg, std::int64_t backupID,
                             std::string target, log::Logger logger);

// The output of a restore: a directory for a folder backup (never counted as
// existing: the extraction picks a free name), "<base>.sql" in the current
// directory for a database backup, whose base name must be a valid name.
// `now` gives the default names' 14-digit local time.
lookupMsg resolveRestoreTarget(const std::string& target, const catalog::Entry& entry,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

restoreConnectMsg connectForRestore(const config::AgentConfig& cfg, const log::Logger& logger,
                                    std::stop_token stop = {});

// Backup `backupID` as `store` holds it, and its output (resolveRestoreTarget).
// The dashboard's list without it reads "backup #N not found (see
// list-backups)" (restore.not_found_error); every other failure, the
// bucket's not-found included, reads as restore.fetch_error around its cause.
lookupMsg lookupBackup(const storage::Store& store, bool viaBucket, std::int64_t backupID, const std::string& target,
                       std::stop_token stop);

}  // namespace ostrel::tui::internal
