// The restore screen: find the backup, choose the output, confirm (typing
// the file name when it would be overwritten), restore, report.
#include "tui/restore.h"
#include "tui/tui.h"

#include <sys/stat.h>

#include <ctime>

#include <fmt/core.h>

#include "db/dump/dump.h"
#include "i18n/i18n.h"
#include "identity/identity.h"
#include "platform/base/fs.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "storage/storage.h"
#include "tui/common.h"
#include "tui/format.h"
#include "tui/layout.h"
#include "wsclient/client.h"
#include "zip/zip.h"

namespace ostrel::tui::internal {

namespace {

using namespace std::chrono_literals;

// Caps the dashboard attempt in connectForRestore. The bucket is tried only after that attempt has
// failed, so a silent dashboard holds back the fallback for up to this long.
constexpr auto kConnectLimit = 10s;
// Limits the bucket lookup alone; the dashboard lookup passes the screen's stop token on without
// it, since each of its calls carries a timeout of its own.
constexpr auto kLookupLimit = 15s;
// How often the running screen refreshes its progress line.
constexpr auto kProgressEvery = 250ms;

// Gives 14 digits with a resolution of one second: 5 March 2024, 07:08:09 local time becomes
// "20240305070809", and two calls within the same second give the same text. Lookups run on
// background threads, hence localtime_r with its own tm instead of the static one localtime
// shares.
std::string LocalStamp(std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Uses lstat so that a symbolic link counts as existing even when its target is gone. Every lstat
// failure reads as "not there", including a parent directory that may not be searched.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Leaves entry, outputPath and exists at their defaults; Update looks at err first and does not
// read them when it is set.
lookupMsg LookupFailed(Error err) {
  lookupMsg msg;
  msg.err = std::move(err);
  return msg;
}

}  // namespace

lookupMsg lookupBackup(const storage::Store& store, bool viaBucket, std::int64_t backupID, const std::string& target,
                       std::stop_token stop) {
  auto found = store.Find(stop, backupID);
  if (found) return resolveRestoreTarget(target, *found);
  if (!viaBucket && found.error().is(catalog::kNotFound)) return LookupFailed(found.error());
  // The cause's kind goes into the wrapped error, so a caller can still test for it although the
  // text has changed.
  return LookupFailed(Error(i18n::T("restore.fetch_error", {{"Error", found.error()}}), found.error().kind()));
}

namespace {

// A folder is extracted as the pipeline does it (never into an existing
// directory). A dump is written to a new file of the caller's (mode 0600)
// beside the output, which takes the output's name only once complete: a
// file already there, confirmed to be overwritten, is replaced, never
// written into, so another user's file never receives the dump under that
// user's owner and mode, and a failed restore leaves it as it was.
Result<restore::Result> restoreToFile(std::stop_token stop, const storage::Store& store,
                                      const config::AgentConfig& cfg, const catalog::Entry& entry,
                                      const std::string& output, const restore::Progress& progress) {
  restore::Options options = storage::RestoreOptions(entry, output);
  // Folders leave here before a replacement file is created: their output is a directory, which
  // the pipeline makes itself.
  if (entry.IsFolder) return storage::Restore(stop, store, cfg, entry, std::move(options), progress);
  auto file = fs::ReplacementFile::Create(output, 0600);
  if (!file) return Fail(i18n::T("restore.err_output_create", {{"Error", file.error()}}));
  // The sink writes through the descriptor that file owns, and options keeps only a pointer to the
  // sink. Both must therefore stay alive until storage::Restore has returned.
  FdWriter sink(file->fd(), output);
  options.OutputWriter = &sink;
  auto res = storage::Restore(stop, store, cfg, entry, std::move(options), progress);
  if (!res) {
    // The restore's own error may not show that the disk filled up, so the errno the sink recorded
    // decides. Any other failure is returned unchanged, without a Commit.
    if (!fs::IsNoSpace(sink.failed_errno())) return res;
    file->Discard();
    return Fail(restore::DiskFullError(output, res.error()));
  }
  // Reached only after the whole restore has succeeded. A failed commit counts as a failed restore
  // and reads like a failure to create the file.
  if (auto committed = file->Commit(); !committed) {
    return Fail(i18n::T("restore.err_output_create", {{"Error", committed.error()}}));
  }
  // The dump went through a writer, so the final path is set here; the log line and the last
  // screen both show it.
  res->OutputPath = output;
  return res;
}

// The restore itself, on the job's thread.
RestoreJob::Work RealRestore(const restoreModel& m) {
  // Captures copies of single fields because the work runs on the job's thread while the screen
  // goes on replacing its model. The shared pointers keep the configuration and the connection
  // alive for that time, and confirmed_new records what the user actually agreed to.
  return [cfg = m.cfg, client = m.client, s3c = m.s3c, via = m.viaStorage, entry = m.entry, output = m.outputPath,
          confirmed_new = !m.targetExists, backupID = m.backupID,
          logger = m.logger](std::stop_token stop, const restore::Progress& progress) -> Msg {
    // A new file was confirmed: if one appeared meanwhile, it is not
    // written over without the overwrite confirmation.
    if (!entry.IsFolder && confirmed_new && PathExists(output)) {
      // Answering with a lookupMsg sends Update from running back to the overwrite warning, so the
      // file name must now be typed. The return comes before client->Close(), which leaves the
      // connection open for the restore that follows the confirmation.
      lookupMsg again;
      again.entry = entry;
      again.outputPath = output;
      again.exists = true;
      return again;
    }
    if (via) {
      logger.Info(i18n::T("restore.log_requested"),
                  {{"backup_id", backupID}, {"output_path", output}, {"via", "storage"}});
    } else {
      logger.Info(i18n::T("restore.log_requested"), {{"backup_id", backupID}, {"output_path", output}});
    }
    // The store the lookup chose: the bucket when the dashboard was out of reach.
    std::unique_ptr<storage::Store> store;
    // s3c is set whenever via is true, and client is set otherwise; connectForRestore fills one or
    // the other.
    if (via) {
      store = std::make_unique<storage::BucketStore>(*s3c, cfg->AgentID, catalog::LoadRecord(cfg->IdentityDir, logger),
                                                     logger);
    } else {
      // The calls are bound to the job's stop token, so destroying the job also reaches a
      // dashboard call that is still waiting.
      store = std::make_unique<storage::DashboardStore>(cfg->APIBaseURL, DashboardCalls(client, stop));
    }
    auto res = restoreToFile(stop, *store, *cfg, entry, output, progress);
    // Closes on success and on failure alike, since both final states only lead to quitting. Via
    // the bucket there is no client to close.
    if (!via) client->Close();
    restoreDoneMsg done;
    if (!res) {
      logger.Warn(i18n::T("restore.log_failed"), {{"error", res.error()}});
      done.err = res.error();
    } else {
      logger.Info(i18n::T("restore.log_done"), {{"output_path", res->OutputPath}});
      done.result = *res;
    }
    return done;
  };
}

}  // namespace

// ---- the job ---------------------------------------------------------------------

RestoreJob::RestoreJob(Work work)
    : thread_([this, work = std::move(work)](std::stop_token stop) {
        // Percentage and stage change under one lock, so Next cannot pair a new percentage with
        // the previous stage's text.
        restore::Progress progress = [this](int percent, const std::string& stage) {
          std::lock_guard lock(mu_);
          progress_.percent = percent;
          progress_.stage = stage;
        };
        // Runs without the lock; holding it would block Next, and the progress callback would
        // deadlock on the same mutex.
        Msg result = work(stop, progress);
        {
          // The result is stored before done_ is set, both under the lock, so a waiter that sees
          // done_ finds the complete message.
          std::lock_guard lock(mu_);
          result_ = std::move(result);
          done_ = true;
        }
        // Wakes a Next that is still waiting, so the end shows at once and not after the rest of
        // the interval.
        cv_.notify_all();
      }) {}

RestoreJob::~RestoreJob() = default;

// The predicate is checked before waiting, so a finished job answers immediately, and again with
// the same result if asked twice. With a wait of 250 ms, a restore of one second yields about
// three or four progress messages before its own.
Msg RestoreJob::Next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, wait, [this] { return done_; })) return result_;
  return progress_;
}

