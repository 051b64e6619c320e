// Sample models of every screen, shared by the screens' behaviour tests and
// by the table of their views: configurations, backups, status results,
// and models whose background steps are replaced by fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "identity/identity.h"
#include "tui/init.h"
#include "tui/install.h"
#include "tui/list_backups.h"
#include "tui/restore.h"
#include "tui/screen_test_util.h"
#include "tui/status.h"
#include "tui/uninstall.h"

namespace ostrel::tui::test {

using namespace std::chrono_literals;
using namespace internal;

// Identity directory and log file both hang off dir, so a test that passes its own directory keeps
// them together.
inline config::AgentConfig Config(const std::string& dir) {
  config::AgentConfig cfg;
  cfg.APIBaseURL = "https://dash.example";
  cfg.Token = "tok";
  cfg.IdentityDir = dir;
  cfg.Log.Path = dir + "/agent.log";
  return cfg;
}

// ---- init ------------------------------------------------------------------

inline initModel InitAt(const std::string& dir, bool with_config) {
  initModel m;
  m.dir = dir;
  // Without this the model has no configuration at all, which is a different case from an empty
  // one.
  if (with_config) m.cfg = Config(dir);
  return m;
}

// Returns void because the ASSERT macros need it. A failed one leaves only this function and the
// caller carries on, possibly with some keys missing.
inline void MakeKeys(const std::string& dir, bool age, bool comm, bool server) {
  // The base identity is made in every case; the flags only add keys to the same directory.
  ASSERT_TRUE(identity::Generate(dir));
  if (age) {
    ASSERT_TRUE(identity::GenerateAgeKey(dir));
  }
  if (comm) {
    ASSERT_TRUE(identity::GenerateCommKey(dir));
  }
  if (server) {
    ASSERT_TRUE(identity::SaveServerPublicKey(dir, std::vector<std::uint8_t>(32, 7)));
  }
}

// ---- status ----------------------------------------------------------------

inline catalog::Entry Backup(std::int64_t id, std::string db, std::int64_t size, std::int64_t unix_secs) {
  catalog::Entry e;
  e.BackupID = id;
  e.Database = std::move(db);
  e.Engine = "postgresql";
  e.SizeBytes = size;
  // The time is given in seconds since the Unix epoch, so the samples do not depend on the host's
  // zone.
  e.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs));
  e.Status = "success";
  return e;
}

// Fills the fields directly instead of sending a message, so loading has to be switched off by
// hand for the model to count as finished.
inline statusModel LoadedStatus(statusResult r) {
  statusModel m;
  m.cfg = Config("/var/lib/ostrel");
  m.loading = false;
  m.result = std::move(r);
  return m;
}

// The sample mixes good and bad news: the agent is enrolled and its storage reachable, yet the
// connection failed. One view can thus show both kinds of line.
inline statusResult SampleStatus() {
  statusResult r;
  r.identityFound = true;
  r.fingerprint = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=";
  r.enrolled = true;
  r.connectErr = "wsclient: connecting: context deadline exceeded";
  r.logPath = "/var/log/ostrel/agent.log";
  r.hostname = "db1";
  r.osArch = "linux/amd64";
  r.service = {true, true, "linux-systemd"};
  r.storageConfigured = true;
  r.storageReachable = true;
  // The summary is computed by the real function from two entries of 1536 and 1048576 bytes, 1.5
  // KiB and 1 MiB, so it follows any change in how backups are summed up.
  r.backups = summarizeBackups({Backup(7, "shop", 1536, 1765000000), Backup(8, "crm", 1048576, 1765100000)});
  // A raw string keeps the quotes of the JSON log line without escapes.
  r.recentLogLines = {R"({"level":"WARN","msg":"x"})"};
  return r;
}

// ---- backup list -----------------------------------------------------------

inline catalog::Entry DbBackup(std::int64_t id, std::string db, std::string status, std::int64_t size,
                               std::string checksum = {}) {
  catalog::Entry e;
  e.BackupID = id;
  e.Database = std::move(db);
  e.Engine = "postgresql";
  e.Status = std::move(status);
  e.SizeBytes = size;
  e.Checksum = std::move(checksum);
  // sys_days counts in UTC, so this is 10:04 UTC and, with no offset set, is listed as 10:04.
  e.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 10h + 4min;
  return e;
}

// Database and engine stay empty, as a folder is identified by its ID and name.
inline catalog::Entry FolderBackup(std::int64_t id, std::int64_t folder, std::string name) {
  catalog::Entry e;
  e.BackupID = id;
  e.IsFolder = true;
  e.FolderID = folder;
  e.FolderName = std::move(name);
  e.Status = "success";
  e.SizeBytes = 1536;
  // One minute before midnight UTC: a rendering shifted even slightly to the east would show the
  // next day.
  e.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 23h + 59min;
  return e;
}

// The entries go through Update, so the model treats them as it would a real answer. Pick mode
// must be set first, because failed backups are dropped when the message arrives.
inline listBackupsModel LoadedList(std::vector<catalog::Entry> entries, bool pick = false, bool via_storage = false) {
  listBackupsModel m;
  m.pickMode = pick;
  listBackupsGatheredMsg msg;
  msg.result.entries = std::move(entries);
  msg.result.viaStorage = via_storage;
  return m.Update(msg).first;
}

// An error message leaves the entry list empty, and it too passes through Update so that loading
// ends.
inline listBackupsModel FailedList(std::string err) {
  listBackupsGatheredMsg msg;
  msg.result.err = Error(std::move(err));
  return listBackupsModel{}.Update(msg).first;
}

