/*
 * Builds the agent's configuration from a YAML file and the files of its data directory, and saves
 * or clears the managed ones. Load fixes the order: ParseAgentYAML fills an AgentConfig, defaults
 * follow, the managed storage file replaces the storage section, and the key and id files fill in
 * only what is still unset. The YAML readers report trouble by throwing, the JSON readers by
 * returning a Result, and both end as a Result for the caller. Load does not read the managed
 * safety file; LoadManagedSafety does that separately. The log and temporary paths build on
 * IdentityDir, so they need a loaded configuration.
 */
#include "config/config.h"
#include "config/command_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/strings.h"

namespace ostrel::config {

namespace {

using fs::JoinPath;
using fs::MkdirAll;
using fs::ReadFile;

// ---------------------------------------------------------------------------
// YAML decoding. A value of the wrong type anywhere is a parse error, as is a
// known key given twice in one mapping; unknown keys are ignored. A null value
// (an empty "key:" or "~") leaves the field at its zero value.

struct DecodeError {
  // Thrown through the nested readers so that none has to hand a failure upwards. It does not
  // derive from std::exception, so ParseAgentYAML needs its separate catch clause or it would
  // escape.
  std::string message;
};

std::string Describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    // Quotes the value itself. ReadString accepts every scalar, so the values of token and
    // secret_access_key do not reach this branch; a mistyped number or boolean does.
    case YAML::NodeType::Scalar: return fmt::format("\"{}\"", n.Scalar());
    default: return "a value";
  }
}

[[noreturn]] void WrongType(const YAML::Node& n, std::string_view key, std::string_view want) {
  // An empty key stands for the document's root, as passed by DecodeAgent. The library counts
  // lines from zero, hence the + 1 in both messages.
  if (key.empty()) {
    throw DecodeError{fmt::format("line {}: the file holds {} instead of a mapping of keys",
                                  n.Mark().line + 1, Describe(n))};
  }
  throw DecodeError{fmt::format("line {}: cannot read {} as {} for \"{}\"", n.Mark().line + 1,
                                Describe(n), want, key)};
}

// Takes the scalar's text as written, so an unquoted 123 or true is a valid string. Null returns
// before `out` is touched, which keeps the struct's default.
void ReadString(const YAML::Node& n, std::string_view key, std::string& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) WrongType(n, key, "a string");
  out = n.Scalar();
}

void ReadInt(const YAML::Node& n, std::string_view key, std::int64_t& out) {
  if (n.IsNull()) return;
  std::int64_t v = 0;
  // Text that is no integer, such as 12.5 or abc, or one too large for 64 bits fails the
  // conversion and ends the whole parse.
  if (!n.IsScalar() || !YAML::convert<std::int64_t>::decode(n, v)) WrongType(n, key, "an integer");
  out = v;
}

void ReadBool(const YAML::Node& n, std::string_view key, bool& out) {
  if (n.IsNull()) return;
  bool v = false;
  // The library's conversion also takes words such as yes, no, on and off.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) WrongType(n, key, "a boolean");
  out = v;
}

void ReadStringList(const YAML::Node& n, std::string_view key, std::vector<std::string>& out) {
  if (n.IsNull()) return;
  if (!n.IsSequence()) WrongType(n, key, "a list of strings");
  std::vector<std::string> list;
  for (const auto& item : n) {
    // A fresh string for each item, so a null item becomes an empty string and keeps its place:
    // [a, ~, b] gives three entries, the middle one empty.
    std::string s;
    ReadString(item, key, s);
    list.push_back(std::move(s));
  }
  out = std::move(list);
}

// Calls fn(key, value) for every entry of a mapping (nothing for null).
template <class Fn>
void ForEachKey(const YAML::Node& n, std::string_view key, Fn fn) {
  if (n.IsNull()) return;
  if (!n.IsMap()) WrongType(n, key, "a mapping");
  std::set<std::string> seen;
  for (const auto& kv : n) {
    // A list or mapping used as a key cannot match a known name, so it is passed over like an
    // unknown key.
    if (!kv.first.IsScalar()) continue;
    const std::string& k = kv.first.Scalar();
    // `fn` returns true for a key it knows. It runs first, so repeats of unknown keys are not
    // reported; a repeated known key has already overwritten the field by now, but the throw
    // discards the whole configuration.
    if (fn(k, kv.second) && !seen.insert(k).second) {
      throw DecodeError{fmt::format("line {}: key \"{}\" given twice", kv.first.Mark().line + 1, k)};
    }
  }
}

