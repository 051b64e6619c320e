// The screens' models and helpers, visible to the package's tests.
//
// Models are plain values: Update and View never block on the network (the
// init model's chaining reads key files from the data directory, which is
// local). Background functions work on copies and run on the framework's
// threads; see program.h.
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
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "config/config.h"
#include "identity/identity.h"
#include "platform/age/age.h"
#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/log/log.h"
#include "restore/restore.h"
#include "s3store/s3store.h"
#include "service/install.h"
#include "service/state.h"
#include "tui/program.h"
#include "platform/base/duration.h"

namespace ostrel::tui {

// ---- shared --------------------------------------------------------------

// A logger that accepts every record and writes nothing.
log::Logger discardLogger();

// A stop token requested when `parent` is or when `limit` has passed,
// whichever comes first (a DeadlineStop). Work it cuts short reads "context
// deadline exceeded" (StopError).
class Deadline {
 public:
  Deadline(std::stop_token parent, std::chrono::milliseconds limit)
      : stop_(std::move(parent), DeadlineStop::Clock::now() + limit) {}

  std::stop_token token() const { return stop_.token(); }
  bool expired() const { return stop_.Expired(); }

 private:
  DeadlineStop stop_;
};

// The catalog text `key` with its placeholder `name` filled with `value`
// drawn in `style`; the text around it stays plain.
std::vector<Span> WithValue(std::string_view key, std::string_view name, const std::string& value, Style style);

// The width the screens are laid out for.
inline constexpr std::size_t kScreenColumns = 80;

// Appends the WithValue line; when it is wider than kScreenColumns, the
// label stays on its line and the value goes on the next one, indented.
Screen& ValueLine(Screen& screen, std::string_view key, std::string_view name, const std::string& value, Style style);

// "YYYY-MM-DD HH:MM" in local time.
std::string FormatMinute(std::chrono::system_clock::time_point t);

// ---- init ----------------------------------------------------------------

enum class initState {
  checking,
  confirmIdentity,
  generatingIdentity,
  confirmAgeKey,
  generatingAgeKey,
  confirmCommKey,
  generatingCommKey,
  readyNoConfig,
  confirmEnroll,
  enrolling,
  alreadyEnrolled,
  enrolled,
  failed,
};

struct checkedMsg {
  bool exists = false;
  std::optional<identity::Identity> id;
  std::optional<Error> err;
};
struct generatedMsg {
  std::optional<identity::Identity> id;
  std::optional<Error> err;
};
struct ageGeneratedMsg {
  std::optional<age::X25519Identity> id;
  std::optional<Error> err;
};
struct commGeneratedMsg {
  std::optional<age::X25519Identity> id;
  std::optional<Error> err;
};
struct enrolledMsg {
  std::vector<std::uint8_t> serverPubKey;
  std::optional<Error> err;
};

struct initModel {
  std::string dir;
  std::optional<config::AgentConfig> cfg;
  initState state = initState::checking;
  std::optional<identity::Identity> id;
  std::optional<age::X25519Identity> ageID;
  std::optional<age::X25519Identity> commID;
  std::string err;

  Cmd Init() const;
  std::pair<initModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
  void identitySummary(Screen& screen) const;

 private:
  initModel afterEd25519Ready() const;
  initModel afterAgeKeyReady() const;
  initModel afterCommKeyReady() const;
  initModel fail(const Error& e) const;
};

// ---- status --------------------------------------------------------------

struct backupsSummary {
  bool fetched = false;
  std::int64_t count = 0;
  std::int64_t totalBytes = 0;
  catalog::Entry last;
  std::string err;
};

struct statusResult {
  bool identityFound = false;
  std::string fingerprint;
  bool enrolled = false;
  bool connected = false;
  std::string connectErr;
  std::string logPath;
  bool logsOnStdout = false;  // the configuration names no log file
  std::string logErr;         // why the log file could not be opened (nothing logged then)
  std::vector<std::string> recentLogLines;
  std::string hostname;
  std::string osArch;
  service::State service;
  backupsSummary backups;
  bool storageConfigured = false;
  bool storageReachable = false;
  std::string storageErr;
};

struct statusGatheredMsg {
  statusResult result;
};

// How the status screen reaches the world; tests replace it.
using StatusGatherer = std::function<statusResult(std::stop_token, const config::AgentConfig&)>;
statusResult gatherStatus(std::stop_token stop, const config::AgentConfig& cfg);

struct statusModel {
  config::AgentConfig cfg;
  bool loading = true;
  statusResult result;
  StatusGatherer gather = gatherStatus;

  Cmd Init() const;
  std::pair<statusModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
};

// The last `n` lines of the log file at `path` that are warnings or errors,
// unchanged, in file order. None when the file cannot be read.
std::vector<std::string> tailRecentIssues(const std::string& path, std::size_t n);

// The last `n` lines of the log file as entries {"level", "message"} for
// the dashboard; DEBUG and damaged lines are skipped.
std::vector<nlohmann::json> recentLogEntries(const std::string& path, std::size_t n);

backupsSummary summarizeBackups(const std::vector<catalog::Entry>& entries);

// ---- sync ----------------------------------------------------------------

struct syncResult {
  std::int64_t logsSent = 0;
  std::optional<Error> err;
};
struct syncDoneMsg {
  syncResult result;
};

using SyncRunner = std::function<syncResult(std::stop_token, const config::AgentConfig&)>;
syncResult runSync(std::stop_token stop, const config::AgentConfig& cfg);

struct syncModel {
  config::AgentConfig cfg;
  bool loading = true;
  syncResult result;
  SyncRunner run = runSync;

