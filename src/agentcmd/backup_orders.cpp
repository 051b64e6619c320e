// The agent's side of one backup: from "run_backup" to "backup_completed" or
// "backup_failed". The local file exists only while the order runs (in the
// temporary directory, swept at start-up), and the operation marker stays on
// disk until the dashboard has acknowledged the final event: a crash is
// reported later as an interrupted backup, a lost acknowledgement with the
// final event kept in the marker.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/core.h>

#include "agentcmd/dispatcher.h"
#include "agentcmd/envelope.h"
#include "i18n/i18n.h"
#include "platform/http/http.h"
#include "retry/retry.h"
#include "signing/verifier.h"

namespace ostrel::agentcmd {

namespace payload {

// Lenient by design of its loop: items that are not strings are skipped, so ["a", 1, "b"] gives
// "a" and "b". Without a list the result is empty, not an error.
std::vector<std::string> Texts(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  if (const nlohmann::json* list = List(obj, key)) {
    for (const auto& item : *list)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace payload

namespace {

constexpr std::chrono::seconds kAckTimeout{15};
// Limits one HTTP upload; every retry starts with the full 900 seconds again.
constexpr std::chrono::seconds kUploadLimit{900};
constexpr int kTransferAttempts = 4;

std::string JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "object";
    // Signed, unsigned and floating-point values have separate types in the library and share one
    // name here.
    default: return "number";
  }
}

std::string TrimSpace(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Text made of white space alone ends here, so the second search below always finds a character.
  // For "  no \n" b is 2 and the last match is 3, which gives the length 3 - 2 + 1 = 2.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Reads the connection details and the credential envelopes of an order. The envelopes keep the
// order in which they were sent, which is the order runDatabaseBackup tries them in.
std::optional<DatabaseSource> parseDatabaseSource(const nlohmann::json& body) {
  const nlohmann::json* src = payload::Object(body, "database_source");
  if (src == nullptr) return std::nullopt;
  DatabaseSource out;
  out.Engine = payload::Text(*src, "engine");
  out.Conf.Host = payload::Text(*src, "host");
  out.Conf.Port = payload::Integer(*src, "port");
  out.Conf.DB = payload::Text(*src, "database_name");
  out.Conf.SSLMode = payload::Text(*src, "ssl_mode");
  out.ExcludedTables = payload::Texts(*src, "excluded_tables");
  if (const nlohmann::json* list = payload::List(body, "credential_envelopes")) {
    for (const auto& item : *list)
      if (item.is_object()) out.Envelopes.push_back(item);
  }
  // The single envelope is a fallback: it is read when the list is missing, empty or holds no
  // objects.
  if (out.Envelopes.empty()) {
    if (const nlohmann::json* one = payload::Object(body, "credential_envelope")) out.Envelopes.push_back(*one);
  }
  // A source without credentials is refused, so the loop in runDatabaseBackup runs at least once
  // and has a real error to return when nothing works.
  if (out.Envelopes.empty()) return std::nullopt;
  return out;
}

std::optional<backup::FolderOptions> parseFolderSource(const nlohmann::json& body) {
  const nlohmann::json* src = payload::Object(body, "folder_source");
  if (src == nullptr) return std::nullopt;
  backup::FolderOptions out;
  out.Path = payload::Text(*src, "path");
  // An empty path counts as no folder source, and handleRunBackup then goes on to treat the order
  // as a database backup.
  if (out.Path.empty()) return std::nullopt;
  out.FollowSymlinks = payload::Boolean(*src, "follow_symlinks");
  out.Exclusions = payload::Texts(*src, "exclusions");
  return out;
}

void Dispatcher::handleRunBackup(const std::string& command_id, const nlohmann::json& body) {
  beginOp();
  // Calls endOp on every return path. Being declared before the marker and the file guard, it is
  // destroyed after them, so the operation counts as running until both are done with.
  struct EndOp {
    Dispatcher* d;
    ~EndOp() { d->endOp(); }
  } end_op{this};

  const std::int64_t backup_id = payload::Integer(body, "backup_id");
  // Without an id there is no backup to report on, so the order ends with a log line, before a
  // marker is created.
  if (backup_id == 0) {
    logger_.Warn(i18n::T("agentcmd.log_invalid_run_backup_payload"),
                 {{"command_id", command_id}, {"payload", body.dump()}});
    return;
  }
  // From here on each return path ends the operation through op.Finish, either directly or in
  // failBackup.
  Operation op(*this, resilience::kKindBackup, backup_id);
  // The percentages are fixed milestones, not measurements: 10 at the start, 60 once the file is
  // made and 95 after the upload.
  pushProgress(backup_id, 10);

  auto out_path = cfg_.TempFilePath("ostrel-backup", backup_id);
  if (!out_path) {
    failBackup(op, backup_id, out_path.error().message());
    return;
  }
  // Covers every later exit. The explicit Now() calls remove the file sooner, before the final
  // event is sent, so it does not take up disk space while the dashboard's answer is awaited.
  RemoveOnExit remove{*out_path};

  backup::Options options;
  options.OutPath = *out_path;
  options.Compression = payload::Text(body, "compression");
  options.Encrypt = payload::Boolean(body, "encryption");
  options.AgeRecipient = cfg_.AgeRecipient;
  options.ExtraRecipients = payload::Texts(body, "age_recipients");

  // A placeholder failure, since a Result needs a value or an error; both branches below replace
  // it.
  Result<backup::Result> produced = Fail("");
  if (auto folder = parseFolderSource(body)) {
    folder->AgentDirs = {cfg_.IdentityDir};
    produced = backup::RunFolder(*folder, options);
  } else {
    produced = runDatabaseBackup(backup_id, body, options);
  }
  if (!produced) {
    remove.Now();
    failBackup(op, backup_id, produced.error().message());
    return;
  }
  pushProgress(backup_id, 60);

  if (auto uploaded = uploadBackupWithRetry(backup_id, *out_path); !uploaded) {
    remove.Now();
    failBackup(op, backup_id, i18n::T("agentcmd.err_upload", {{"Error", uploaded.error()}}));
    return;
  }
  remove.Now();
  pushProgress(backup_id, 95);

  nlohmann::json done = {{"backup_id", backup_id}, {"size_bytes", produced->SizeBytes}, {"checksum", produced->SHA256}};
  // Left out when it is zero, so the dashboard sees the field only when files were counted.
  if (produced->FilesCount > 0) done["files_count"] = produced->FilesCount;
  // A missing acknowledgement is logged and not turned into a failure: the backup is already
  // uploaded, and reporting "backup_failed" now would contradict that.
  if (auto acked = op.Finish("backup_completed", done); !acked) {
    logger_.Warn(i18n::T("agentcmd.log_completed_push_failed"), {{"backup_id", backup_id}, {"error", acked.error()}});
  }
}

// Tries the envelopes one after another and returns the first backup that succeeds. When none
// does, the error of the last attempt is returned: if the first envelope cannot be decrypted and
// the second is turned away by the database, the caller sees the database's error.
Result<backup::Result> Dispatcher::runDatabaseBackup(std::int64_t backup_id, const nlohmann::json& body,
                                                     const backup::Options& options) {
  auto source = parseDatabaseSource(body);
  if (!source) return Fail(i18n::T("agentcmd.log_invalid_run_backup_payload"));
  Error last;
  for (const auto& envelope : source->Envelopes) {
    auto creds = decryptCredentialEnvelope(cfg_.IdentityDir, envelope);
    if (!creds) {
      logger_.Warn(i18n::T("agentcmd.log_credential_decryption_failed"),
                   {{"backup_id", backup_id}, {"error_code", "DECRYPTION_FAILED"}, {"error", creds.error()}});
      last = Error(i18n::T("agentcmd.err_credential_decryption_failed"));
      continue;
    }
    // A fresh copy for each attempt, so no user or password carries over from the previous
    // envelope.
    db::Config conf = source->Conf;
    conf.User = creds->Username;
    conf.Pass = db::Secret(creds->Password);
    Result<backup::Result> attempt = Fail("");
    if (source->Engine == "postgresql") {
      attempt = backup::RunPostgres(source->ExcludedTables, conf, options);
    } else if (source->Engine == "mysql" || source->Engine == "mariadb") {
      attempt = backup::RunMySQL(source->ExcludedTables, conf, options);
    } else {
      // The engine is the same for all envelopes, so an unsupported one fails on each of them and
      // this message is what the caller gets.
      attempt = Fail(i18n::T("agentcmd.err_unsupported_engine", {{"Engine", source->Engine}}));
    }
    // Clears the password held in `conf` as soon as the attempt is over, whether it worked or not.
    // The user name stays for the log line below.
    conf.Pass.Zero();
    if (attempt) return attempt;
    logger_.Warn(i18n::T("agentcmd.log_backup_credential_failed"),
                 {{"backup_id", backup_id}, {"username", conf.User}, {"error", attempt.error()}});
    last = attempt.error();
  }
  return Fail(last);
}

Result<void> Dispatcher::uploadBackupWithRetry(std::int64_t backup_id, const std::string& path) {
  // Each attempt runs uploadBackup from the beginning: it asks for a new authorization and opens
  // the file again, so nothing is resumed from a broken transfer.
  return retry::Do(
      kTransferAttempts, retryDelay_, [&](int) { return uploadBackup(backup_id, path); },
      [&](int attempt, const Error& err, std::chrono::nanoseconds delay) {
        logger_.Warn(i18n::T("agentcmd.log_upload_retry"), {{"backup_id", backup_id},
                                                            {"attempt", attempt},
                                                            {"error", err},
                                                            {"backoff", signing::FormatDuration(delay)}});
      });
}

// Accepts either of two answers and prefers the URL: when both fields are present, the token is
// not read. A successful result therefore has exactly one of the two set, and uploadBackup relies
// on this to choose its method.
Result<TransferAuth> ParseTransferAuth(const nlohmann::json& reply, const std::string& token_field,
                                       const std::string& url_field) {
  if (!reply.is_object()) {
    return Fail(i18n::T("agentcmd.err_transfer_auth_malformed", {{"Type", JsonTypeName(reply)}}));
  }
  TransferAuth auth;
  auth.url = payload::Text(reply, url_field.c_str());
  if (!auth.url.empty()) return auth;
  auth.token = payload::Text(reply, token_field.c_str());
  if (!auth.token.empty()) return auth;
  return Fail(i18n::T("agentcmd.err_missing_token", {{"Field", token_field}}));
}

Result<TransferAuth> Dispatcher::requestTransferAuth(const std::string& event, const std::string& token_field,
                                                     const std::string& url_field, std::int64_t backup_id) {
  auto reply = client_->PushAndWait(event, {{"backup_id", backup_id}}, kAckTimeout);
  if (!reply) return Fail(reply.error());
  return ParseTransferAuth(*reply, token_field, url_field);
}

Result<void> Dispatcher::uploadBackup(std::int64_t backup_id, const std::string& path) {
  auto auth = requestTransferAuth("request_upload_token", "upload_token", "upload_url", backup_id);
  if (!auth) return Fail(i18n::T("agentcmd.err_upload_token", {{"Error", auth.error()}}));

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno, "open " + path);
  // Closes the descriptor on each return below; the upload itself only borrows it.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};

  http::Headers headers{{"Content-Type", "application/octet-stream"}};
  // A URL from the dashboard is used as it stands, with PUT and no Authorization header. Without
  // one, the file is posted to the dashboard's own API with the token.
  std::string method = "PUT", url = auth->url;
  if (url.empty()) {
    method = "POST";
    url = fmt::format("{}/api/v1/agent/backups/{}/upload", cfg_.APIBaseURL, backup_id);
    headers.emplace_back("Authorization", "Bearer " + auth->token);
  }
  http::Options options;
  options.timeout = kUploadLimit;
  auto response = http::UploadFile(method, url, headers, fd, options);
  if (!response) return Fail(response.error());
  // Any other status is an error, 201 and 204 included.
  if (response->status != 200) {
    // Keeps at most 4096 bytes of the answer, because this text ends up in the log and in the
    // "backup_failed" event.
    std::string body = response->body.substr(0, 4096);
    return Fail(i18n::T("agentcmd.err_upload_status", {{"Status", response->status}, {"Body", TrimSpace(body)}}));
  }
  return {};
}

// Best effort: a lost progress event is logged, and the backup goes on.
void Dispatcher::pushProgress(std::int64_t backup_id, int percent) {
  if (auto pushed = client_->Push("backup_progress", {{"backup_id", backup_id}, {"progress", percent}}); !pushed) {
    logger_.Warn(i18n::T("agentcmd.log_progress_push_failed"), {{"backup_id", backup_id}, {"error", pushed.error()}});
  }
}

void Dispatcher::failBackup(Operation& op, std::int64_t backup_id, const std::string& message) {
  // Logged before the event is sent, so the cause is on record locally even when the dashboard
  // cannot be reached.
  logger_.Warn(i18n::T("agentcmd.log_backup_failed"), {{"backup_id", backup_id}, {"error", message}});
  if (auto acked = op.Finish("backup_failed", {{"backup_id", backup_id}, {"error", message}}); !acked) {
    logger_.Warn(i18n::T("agentcmd.log_failed_push_failed"), {{"backup_id", backup_id}, {"error", acked.error()}});
  }
}

}  // namespace ostrel::agentcmd
