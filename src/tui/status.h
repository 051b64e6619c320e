// The status screen: an overview of the local agent, gathered in one
// background command and again on "r".
//
// The model is a plain value. The gatherer runs on a framework thread with
// its own copy of the configuration and bounds every wait (see program.h);
// the log readers below only read the file and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "config/config.h"
#include "service/state.h"
#include "tui/program.h"

namespace ostrel::tui::internal {

struct backupsSummary {
  bool fetched = false;
  std::int64_t count = 0;
  std::int64_t totalBytes = 0;
  catalog::Entry last;
  std::string err;
};

struct statusResult {
  bool identityFound = false;
  std::string identityErr;  // why an identity present on disk could not be loaded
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
  // Whether root holds the dashboard key the update step checks orders with.
  service::TrustedKey trustedKey = service::TrustedKey::kUnknown;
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
// unchanged, in file order; the lines of its previous generation
// (`path`.1, left plain by the rotation rule) come first, so a rotation does
// not hide the newest problems. None when neither file can be read.
std::vector<std::string> tailRecentIssues(const std::string& path, std::size_t n);

// The last `n` lines of the log file (its previous generation `path`.1
// first, as above) as entries {"level", "message"} for the dashboard; DEBUG
// and damaged lines are skipped. (The sync screen sends them.)
std::vector<nlohmann::json> recentLogEntries(const std::string& path, std::size_t n);

backupsSummary summarizeBackups(const std::vector<catalog::Entry>& entries);

}  // namespace ostrel::tui::internal