// ---- target and connection ---------------------------------------------------------

transfer::PushAndWait DashboardCalls(const std::shared_ptr<wsclient::Client>& client, std::stop_token stop) {
  // The callable holds its own reference to the client and a copy of the token, so it may outlive
  // the caller's variables.
  return [client, stop](const std::string& event, const nlohmann::json& payload, std::chrono::milliseconds timeout) {
    return client->PushAndWait(stop, event, payload, timeout);
  };
}

lookupMsg resolveRestoreTarget(const std::string& target, const catalog::Entry& entry,
                               std::chrono::system_clock::time_point now) {
  lookupMsg msg;
  msg.entry = entry;
  if (entry.IsFolder) {
    // Folder 7 without a target becomes "folder_7_restore_20240305070809". exists stays false,
    // which leads to the plain confirmation.
    msg.outputPath = target.empty() ? fmt::format("folder_{}_restore_{}", entry.FolderID, LocalStamp(now)) : target;
    return msg;
  }
  // The default name passes the same check as a given one, so a database whose name does not fit
  // the pattern needs an explicit target.
  const std::string base = target.empty() ? fmt::format("{}_restore_{}", entry.Database, LocalStamp(now)) : target;
  if (!dump::MatchesNamePattern(base)) {
    return LookupFailed(Error(FormatQuoted(i18n::T("restore.invalid_target_name"), base)));
  }
  msg.outputPath = base + ".sql";
  // A snapshot taken before the user confirms; RealRestore looks again just before it writes.
  msg.exists = PathExists(msg.outputPath);
  return msg;
}