// Rows: 12 shop, 11 www (folder), 10 crm (failed), 9 crm (running).
inline std::vector<catalog::Entry> MixedBackups() {
  // Tests address these rows by position, so order and number matter. The sizes cover 1 MiB, the
  // last value below 1 KiB (1023) and zero.
  return {DbBackup(12, "shop", "success", 1048576, "sha256:ab12"), FolderBackup(11, 7, "www"),
          DbBackup(10, "crm", "failed", 1023), DbBackup(9, "crm", "running", 0)};
}

// ---- restore ---------------------------------------------------------------

inline catalog::Entry RestoreDbEntry(std::string db = "shop") {
  catalog::Entry e;
  // The same ID that FakeRestore asks for.
  e.BackupID = 42;
  e.Database = std::move(db);
  e.Engine = "postgresql";
  e.Status = "success";
  e.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 10h + 4min;
  return e;
}

// No folder name is set, so a derived target rests on the folder ID: 7 gives folder_7_restore_ and
// a time stamp.
inline catalog::Entry RestoreFolderEntry() {
  catalog::Entry e;
  e.BackupID = 43;
  e.IsFolder = true;
  e.FolderID = 7;
  e.Status = "success";
  e.CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 6};
  return e;
}

// A restore of backup 42 whose background steps are fakes: the connection
// succeeds, the lookup finds RestoreDbEntry, the restore reports progress
// and returns `outcome`.
inline restoreModel FakeRestore(std::string target = {}, Msg outcome = restoreDoneMsg{}) {
  restoreModel m;
  m.backupID = 42;
  m.targetFlag = std::move(target);
  m.connect = [](std::stop_token) { return Msg(restoreConnectMsg{}); };
  // Only the search is faked. The target goes through the real resolver, which looks at the disk,
  // so the outcome depends on the current directory and the files in it.
  m.lookup = [](const restoreModel& s, std::stop_token) {
    return Msg(resolveRestoreTarget(s.targetFlag, RestoreDbEntry()));
  };
  // Two layers: the outer function takes the model and returns the job to run. Both hold their own
  // copy of outcome, so the job stays valid after this function and the model are gone.
  m.work = [outcome](const restoreModel&) {
    return [outcome](std::stop_token, const restore::Progress& progress) {
      // One report before the end makes tests pass through a progress message and not just the
      // result.
      progress(5, "downloading");
      return outcome;
    };
  };
  return m;
}

// One restore model per state, as the screen shows it (texts from the
// catalog's current language).
inline std::vector<std::pair<std::string, restoreModel>> RestoreStates(bool via_storage) {
  // Entry and path are filled in for every state, including the early ones that would not know
  // them yet in a real run.
  restoreModel base = FakeRestore();
  base.viaStorage = via_storage;
  base.entry = RestoreDbEntry();
  base.outputPath = "my_dump.sql";
  std::vector<std::pair<std::string, restoreModel>> out;
  // Copies base on each call, so changes made to one state do not leak into the next.
  auto with = [&](restoreState s) {
    restoreModel m = base;
    m.state = s;
    return m;
  };
  // Callers index into this list, with confirmNew at 2 and overwriteWarning at 3, so new states
  // belong at the end.
  out.emplace_back("connecting", with(restoreState::connecting));
  out.emplace_back("lookingUp", with(restoreState::lookingUp));
  out.emplace_back("confirmNew", with(restoreState::confirmNew));
  out.emplace_back("overwriteWarning", with(restoreState::overwriteWarning));
  restoreModel typing = with(restoreState::typeToConfirm);
  typing.typedName = "my_dump";
  // Matches the typed text: "my_dump" lacks the ending of "my_dump.sql".
  typing.mismatch = true;
  out.emplace_back("typeToConfirm", typing);
  restoreModel run = with(restoreState::running);
  // The text is looked up while the list is built, so the language must be chosen before this
  // function is called.
  run.progress = {40, i18n::T("restore.stage_decrypt")};
  out.emplace_back("running", run);
  restoreModel done = with(restoreState::restored);
  // 62345ms is 1m2.345s, which has both minutes and a fraction to format.
  done.result = {"my_dump.sql", 62345ms};
  out.emplace_back("restored", done);
  restoreModel failed = with(restoreState::failed);
  // With its prefix the message is 218 characters, and its long run has no space, so the screen
  // has to cut it by width.
  failed.err = Error("fetching backups: " + std::string(200, 'x'));
  out.emplace_back("failed", failed);
  return out;
}

// ---- install and uninstall -------------------------------------------------

// The screens with their action replaced: it returns `outcome` and counts
// its runs in `runs` when given.
inline installModel FakeInstall(installDoneMsg outcome, int* runs = nullptr) {
  installModel m = newInstallModel("/tmp/agent.yml");
  // The fake replaces the action after construction, so the real one is never run. The counter is
  // a plain pointer: it must outlive the model, and copies of the model add to the same count.
  m.run = [outcome, runs] {
    if (runs) ++*runs;
    return outcome;
  };
  return m;
}

// The purge flag affects only the model; the fake action returns the same outcome with or without
// it.
inline uninstallModel FakeUninstall(bool purge, uninstallDoneMsg outcome, int* runs = nullptr) {
  uninstallModel m = newUninstallModel(purge);
  m.run = [outcome, runs] {
    if (runs) ++*runs;
    return outcome;
  };
  return m;
}

}  // namespace ostrel::tui::test