  Cmd Init() const;
  std::pair<syncModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
};

// ---- menu ----------------------------------------------------------------

struct menuItem {
  std::string key;
  std::string label;
};

struct menuModel {
  std::vector<menuItem> items;
  std::size_t cursor = 0;
  std::string choice;

  Cmd Init() const { return Cmd::None(); }
  std::pair<menuModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
};

menuModel newMenuModel(bool managed);

}  // namespace ostrel::tui

// ---- the backup list, restore and service screens ---------------------------
//
// Their background work (fetch*, connect*, lookup*, the restore job and the
// service actions) runs on the framework's threads and comes back as a
// message; tests replace it.

namespace ostrel::wsclient {
class Client;
}

namespace ostrel::tui::internal {

// ---- text layout shared by the screens --------------------------------------

// Lines never grow wider than this many terminal columns.
inline constexpr std::size_t kScreenWidth = 80;

// Terminal columns taken by UTF-8 text (wide East Asian characters count two,
// combining marks none; an invalid byte counts one).
std::size_t DisplayWidth(std::string_view s);

// Text from outside (the dashboard, the bucket, an error) made safe to draw:
// control characters, line and paragraph separators, bidirectional
// embeddings, overrides and isolates, and invalid UTF-8 become U+FFFD, so
// nothing the text holds can drive the terminal or reorder what it shows.
std::string CleanText(std::string_view s);

// `s` cut to at most `max_cols` columns at a character boundary, ending in
// "…" when something was cut.
std::string FitText(std::string_view s, std::size_t max_cols);

// Removes the last character (all of its UTF-8 bytes) of a non-empty text.
void DropLastChar(std::string& s);

// `s` padded with spaces to `cols` columns (left- or right-aligned).
std::string PadRight(std::string_view s, std::size_t cols);
std::string PadLeft(std::string_view s, std::size_t cols);

// Builds a Screen whose lines are word-wrapped to kScreenWidth columns.
class Page {
 public:
  Page& Line(std::string text = {}, Style style = Style::kPlain);
  Page& Spans(std::vector<Span> spans);
  Screen Done() && { return std::move(screen_); }

 private:
  Screen screen_;
};

// Durations on screens: FormatDuration(d, kShownPrecision) (platform/base).
inline constexpr std::chrono::milliseconds kShownPrecision{1};

// "YYYY-MM-DD HH:MM" in local time, or in UTC when `utc` (the bucket's dates
// are UTC days).
std::string FormatCreated(catalog::Time t, bool utc);

// The connection's push-and-wait as the catalog and the restore take it;
// `stop` ends a wait early.
restore::PushAndWait DashboardCalls(const std::shared_ptr<wsclient::Client>& client, std::stop_token stop);

// ---- backup list ---------------------------------------------------------------

struct listBackupsResult {
  std::vector<catalog::Entry> entries;
  std::optional<Error> err;
  bool viaStorage = false;
};

struct listBackupsGatheredMsg {
  listBackupsResult result;
};

struct listBackupsModel {
  std::shared_ptr<const config::AgentConfig> cfg;
  catalog::Filter filter;
  bool loading = true;
  listBackupsResult result;
  int cursor = 0;
  int typeFilter = 0;  // 0 all, 1 databases only, 2 folders only
  bool pickMode = false;
  std::optional<catalog::Entry> picked;
  log::Logger logger;  // drops everything unless set

  Cmd Init() const;
  std::pair<listBackupsModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;

  // The entries shown under the current type filter, in received order.
  std::vector<const catalog::Entry*> visible() const;
};

// "success" in the success style, "failed" in the error style, anything else
// muted; the text unchanged.
Span statusLabel(std::string_view status);
// The catalog text of a type filter value.
std::string filterLabel(int typeFilter);

// The list gathered through the dashboard, or from the bucket when the
// dashboard is out of reach and the storage section is complete. `stop`
// (the screen is left) ends every wait early.
listBackupsGatheredMsg fetchBackups(const config::AgentConfig& cfg, const catalog::Filter& filter,
                                    const log::Logger& logger, std::stop_token stop = {});
// The list rebuilt from the bucket.
listBackupsGatheredMsg listFromStorageMsg(const config::AgentConfig& cfg, const std::string& database, int days,
                                          const log::Logger& logger, std::stop_token stop = {});

// ---- restore -------------------------------------------------------------------

enum restoreState : int {
  connecting = 0,
  lookingUp = 1,
  confirmNew = 2,
  overwriteWarning = 3,
  typeToConfirm = 4,
  running = 5,
  restored = 6,
  restoreError = 7,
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
  restoreState state = connecting;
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

// ---- service screens -------------------------------------------------------------

// Typed (exactly) to confirm an uninstall with purge.
inline constexpr std::string_view kPurgePhrase = "rayqxb vj cory";

struct serviceDoneMsg {
  service::InstallResult install;
  service::UninstallResult uninst;
  std::optional<Error> err;
};

struct serviceModel {
  int action = 0;  // 0 install, 1 uninstall
  std::string sourceConfigPath;
  bool purge = false;
  int state = 0;  // 0 confirming, 1 typing the purge phrase, 2 running, 3 done, 4 failed
  std::string typed;
  service::InstallResult install;
  service::UninstallResult uninst;
  std::optional<Error> err;
  // The install or uninstall itself; tests replace it.
  std::function<serviceDoneMsg()> run;

  Cmd Init() const { return Cmd::None(); }
  std::pair<serviceModel, Cmd> Update(const Msg& msg) const;
  Screen View() const;
};

// The screens wired to the real installer.
serviceModel newInstallModel(const std::string& config_path);
serviceModel newUninstallModel(bool purge);

}  // namespace ostrel::tui::internal