restoreConnectMsg connectForRestore(const config::AgentConfig& config, const log::Logger& logger,
                                    std::stop_token stop) {
  restoreConnectMsg msg;
  // Without an identity neither route is tried, so a configured bucket does not help here.
  auto id = identity::Load(config.IdentityDir);
  if (!id) {
    msg.err = Error(i18n::T("restore.identity_not_found", {{"Error", id.error()}}));
    return msg;
  }
  config::AgentConfig cfg = config;
  // Starts as a placeholder error so that the result can be assigned inside the block and read
  // after the deadline's scope has ended.
  Result<std::shared_ptr<wsclient::Client>> client = Fail("");
  {
    Deadline limit(stop, kConnectLimit);
    client = wsclient::Connect(limit.token(), cfg, *id, logger);
  }
  if (client) {
    msg.client = *client;
    return msg;
  }
  logger.Warn(i18n::T("restore.log_dashboard_unreachable"), {{"error", client.error()}});
  // The dashboard's error is only logged if the bucket takes over. If no bucket client can be
  // made, that same error is what the user sees, not the bucket's.
  if (cfg.Storage.Configured()) {
    if (auto bucket = s3store::Client::New(cfg.Storage)) {
      logger.Info(i18n::T("restore.log_via_storage"));
      // s3c and viaStorage are set together: later code dereferences s3c on the strength of the
      // flag alone.
      msg.s3c = std::make_shared<const s3store::Client>(std::move(*bucket));
      msg.viaStorage = true;
      return msg;
    }
  }
  msg.err = Error(i18n::T("restore.dashboard_unreachable", {{"Error", client.error()}}));
  return msg;
}

