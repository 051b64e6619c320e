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
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "config/config.h"
#include "identity/identity.h"
#include "platform/age/age.h"
#include "platform/log/log.h"
#include "service/state.h"
#include "tui/program.h"

namespace ostrel::tui {

// ---- shared --------------------------------------------------------------

// A logger that accepts every record and writes nothing.
log::Logger discardLogger();

// A stop token requested when `parent` is or when `limit` has passed,
// whichever comes first. The timer thread is joined by the destructor.
class Deadline {
 public:
  Deadline(std::stop_token parent, std::chrono::milliseconds limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool expired() const;
  // `err` as it should read: a cancellation caused by this deadline reads
  // "context deadline exceeded" instead of "context canceled".
  Error Explain(const Error& err) const;

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> forward_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool expired_ = false;
  std::jthread timer_;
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

// The version shown by the status screen ("dev" until set).
const std::string& agentVersion();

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