void DecodeLog(const YAML::Node& n, LogConfig& c) {
  ForEachKey(n, "log", [&](const std::string& k, const YAML::Node& v) {
    // The comma runs the reader and then yields true, which marks the key as known. A new key
    // needs the same form, or its duplicates go unnoticed.
    if (k == "path") return ReadString(v, k, c.Path), true;
    if (k == "level") return ReadString(v, k, c.Level), true;
    return false;
  });
}

void DecodeStorage(const YAML::Node& n, StorageConfig& c) {
  ForEachKey(n, "storage", [&](const std::string& k, const YAML::Node& v) {
    if (k == "provider") return ReadString(v, k, c.Provider), true;
    if (k == "bucket") return ReadString(v, k, c.Bucket), true;
    if (k == "region") return ReadString(v, k, c.Region), true;
    if (k == "endpoint") return ReadString(v, k, c.Endpoint), true;
    if (k == "path_style") return ReadBool(v, k, c.PathStyle), true;
    if (k == "access_key_id") return ReadString(v, k, c.AccessKeyID), true;
    if (k == "secret_access_key") return ReadString(v, k, c.SecretAccessKey), true;
    return false;
  });
}

void DecodeSafety(const YAML::Node& n, SafetyConfig& c) {
  ForEachKey(n, "safety", [&](const std::string& k, const YAML::Node& v) {
    if (k == "enabled") return ReadBool(v, k, c.Enabled), true;
    if (k == "mode") return ReadString(v, k, c.Mode), true;
    if (k == "protected_paths") return ReadStringList(v, k, c.ProtectedPaths), true;
    // Comes from the YAML alone: ParseSafetyJSON does not read this list and EncodeSafety does not
    // write it.
    if (k == "sealed_paths") return ReadStringList(v, k, c.SealedPaths), true;
    return false;
  });
}

void DecodeTestBudget(const YAML::Node& n, TestBudgetConfig& c) {
  ForEachKey(n, "test_budget", [&](const std::string& k, const YAML::Node& v) {
    // Seconds are stored as written, with no range applied at this point.
    if (k == "tcp_seconds") return ReadInt(v, k, c.TCPSeconds), true;
    if (k == "tls_seconds") return ReadInt(v, k, c.TLSSeconds), true;
    if (k == "auth_seconds") return ReadInt(v, k, c.AuthSeconds), true;
    if (k == "query_seconds") return ReadInt(v, k, c.QuerySeconds), true;
    if (k == "total_seconds") return ReadInt(v, k, c.TotalSeconds), true;
    return false;
  });
}

void DecodeAgent(const YAML::Node& n, AgentConfig& c) {
  // An empty file loads as a null node, so nothing is called and the defaults stand; Validate then
  // names the missing fields.
  ForEachKey(n, "", [&](const std::string& k, const YAML::Node& v) {
    if (k == "agent_id") return ReadInt(v, k, c.AgentID), true;
    if (k == "api_base_url") return ReadString(v, k, c.APIBaseURL), true;
    if (k == "token") return ReadString(v, k, c.Token), true;
    if (k == "identity_dir") return ReadString(v, k, c.IdentityDir), true;
    if (k == "age_recipient") return ReadString(v, k, c.AgeRecipient), true;
    if (k == "lock_path") return ReadString(v, k, c.LockPath), true;
    if (k == "language") return ReadString(v, k, c.Language), true;
    // A section given as null, a bare "log:", leaves all of its fields at their defaults.
    if (k == "log") return DecodeLog(v, c.Log), true;
    if (k == "storage") return DecodeStorage(v, c.Storage), true;
    if (k == "safety") return DecodeSafety(v, c.Safety), true;
    if (k == "test_budget") return DecodeTestBudget(v, c.TestBudget), true;
    if (k == "health_check_interval_seconds") {
      return ReadInt(v, k, c.HealthCheckIntervalSeconds), true;
    }
    return false;
  });
}

}  // namespace

