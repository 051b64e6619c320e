// The agent's configuration: the operator's agent.yml (read, never written),
// the defaults that depend on the data directory, and the two override files
// the dashboard keeps there ("storage.json", "safety.json").
//
// Field names follow the configuration's own vocabulary; YAML keys are in the
// comments. Absent keys leave zero values, unknown keys are ignored, key names
// are case-sensitive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/log.h"
#include "platform/base/host_layout.h"

namespace ostrel::config {

inline constexpr std::string_view kDefaultIdentityDir = host::kDataDir;
inline constexpr std::string_view kDefaultConfigPath = host::kConfigFile;
inline constexpr std::string_view kStorageFile = "storage.json";
inline constexpr std::string_view kSafetyFile = "safety.json";

struct LogConfig {
  std::string Path;   // "path"
  std::string Level;  // "level": "debug", "warn", "error"; anything else is info
};

// The customer's own bucket. The same keys serve YAML and storage.json.
struct StorageConfig {
  std::string Provider;         // "provider" (omitted from JSON when empty)
  std::string Bucket;           // "bucket"
  std::string Region;           // "region"
  std::string Endpoint;         // "endpoint" (omitted when empty)
  bool PathStyle = false;       // "path_style" (omitted when false)
  std::string AccessKeyID;      // "access_key_id"
  std::string SecretAccessKey;  // "secret_access_key"

  // Bucket, region and both keys are set; provider, endpoint and path style
  // are optional.
  bool Configured() const;
  bool operator==(const StorageConfig&) const = default;
};

// The protected-paths policy. The same keys serve YAML and safety.json; each
// is omitted from JSON when false or empty. SealedPaths is the exception: it
// is read from agent.yml only, never from or into JSON, so that only the
// operator of the host can seal a folder or lift a seal.
struct SafetyConfig {
  bool Enabled = false;                     // "enabled"
  std::string Mode;                         // "mode"
  std::vector<std::string> ProtectedPaths;  // "protected_paths"
  // "sealed_paths" (agent.yml only): folders that only ever receive new
  // files; protected and sealed whatever the mode (see guard/policy.h).
  std::vector<std::string> SealedPaths = {};

  // "block" when Mode is exactly "block", else "monitor".
  std::string NormalizedMode() const;
  bool operator==(const SafetyConfig&) const = default;
};

// Whole seconds; 0 or less keeps the built-in budget of the connection test.
struct TestBudgetConfig {
  std::int64_t TCPSeconds = 0;    // "tcp_seconds"
  std::int64_t TLSSeconds = 0;    // "tls_seconds"
  std::int64_t AuthSeconds = 0;   // "auth_seconds"
  std::int64_t QuerySeconds = 0;  // "query_seconds"
  std::int64_t TotalSeconds = 0;  // "total_seconds"
};

// The logger of the interactive commands and the function that closes its
// file. Lines logged after close are dropped.
struct OpenedLogger {
  log::Logger logger;
  std::function<void()> close;
};

struct AgentConfig {
  std::int64_t AgentID = 0;   // "agent_id"; default: the data directory's "agent_id" file
  std::string APIBaseURL;     // "api_base_url"
  std::string Token;          // "token"
  std::string IdentityDir;    // "identity_dir"; default "/var/lib/ostrel"
  std::string AgeRecipient;   // "age_recipient"; default: the data directory's "age_public.key"
  std::string LockPath;       // "lock_path"
  std::string Language;       // "language"; default "en"
  LogConfig Log;              // "log"
  StorageConfig Storage;      // "storage"; replaced whole by storage.json when it parses
  SafetyConfig Safety;        // "safety"
  TestBudgetConfig TestBudget;              // "test_budget"
  std::int64_t HealthCheckIntervalSeconds = 0;  // "health_check_interval_seconds"
  std::string ConfigPath;  // the file Load read this from (not a key of the file)

  // config.err_missing_fields when api_base_url or token is empty.
  Result<void> Validate() const;
  // Creates IdentityDir (0700, with parents) and proves a file can be made in it.
  Result<void> CheckWritablePaths() const;
  // Log.Path when set, else IdentityDir/agent.log.
  std::string EffectiveLogPath() const;
  // A JSON-lines logger appending to EffectiveLogPath() at the configured level.
  Result<OpenedLogger> OpenLogger() const;
  // IdentityDir/tmp.
  std::string TempDir() const;
  // Creates TempDir() (0700) and returns TempDir()/<prefix>-<index>-<unix nanoseconds>.age.
  // No file is created.
  Result<std::string> TempFilePath(std::string_view prefix, std::int64_t index) const;
};

// Reads and parses agent.yml, applies the defaults and storage.json, and
// re-initialises the message catalog with the file's language. Does not
// validate. Errors: config.err_read, config.err_parse, or the catalog's.
Result<AgentConfig> Load(const std::string& path);

// The decoding steps alone, without files or defaults: agent.yml text (errors
// are the bare cause, without the config.err_parse wrapping) and the managed
// files' JSON.
Result<AgentConfig> ParseAgentYAML(const std::string& text);
Result<StorageConfig> ParseStorageJSON(const std::string& text);
Result<SafetyConfig> ParseSafetyJSON(const std::string& text);

// dir/storage.json or dir/safety.json: nullopt when the file does not exist;
// any other read error or malformed content is an error.
Result<std::optional<StorageConfig>> LoadManagedStorage(const std::string& dir);
Result<std::optional<SafetyConfig>> LoadManagedSafety(const std::string& dir);

// Writes the record (two-space indented JSON, no trailing newline) to a
// 0600 ".tmp" sibling and renames it into place; `dir` is created 0700. A
// failure leaves any previous file untouched.
Result<void> SaveManagedStorage(const std::string& dir, const StorageConfig& storage);
Result<void> SaveManagedSafety(const std::string& dir, const SafetyConfig& safety);

// Removes the file; a missing file is not an error.
Result<void> ClearManagedStorage(const std::string& dir);
Result<void> ClearManagedSafety(const std::string& dir);

// The exact bytes SaveManaged* write.
std::string EncodeStorage(const StorageConfig& storage);
std::string EncodeSafety(const SafetyConfig& safety);

}  // namespace ostrel::config