restoreModel newRestoreModel(std::shared_ptr<const config::AgentConfig> cfg, std::int64_t backupID,
                             std::string target, log::Logger logger) {
  restoreModel m;
  m.cfg = std::move(cfg);
  m.backupID = backupID;
  m.targetFlag = std::move(target);
  m.logger = std::move(logger);
  m.connect = [cfg = m.cfg, logger = m.logger](std::stop_token stop) -> Msg {
    return connectForRestore(*cfg, logger, stop);
  };
  // Reads everything from the model it is given, since the client or bucket is known only after
  // connecting, long after this function is installed.
  m.lookup = [](const restoreModel& s, std::stop_token stop) -> Msg {
    if (s.viaStorage) {
      Deadline limit(stop, kLookupLimit);
      const storage::BucketStore store(*s.s3c, s.cfg->AgentID, catalog::LoadRecord(s.cfg->IdentityDir, s.logger),
                                       s.logger);
      return lookupBackup(store, true, s.backupID, s.targetFlag, limit.token());
    }
    return lookupBackup(storage::DashboardStore(s.cfg->APIBaseURL, DashboardCalls(s.client, stop)), false,
                        s.backupID, s.targetFlag, stop);
  };
  m.work = RealRestore;
  return m;
}

// ---- the model -------------------------------------------------------------------

Cmd restoreModel::Init() const {
  // With no connect function the model stays in connecting until a message is handed to Update
  // directly.
  if (!connect) return Cmd::None();
  return Cmd::Background(connect);
}

std::pair<restoreModel, Cmd> restoreModel::startRestore() const {
  restoreModel m = *this;
  m.state = restoreState::running;
  // A second start, after a file appeared meanwhile, must not show the first attempt's progress.
  m.progress = {};
  if (!work) return {std::move(m), Cmd::None()};
  // Constructing the job starts its thread, so the restore is under way before this function
  // returns.
  m.job = std::make_shared<RestoreJob>(work(m));
  // Each command waits once. Update issues the next one for every progress message, and the chain
  // ends with the job's own result.
  return {std::move(m), Cmd::Background([job = m.job]() { return job->Next(kProgressEvery); })};
}

std::pair<restoreModel, Cmd> restoreModel::updateTypeConfirmation(const KeyMsg& key) const {
  restoreModel m = *this;
  const std::string& k = key.key;
  // "q" does not quit here, because it may be part of the file name.
  if (k == "esc" || k == "ctrl+c") return {std::move(m), Cmd::Quit()};
  if (k == "enter") {
    // Compares the full path exactly, extension included: for "shop.sql", typing "shop" is a
    // mismatch. The typed text is kept so it can be corrected.
    if (m.typedName == m.outputPath) return m.startRestore();
    m.mismatch = true;
    return {std::move(m), Cmd::None()};
  }
  if (k == "backspace") {
    DropLastChar(m.typedName);
    m.mismatch = false;
    return {std::move(m), Cmd::None()};
  }
  // Typed characters as the keys render: a paste between square brackets,
  // an Alt-modified key with its "alt+" prefix, so neither can match.
  std::string typed;
  if (k == "paste") {
    typed = "[" + key.text + "]";
  } else if (k.starts_with("alt+")) {
    typed = k;
  } else if (k == "space") {
    typed = " ";
  } else if (!key.text.empty() && !k.starts_with("ctrl+") && k != "tab") {
    typed = key.text;
  }
  // Keys that carry no text, such as the arrows, change nothing and leave a mismatch notice
  // standing.
  if (typed.empty()) return {std::move(m), Cmd::None()};
  m.typedName += typed;
  m.mismatch = false;
  return {std::move(m), Cmd::None()};
}