Result<AgentConfig> ParseAgentYAML(const std::string& text) {
  AgentConfig cfg;
  // `cfg` is filled in place but returned only when the whole document was read, so a caller never
  // sees a half-read one.
  try {
    YAML::Node root = YAML::Load(text);
    DecodeAgent(root, cfg);
  } catch (const DecodeError& e) {
    return Fail(e.message);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return cfg;
}

namespace {

// ---------------------------------------------------------------------------
// JSON of the managed files. Members of the wrong type make the file invalid;
// null members and unknown members are ignored.

using nlohmann::json;
using nlohmann::ordered_json;

// Stricter than the YAML side: a number is not taken as a string. The error names the member but
// not its value, which may be a credential. `obj` must be an object, which ParseObject ensures.
Result<void> JsonString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("\"{}\" is not a string", key));
  out = it->get<std::string>();
  return {};
}

Result<void> JsonBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(fmt::format("\"{}\" is not a boolean", key));
  out = it->get<bool>();
  return {};
}

Result<void> JsonStringList(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(fmt::format("\"{}\" is not a list of strings", key));
  std::vector<std::string> list;
  for (const auto& item : *it) {
    if (item.is_null()) {
      // A null item becomes an empty string, as in ReadStringList, so the list keeps its length.
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return Fail(fmt::format("\"{}\" is not a list of strings", key));
    }
  }
  out = std::move(list);
  return {};
}

Result<json> ParseObject(const std::string& text) {
  // Errors from here are fixed texts; the parser's message, which could quote the file, is not
  // used.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (!doc.is_object()) return Fail("not a JSON object");
  return doc;
}

}  // namespace

Result<StorageConfig> ParseStorageJSON(const std::string& text) {
  auto doc = ParseObject(text);
  if (!doc) return Fail(doc.error());
  StorageConfig s;
  // All the reads run, in the order written, before the loop starts; the loop then reports the
  // first failure. Each read touches its own field, so a later one cannot hide an earlier error.
  for (auto r : {JsonString(*doc, "provider", s.Provider), JsonString(*doc, "bucket", s.Bucket),
                 JsonString(*doc, "region", s.Region), JsonString(*doc, "endpoint", s.Endpoint),
                 JsonBool(*doc, "path_style", s.PathStyle),
                 JsonString(*doc, "access_key_id", s.AccessKeyID),
                 JsonString(*doc, "secret_access_key", s.SecretAccessKey)}) {
    if (!r) return Fail(r.error());
  }
  return s;
}

Result<SafetyConfig> ParseSafetyJSON(const std::string& text) {
  auto doc = ParseObject(text);
  if (!doc) return Fail(doc.error());
  SafetyConfig s;
  for (auto r : {JsonBool(*doc, "enabled", s.Enabled), JsonString(*doc, "mode", s.Mode),
                 JsonStringList(*doc, "protected_paths", s.ProtectedPaths)}) {
    if (!r) return Fail(r.error());
  }
  return s;
}

