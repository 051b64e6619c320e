// `ostrel-agent verify`: proof, for cron and monitoring, that a backup
// restores. The backup is fetched as `restore` fetches it (the dashboard,
// or the bucket when the dashboard is out of reach) into a temporary file
// removed at the end, or read where it lies (--file); the verify package
// reads it through every restore stage and holds it against its manifest.
// No terminal is needed; the outcome is the exit status (0 sound, 1 not,
// 2 a usage error) and one line per check, or one JSON object.
#include "app/verify.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/record.h"
#include "config/command_logger.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "identity/identity.h"
#include "platform/base/duration.h"
#include "platform/base/fs.h"
#include "platform/base/scope.h"
#include "platform/base/signals.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "storage/storage.h"
#include "tui/tui.h"
#include "verify/verify.h"

namespace ostrel::app {
namespace {

using config::CommandLogger;


std::string Subject(const VerifyArgs& a, std::int64_t backup_id) {
  if (backup_id != 0) return i18n::T("verify.subject_backup", {{"BackupID", backup_id}});
  if (a.latest) return i18n::T("verify.subject_latest");
  return i18n::T("verify.subject_file", {{"Path", a.file}});
}

const char* CheckLabelKey(const std::string& name) {
  if (name == "checksum") return "verify.check_checksum";
  if (name == "decryption") return "verify.check_decryption";
  if (name == "decompression") return "verify.check_decompression";
  if (name == "completion") return "verify.check_completion";
  if (name == "manifest") return "verify.check_manifest";
  return "verify.check_content";
}

const char* StatusKey(verify::Status s) {
  switch (s) {
    case verify::Status::kPassed: return "verify.status_passed";
    case verify::Status::kFailed: return "verify.status_failed";
    case verify::Status::kNotChecked: break;
  }
  return "verify.status_not_checked";
}

// Prints the outcome and gives the exit status.
int Print(const VerifyArgs& a, std::int64_t backup_id, const Result<verify::Report>& report) {
  const std::string subject = Subject(a, backup_id);
  if (a.json) {
    nlohmann::json j = report ? verify::ToJSON(*report)
                              : nlohmann::json{{"verified", false}, {"reason", report.error().message()},
                                               {"checks", nlohmann::json::array()}};
    j["backup_id"] = backup_id != 0 ? nlohmann::json(backup_id) : nlohmann::json(nullptr);
    if (!a.file.empty()) j["file"] = a.file;
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    if (report) {
      for (const auto& c : report->Checks) {
        std::cout << fmt::format("{:<14} {:<12} {}\n", i18n::T(CheckLabelKey(c.Name)), i18n::T(StatusKey(c.State)),
                                 c.Detail);
      }
    }
    if (report && report->Sound) {
      std::cout << i18n::T("verify.verified", {{"Subject", subject},
                                               {"Summary", verify::Summary(*report)},
                                               {"Duration", FormatDuration(report->Duration, std::chrono::milliseconds(100))}})
                << "\n";
    } else {
      std::cout << i18n::T("verify.failed", {{"Subject", subject},
                                             {"Reason", report ? report->Reason : report.error().message()}})
                << "\n";
    }
  }
  std::cout.flush();
  return report && report->Sound ? 0 : 1;
}

// This agent's keys: the age identity that opens backups, the public keys
// whose manifests are its own.
Result<void> LoadKeys(const config::AgentConfig& cfg, verify::Options& o) {
  // A missing age key is reported by the decryption check; one refused (a
  // link or a pipe planted in its place) stops here, naming the file.
  auto age = identity::LoadAgeIdentity(cfg.IdentityDir);
  if (age) o.Identities.push_back(std::move(*age));
  if (!age && fs::IsRefusal(age.error())) return Fail(i18n::T("verify.err_identity", {{"Error", age.error()}}));
  auto keys = identity::LoadPublicKeys(cfg.IdentityDir);
  if (!keys) return Fail(i18n::T("verify.err_identity", {{"Error", keys.error()}}));
  o.TrustedKeys = std::move(*keys);
  return {};
}

// The manifest kept beside the record, empty when there is none or it
// cannot be read; one refused (a link or a pipe planted in its place) is an
// error naming the file.
Result<std::string> RecordedManifest(const config::AgentConfig& cfg, std::int64_t backup_id) {
  auto m = catalog::LoadManifest(cfg.IdentityDir, backup_id);
  if (m) return std::move(*m);
  if (fs::IsRefusal(m.error())) return Fail(i18n::T("verify.err_record", {{"Error", m.error()}}));
  return std::string();
}

void Progress(const VerifyArgs& a, const std::string& text) {
  // Only for a person at a terminal: cron mails whatever is printed.
  if (!a.json && ::isatty(STDERR_FILENO)) std::cerr << text << "\n";
}

Result<verify::Report> VerifyFile(const VerifyArgs& a, const config::AgentConfig& cfg, std::int64_t& backup_id,
                                  std::stop_token stop) {
  verify::Options o;
  o.Path = a.file;
  o.Stop = stop;
  o.Checksum = a.checksum;
  if (auto r = LoadKeys(cfg, o); !r) return Fail(r.error());
  auto digest = HashFile(a.file, stop);
  if (!digest) return Fail(digest.error());
  o.SourceDigest = *digest;
  // A file this agent made is in its record: its checksum and manifest come
  // from there.
  CommandLogger log(cfg);
  // A record refused (a link or a pipe planted in its place) stops here,
  // naming the file; a missing or damaged one is only an empty record.
  if (auto read = catalog::ReadRecord(cfg.IdentityDir); !read && fs::IsRefusal(read.error())) {
    return Fail(i18n::T("verify.err_record", {{"Error", read.error()}}));
  }
  const catalog::Record record = catalog::LoadRecord(cfg.IdentityDir, log.logger());
  for (const auto& b : record.Backups()) {
    if (b.Checksum != *digest) continue;
    backup_id = b.BackupID;
    o.BackupID = b.BackupID;
    if (o.Checksum.empty()) o.Checksum = b.Checksum;
    auto m = RecordedManifest(cfg, b.BackupID);
    if (!m) return Fail(m.error());
    o.RecordedManifest = std::move(*m);
    break;
  }
  return verify::Run(o);
}

Result<verify::Report> VerifyBackup(const VerifyArgs& a, const config::AgentConfig& cfg, std::stop_token stop) {
  CommandLogger log(cfg);
  Progress(a, i18n::T("verify.connecting"));
  auto opened = tui::OpenStore(cfg, log.logger(), stop);
  if (!opened) return Fail(opened.error());
  const storage::Store& store = *opened->store;
  auto entry = store.Find(stop, a.backup_id);
  if (!entry) return Fail(entry.error());

  auto path = cfg.TempFilePath("ostrel-verify", a.backup_id);
  if (!path) return Fail(path.error());
  ScopeExit remove([&] { (void)fs::RemoveFile(*path); });
  Progress(a, i18n::T(opened->viaBucket ? "verify.fetching_bucket" : "verify.fetching",
                      {{"BackupID", a.backup_id}, {"Size", FormatBytes(entry->SizeBytes)}}));
  auto digest = store.Fetch(stop, *entry, *path);
  if (!digest) return Fail(i18n::T("verify.err_fetch", {{"Error", digest.error()}}));
  Progress(a, i18n::T("verify.reading"));

  verify::Options o;
  o.Path = *path;
  o.BackupID = a.backup_id;
  o.Checksum = entry->Checksum;
  o.SourceDigest = *digest;
  o.Stop = stop;
  if (auto r = LoadKeys(cfg, o); !r) return Fail(r.error());
  auto m = RecordedManifest(cfg, a.backup_id);
  if (!m) return Fail(m.error());
  o.RecordedManifest = std::move(*m);
  log.logger().Info(i18n::T("verify.log_started"), {{"backup_id", a.backup_id}});
  auto report = verify::Run(o);
  if (report) {
    log.logger().Info(i18n::T("verify.log_done"),
                      {{"backup_id", a.backup_id}, {"verified", report->Sound}, {"reason", report->Reason}});
  }
  return report;
}

// The newest backup of the record (of `source` when given): the one a
// nightly check should prove. The record is read as every file of the data
// directory (no link followed, no pipe waited on).
Result<std::int64_t> LatestRecorded(const config::AgentConfig& cfg, const std::string& source) {
  const std::string path = catalog::RecordPath(cfg.IdentityDir);
  auto record = catalog::ReadRecord(cfg.IdentityDir);
  if (!record && record.error().sys_errno() != ENOENT) {
    return Fail(i18n::T("verify.err_record", {{"Error", record.error()}}));
  }
  const catalog::RecordedBackup* newest = record ? record->Latest(source) : nullptr;
  if (newest != nullptr) return newest->BackupID;
  if (source.empty()) return Fail(i18n::T("verify.err_no_latest", {{"Path", path}}));
  return Fail(i18n::T("verify.err_no_latest_source", {{"Source", source}, {"Path", path}}));
}

}  // namespace

Result<void> CheckVerifyArgs(const VerifyArgs& a) {
  const int chosen = (a.file.empty() ? 0 : 1) + (a.backup_id == 0 ? 0 : 1) + (a.latest ? 1 : 0);
  if (chosen != 1) return Fail(i18n::T("verify.err_usage"));
  if (!a.source.empty() && !a.latest) return Fail(i18n::T("verify.err_source_without_latest"));
  if (!a.checksum.empty()) {
    if (a.file.empty()) return Fail(i18n::T("verify.err_checksum_with_id"));
    const std::string_view c = a.checksum;
    bool hex = c.size() == 71 && c.starts_with("sha256:");
    for (std::size_t i = 7; hex && i < c.size(); ++i) hex = std::isxdigit(static_cast<unsigned char>(c[i])) != 0;
    if (!hex) return Fail(i18n::T("verify.err_checksum_form", {{"Value", a.checksum}}));
  }
  return {};
}

int Verify(VerifyArgs a) {
  if (auto ok = CheckVerifyArgs(a); !ok) {
    std::cerr << ok.error().message() << "\n";
    return 2;
  }
  for (char& ch : a.checksum) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // SIGTERM or SIGINT stop the fetch and the reading at their next step
  // (the temporary file is removed on the way out); past a short grace, or
  // at a second signal, the process ends by the signal itself.
  SignalStop signals(SignalStop::Options{.end_after = std::chrono::seconds(2)});
  auto cfg = config::Load(a.config);
  std::int64_t backup_id = a.backup_id;
  if (!cfg) return Print(a, backup_id, Fail(cfg.error()));
  if (a.latest) {
    auto latest = LatestRecorded(*cfg, a.source);
    if (!latest) return Print(a, backup_id, Fail(latest.error()));
    a.backup_id = backup_id = *latest;
  }
  auto report = a.file.empty() ? VerifyBackup(a, *cfg, signals.token()) : VerifyFile(a, *cfg, backup_id, signals.token());
  return Print(a, backup_id, report);
}

}  // namespace ostrel::app