std::pair<restoreModel, Cmd> restoreModel::Update(const Msg& msg) const {
  restoreModel m = *this;
  if (const auto* c = std::any_cast<restoreConnectMsg>(&msg)) {
    // The state checks in each branch drop messages that arrive after the screen has moved on.
    if (m.state != restoreState::connecting) return {std::move(m), Cmd::None()};
    if (c->err) {
      m.state = restoreState::failed;
      m.err = c->err;
      return {std::move(m), Cmd::None()};
    }
    m.client = c->client;
    m.s3c = c->s3c;
    m.viaStorage = c->viaStorage;
    m.state = restoreState::lookingUp;
    if (!m.lookup) return {std::move(m), Cmd::None()};
    return {m, Cmd::Background([lookup = m.lookup, snapshot = m](std::stop_token stop) {
              return lookup(snapshot, stop);
            })};
  }
  if (const auto* l = std::any_cast<lookupMsg>(&msg)) {
    // running is accepted too, because the restore's work answers with a lookupMsg when the output
    // has appeared since the confirmation.
    if (m.state != restoreState::lookingUp && m.state != restoreState::running) return {std::move(m), Cmd::None()};
    // The job has already delivered its message, so letting it go does not cut off a restore.
    m.job.reset();
    if (l->err) {
      m.state = restoreState::failed;
      m.err = l->err;
      return {std::move(m), Cmd::None()};
    }
    m.entry = l->entry;
    m.outputPath = l->outputPath;
    m.targetExists = l->exists;
    m.state = l->exists ? restoreState::overwriteWarning : restoreState::confirmNew;
    return {std::move(m), Cmd::None()};
  }
  if (const auto* p = std::any_cast<restoreProgressMsg>(&msg)) {
    if (m.state != restoreState::running || !m.job) return {std::move(m), Cmd::None()};
    m.progress = *p;
    return {m, Cmd::Background([job = m.job]() { return job->Next(kProgressEvery); })};
  }
  if (const auto* d = std::any_cast<restoreDoneMsg>(&msg)) {
    if (m.state != restoreState::running) return {std::move(m), Cmd::None()};
    m.job.reset();
    if (d->err) {
      m.state = restoreState::failed;
      m.err = d->err;
    } else {
      m.state = restoreState::restored;
      m.result = d->result;
    }
    return {std::move(m), Cmd::None()};
  }
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (!key) return {std::move(m), Cmd::None()};
  // Must come before the quit keys below, or a "q" in the file name would close the screen.
  if (m.state == restoreState::typeToConfirm) return updateTypeConfirmation(*key);
  const std::string& k = key->key;
  if (k == "q" || k == "esc" || k == "ctrl+c") return {std::move(m), Cmd::Quit()};
  if (k != "enter") return {std::move(m), Cmd::None()};
  // Enter has no effect while connecting, looking up or running, so a second press cannot start
  // another job.
  switch (m.state) {
    case restoreState::confirmNew: return m.startRestore();
    case restoreState::overwriteWarning:
      m.state = restoreState::typeToConfirm;
      m.typedName.clear();
      m.mismatch = false;
      return {std::move(m), Cmd::None()};
    case restoreState::restored:
    case restoreState::failed: return {std::move(m), Cmd::Quit()};
    default: return {std::move(m), Cmd::None()};
  }
}