namespace {

std::string Dump(const ordered_json& j) {
  // Invalid UTF-8 in a value becomes U+FFFD instead of failing the save.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// The files of the data directory: the service user owns it, and root's
// commands read them too, never through a link, never waiting on a pipe.
Result<std::string> ReadDataFile(const std::string& path) { return fs::ReadRegularFile(path, 1 << 20); }

template <class T, class Decode>
Result<std::optional<T>> LoadManaged(const std::string& dir, std::string_view name,
                                     Decode decode) {
  std::string path = JoinPath(dir, name);
  auto text = ReadDataFile(path);
  if (!text) {
    // Three outcomes for the caller: an empty optional when the file does not exist, an error when
    // it cannot be read or parsed, and otherwise the value.
    if (text.error().sys_errno() == ENOENT) return std::optional<T>();
    return Fail(text.error());
  }
  auto rec = decode(*text);
  if (!rec) return Fail(rec.error().Wrap("parsing " + path));
  return std::optional<T>(std::move(*rec));
}

Result<void> ClearManaged(const std::string& dir, std::string_view name) {
  std::string path = JoinPath(dir, name);
  // A file already gone counts as cleared, so clearing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return FailErrno(errno, "remove " + path);
  return {};
}

Error Catalog(std::string_view key, i18n::Args args) {
  // The message key doubles as the error's kind, so code can recognise the error whatever language
  // the text is in.
  return Error(i18n::T(key, args), std::string(key));
}

}  // namespace

// ---------------------------------------------------------------------------

bool StorageConfig::Configured() const {
  // Provider, endpoint and path style are optional and do not count.
  return !Bucket.empty() && !Region.empty() && !AccessKeyID.empty() && !SecretAccessKey.empty();
}

// Only the exact lower-case "block" blocks; an empty mode, "Block" or a misspelling gives
// "monitor".
std::string SafetyConfig::NormalizedMode() const { return Mode == "block" ? "block" : "monitor"; }

std::string EncodeStorage(const StorageConfig& s) {
  // The ordered type writes members in the order set here. Bucket, region and the two key members
  // are written even when empty; the others are left out when unset and read back as the struct's
  // defaults.
  ordered_json j = ordered_json::object();
  if (!s.Provider.empty()) j["provider"] = s.Provider;
  j["bucket"] = s.Bucket;
  j["region"] = s.Region;
  if (!s.Endpoint.empty()) j["endpoint"] = s.Endpoint;
  if (s.PathStyle) j["path_style"] = true;
  j["access_key_id"] = s.AccessKeyID;
  j["secret_access_key"] = s.SecretAccessKey;
  return Dump(j);
}

std::string EncodeSafety(const SafetyConfig& s) {
  // Unset members are left out, so a configuration with nothing set is saved as {}.
  ordered_json j = ordered_json::object();
  if (s.Enabled) j["enabled"] = true;
  if (!s.Mode.empty()) j["mode"] = s.Mode;
  if (!s.ProtectedPaths.empty()) j["protected_paths"] = s.ProtectedPaths;
  return Dump(j);
}

Result<AgentConfig> Load(const std::string& path) {
  // The YAML file is read with plain ReadFile; the refusal of links and pipes in ReadDataFile
  // covers the data directory's files only.
  auto text = ReadFile(path);
  if (!text) return Fail(Catalog("config.err_read", {{"Path", path}, {"Error", text.error()}}));
  auto parsed = ParseAgentYAML(*text);
  if (!parsed) {
    return Fail(Catalog("config.err_parse", {{"Path", path}, {"Error", parsed.error()}}));
  }
  AgentConfig cfg = std::move(*parsed);
  cfg.ConfigPath = path;

  // Must come before the reads below, which build their paths from it.
  if (cfg.IdentityDir.empty()) cfg.IdentityDir = std::string(kDefaultIdentityDir);
  if (cfg.Language.empty()) cfg.Language = "en";
  // Failures above are reported before the configured language is known; those below can use it.
  if (auto r = i18n::Init(cfg.Language); !r) return Fail(r.error());
  // A missing, unreadable or damaged file of the data directory leaves its
  // setting as it was; one refused (a link, a pipe, a directory planted in
  // its place) ends the load with the refusal, which names the file.
  auto managed = LoadManagedStorage(cfg.IdentityDir);
  // Replaces the section as a whole, without merging: if the YAML gives a region and the managed
  // file has only a bucket, the region ends up unset.
  if (managed && managed->has_value()) cfg.Storage = std::move(**managed);
  if (!managed && fs::IsRefusal(managed.error())) return Fail(managed.error());

  if (cfg.AgeRecipient.empty()) {
    auto key = ReadDataFile(JoinPath(cfg.IdentityDir, "age_public.key"));
    // Trimmed because a key file usually ends in a newline.
    if (key) cfg.AgeRecipient = std::string(Trim(*key));
    if (!key && fs::IsRefusal(key.error())) return Fail(key.error());
  }
  // Zero counts as "not set", so an agent_id of 0 in the YAML also falls through to the file.
  if (cfg.AgentID == 0) {
    auto id_text = ReadDataFile(JoinPath(cfg.IdentityDir, "agent_id"));
    if (!id_text && fs::IsRefusal(id_text.error())) return Fail(id_text.error());
    if (id_text) {
      std::string_view digits = Trim(*id_text);
      // from_chars does not accept a leading plus; with it removed, "+42" reads as 42.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::int64_t id = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      // The whole text must be one number that fits: "42x", an empty file or an overflowing value
      // leaves the id at 0 without an error.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        cfg.AgentID = id;
      }
    }
  }
  return cfg;
}

Result<void> AgentConfig::Validate() const {
  // Gathers every missing name before failing, so the operator sees them all at once. Storage and
  // the agent id are not checked.
  std::vector<std::string> missing;
  if (APIBaseURL.empty()) missing.emplace_back("api_base_url");
  if (Token.empty()) missing.emplace_back("token");
  if (missing.empty()) return {};
  return Fail(Catalog("config.err_missing_fields", {{"Fields", missing}}));
}

Result<void> AgentConfig::CheckWritablePaths() const {
  auto fail = [&](const Error& cause) {
    return Fail(Catalog("config.err_identity_dir_not_writable",
                        {{"Dir", IdentityDir}, {"Error", cause}}));
  };
  if (auto r = MkdirAll(IdentityDir, 0700); !r) return fail(r.error());
  // mkostemp replaces the six X in place, so afterwards `probe` holds the real file name that the
  // unlink needs. Creating a file also catches what permission bits do not show, such as a
  // read-only mount.
  std::string probe = JoinPath(IdentityDir, ".ostrel-write-check-XXXXXX");
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::FromErrno(errno, "open " + probe));
  ::close(fd);
  // Failing to remove the probe counts as not writable too.
  if (::unlink(probe.c_str()) != 0) return fail(Error::FromErrno(errno, "remove " + probe));
  return {};
}

std::string AgentConfig::EffectiveLogPath() const {
  return Log.Path.empty() ? JoinPath(IdentityDir, "agent.log") : Log.Path;
}

Result<OpenedLogger> AgentConfig::OpenLogger() const {
  std::string path = EffectiveLogPath();
  std::string dir = fs::DirName(path);
  // A log path without a directory part lies in the working directory, so there is nothing to
  // create.
  if (dir != ".") {
    if (auto r = MkdirAll(dir, 0700); !r) {
      return Fail(Catalog("config.err_mkdir_logs", {{"Dir", dir}, {"Error", r.error()}}));
    }
  }
  auto sink = log::FileSink(path);
  if (!sink) return Fail(Catalog("config.err_open_log", {{"Path", path}, {"Error", sink.error()}}));
  std::shared_ptr<log::Sink> shared = *sink;
  return OpenedLogger{log::Logger(shared, log::ParseLevel(Log.Level)),
                      [shared] { (void)shared->Close(); }};
}

std::string AgentConfig::TempDir() const { return JoinPath(IdentityDir, "tmp"); }

Result<std::string> AgentConfig::TempFilePath(std::string_view prefix, std::int64_t index) const {
  std::string dir = TempDir();
  if (auto r = MkdirAll(dir, 0700); !r) {
    return Fail(Catalog("config.err_mkdir_temp", {{"Dir", dir}, {"Error", r.error()}}));
  }
  // Creates the directory but not the file. The index keeps apart two names made in the same
  // nanosecond: prefix "db" and index 2 give "db-2-<nanoseconds>.age".
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return JoinPath(dir, fmt::format("{}-{}-{}.age", prefix, index, nanos));
}

Result<std::optional<StorageConfig>> LoadManagedStorage(const std::string& dir) {
  return LoadManaged<StorageConfig>(dir, kStorageFile, ParseStorageJSON);
}

Result<std::optional<SafetyConfig>> LoadManagedSafety(const std::string& dir) {
  return LoadManaged<SafetyConfig>(dir, kSafetyFile, ParseSafetyJSON);
}

Result<void> SaveManagedStorage(const std::string& dir, const StorageConfig& storage) {
  // The file is rebuilt from the struct alone, so members the struct does not know are not carried
  // over, unlike those of the backup record.
  return fs::WritePrivateFile(dir, kStorageFile, EncodeStorage(storage));
}

Result<void> SaveManagedSafety(const std::string& dir, const SafetyConfig& safety) {
  return fs::WritePrivateFile(dir, kSafetyFile, EncodeSafety(safety));
}

Result<void> ClearManagedStorage(const std::string& dir) { return ClearManaged(dir, kStorageFile); }

Result<void> ClearManagedSafety(const std::string& dir) { return ClearManaged(dir, kSafetyFile); }

CommandLogger::CommandLogger(const AgentConfig& cfg) {
  // When opening fails, `logger_` stays as default-constructed and `close_` stays empty; the error
  // is not passed on.
  if (auto opened = cfg.OpenLogger()) {
    logger_ = opened->logger;
    close_ = opened->close;
  }
}

CommandLogger::~CommandLogger() {
  // Calling an empty std::function throws, and a throw out of a destructor ends the process, hence
  // the test.
  if (close_) close_();
}

}  // namespace ostrel::config