Screen restoreModel::View() const {
  Page page;
  page.Line(i18n::T("restore.title"), Style::kTitle).Line();
  if (viaStorage) page.Line(i18n::T("restore.via_storage_note"), Style::kMuted).Line();
  // A backup from the bucket that this agent's record does not hold: no
  // checksum to check it against.
  const bool found = state != restoreState::connecting && state != restoreState::lookingUp &&
                     state != restoreState::failed;
  // A failed screen is left out because its entry may never have been filled, and an empty
  // checksum would then mean nothing.
  if (viaStorage && found && entry.Checksum.empty()) {
    page.Line(i18n::T("restore.unchecked", {{"BackupID", entry.BackupID}}), Style::kError).Line();
  }
  // Cleaned for display only; the typed name is compared with the raw outputPath.
  const std::string output = CleanText(outputPath);
  switch (state) {
    case restoreState::connecting: page.Line(i18n::T("restore.connecting")); break;
    case restoreState::lookingUp: page.Line(i18n::T("restore.looking_up", {{"BackupID", backupID}})); break;
    case restoreState::confirmNew:
      page.Line(i18n::T("restore.backup_summary", {{"BackupID", entry.BackupID},
                                                   {"Database", CleanText(entry.Label())},
                                                   {"CreatedAt", FormatCreated(entry.CreatedAt, entry.CreatedOffset)}}))
          .Spans(WithValue("restore.target_new_label", "Target", output, Style::kSuccess))
          .Line()
          .Line(i18n::T("restore.confirm_restore"))
          .Line()
          .Line(i18n::T("common.confirm_cancel"));
      break;
    case restoreState::overwriteWarning:
      page.Line(i18n::T("restore.warning_title"), Style::kError)
          .Line()
          .Spans(WithValue("restore.warning_exists", "Target", output, Style::kError))
          .Line(i18n::T("restore.warning_data_loss"), Style::kError)
          .Line(i18n::T("restore.warning_irreversible"), Style::kError)
          .Line()
          .Line(i18n::T("restore.confirm_understand"));
      break;
    case restoreState::typeToConfirm:
      page.Line(i18n::T("restore.type_confirmation_title"), Style::kError)
          .Line()
          .Line(i18n::T("restore.type_confirmation_instruction"))
          .Line(output, Style::kValue)
          .Line()
          .Line("> " + CleanText(typedName) + "█");
      if (mismatch) page.Line(i18n::T("restore.mismatch"), Style::kError);
      page.Line().Line(i18n::T("restore.type_confirm_cancel"));
      break;
    case restoreState::running:
      page.Line(i18n::T("restore.running"));
      // Nothing is shown until the first report. The width of three keeps the stage text in place:
      // "  7%" lines up with "100%".
      if (!progress.stage.empty()) page.Line(fmt::format("{:>3}% {}", progress.percent, progress.stage), Style::kMuted);
      break;
    case restoreState::restored:
      page.Line(i18n::T("restore.done"), Style::kSuccess)
          .Line()
          .Spans(WithValue("restore.target_label", "Target", CleanText(result.OutputPath), Style::kValue))
          .Spans(WithValue("restore.duration_label", "Duration", FormatDuration(result.Duration, kShownPrecision), Style::kValue))
          .Line()
          .Line(i18n::T("common.enter_quit"));
      break;
    case restoreState::failed:
      ErrorLines(page, err);
      break;
  }
  return std::move(page).Done();
}

}  // namespace ostrel::tui::internal

namespace ostrel::tui {

Result<CommandStore> OpenStore(const config::AgentConfig& cfg, const log::Logger& logger, std::stop_token stop) {
  auto connected = internal::connectForRestore(cfg, logger, stop);
  if (connected.err) return Fail(*connected.err);
  CommandStore out;
  if (connected.viaStorage) {
    out.store = std::make_unique<storage::BucketStore>(*connected.s3c, cfg.AgentID,
                                                       catalog::LoadRecord(cfg.IdentityDir, logger), logger);
    out.viaBucket = true;
    return out;
  }
  // The store's later calls keep the token given here, so requesting stop also affects them after
  // OpenStore has returned.
  out.store = std::make_unique<storage::DashboardStore>(cfg.APIBaseURL, internal::DashboardCalls(connected.client, stop));
  // The connection closes when the last holder lets it go.
  std::shared_ptr<wsclient::Client> client = connected.client;
  // A shared_ptr built from null with a deleter still runs that deleter when its last copy goes,
  // so keep owns no object and serves only to trigger Close. On the bucket path it stays empty.
  out.keep = std::shared_ptr<void>(nullptr, [client](void*) { client->Close(); });
  return out;
}

}  // namespace ostrel::tui
