/*
 * Moves one backup file per call between the local disk and the dashboard's storage. Upload and
 * Download wrap a single-attempt function in the retry policy, and each attempt first asks for its
 * own authorisation, so none is carried over from a failed one. The reply decides the request: a
 * given URL is used without a token, otherwise the agent's own address is called with one.
 * Downloads stream through LazyFile, which creates, limits and hashes the file and remembers its
 * own failures, so that the attempt can tell them from network errors.
 */
#include "transfer/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "platform/http/http.h"

namespace ostrel::transfer {

namespace {

constexpr std::chrono::seconds kAuthTimeout{15};
// Serves twice: as the body limit given to the HTTP layer and as the cut applied to a body quoted
// in an error.
constexpr std::size_t kStatusBodyLimit = 4096;

// The texts of each direction, as operators know them from its messages.
struct Words {
  const char* event;
  const char* token_field;
  const char* url_field;
  const char* auth_error;       // wraps any authorisation failure
  const char* malformed;        // a reply that is not an object
  const char* status_error;     // an HTTP status other than 200
};

// The initialisers are positional and all of one type, so a swapped pair would still compile: keep
// them in the order of the members. The tables are static, which keeps the returned reference
// valid after the call.
const Words& WordsFor(Direction d) {
  static const Words kUpload{"request_upload_token",        "upload_token",
                             "upload_url",                  "agentcmd.err_upload_token",
                             "agentcmd.err_transfer_auth_malformed", "agentcmd.err_upload_status"};
  static const Words kDownload{"request_download_token",      "download_token",
                               "download_url",                "restore.err_download_token",
                               "restore.err_transfer_auth_malformed", "restore.err_download_status"};
  return d == Direction::kUpload ? kUpload : kDownload;
}

std::string MissingTokenText(Direction d) {
  return d == Direction::kUpload ? i18n::T("agentcmd.err_missing_token", {{"Field", "upload_token"}})
                                 : i18n::T("restore.err_missing_download_token");
}

// The body is cut first and trimmed afterwards, so of a 5000-byte answer at most 4096 bytes are
// quoted.
std::string StatusText(Direction d, long status, const std::string& body) {
  return i18n::T(WordsFor(d).status_error,
                 {{"Status", status}, {"Body", std::string(Trim(std::string_view(body).substr(0, kStatusBodyLimit)))}});
}

// Where the body goes: the file is created at the first byte (a refused
// request leaves nothing behind) and the body is cut off past `limit`.
class LazyFile final : public Writer {
 public:
  LazyFile(std::string path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  // Does nothing when the file is already open, so Write can call it for each chunk and
  // DownloadOnce once more at the end. Truncation clears whatever an earlier attempt left at the
  // path.
  Result<void> Open() {
    if (fd_) return {};
    // The temporary directory belongs to the service user: no link it
    // could plant there is followed.
    auto fd = fs::OpenFile(path_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return Remember(fd.error());
    fd_ = std::move(*fd);
    return {};
  }
  Result<void> Write(Bytes data) override {
    // Written as a subtraction because adding the sizes could overflow. It cannot go below zero,
    // as written_ never passes a non-zero limit. With a limit of 100 and 90 written, a chunk of 10
    // passes and one of 11 is refused whole. A limit of 0 means none.
    if (limit_ != 0 && data.size() > limit_ - written_) {
      return Remember(Error(i18n::T("restore.err_download_too_large", {{"Limit", limit_}})));
    }
    written_ += data.size();
    if (auto r = Open(); !r) return r;
    if (auto r = fs::WriteAll(fd_.get(), data, "write " + path_); !r) return Remember(r.error());
    // Hashed after the write succeeded, so the digest covers the bytes handed to the file and no
    // others.
    if (auto r = hash_.Write(data); !r) return Remember(r.error());
    return {};
  }
  // The SHA-256 of what was written; once, after the last Write.
  std::string Digest() { return hash_.Digest(); }
  Result<void> Close() override {
    if (auto r = fd_.Close(); !r) return Remember(r.error());
    return {};
  }
  bool created() const { return static_cast<bool>(fd_); }
  const std::optional<Error>& error() const { return error_; }
  // Closes the descriptor, then deletes whatever is at the path, even if this object never created
  // it. A missing file is no error, as the result is ignored.
  void Remove() {
    fd_.reset();
    (void)fs::RemoveFile(path_);
  }

 private:
  // Keeps a copy before failing, because the caller of the HTTP layer gets that layer's error and
  // needs the original cause.
  Result<void> Remember(Error e) {
    error_ = e;
    return Fail(std::move(e));
  }
  std::string path_;
  std::uint64_t limit_ = 0;
  std::uint64_t written_ = 0;
  fs::UniqueFd fd_;
  HashWriter hash_;
  std::optional<Error> error_;
};

Result<std::string> DownloadOnce(const std::string& api_base_url, const PushAndWait& dashboard,
                                 std::int64_t backup_id, const std::string& path, std::uint64_t expected_size,
                                 std::chrono::milliseconds stall, std::stop_token stop) {
  auto auth = RequestAuth(dashboard, Direction::kDownload, backup_id);
  if (!auth) return Fail(auth.error());
  std::string url = auth->url;
  http::Headers headers;
  // Only the agent's own address gets the token. ParseAuth leaves the token empty when a URL came,
  // so a request to a given URL carries no Authorization header.
  if (url.empty()) {
    url = fmt::format("{}/api/v1/agent/backups/{}/download", api_base_url, backup_id);
    headers.emplace_back("Authorization", "Bearer " + auth->token);
  }
  // An unknown size must bypass DownloadLimit, which would turn 0 into a limit of 1 MiB.
  LazyFile file(path, expected_size == 0 ? 0 : DownloadLimit(expected_size));
  http::Options opts;
  opts.stall_timeout = stall;
  opts.max_body = kStatusBodyLimit;
  opts.stop = stop;
  opts.follow_redirects = true;  // the restore checks the digest before using a byte
  auto resp = http::Download(url, headers, file, opts);
  if (!resp) {
    // Once the file exists or a local step failed, the attempt is cleaned up and reported as a
    // write failure, so a connection lost in mid-body gets that text too. The local cause is
    // preferred. Its kind and errno are carried over, so callers can still tell failures apart
    // behind the translated text. With neither, the HTTP error passes unchanged.
    if (file.error() || file.created()) {
      file.Remove();
      const Error& cause = file.error() ? *file.error() : resp.error();
      return Fail(Error(i18n::T("restore.err_download_write", {{"Error", cause}}), cause.kind(), cause.sys_errno()));
    }
    return Fail(resp.error());
  }
  if (resp->status != 200) {
    file.Remove();
    return Fail(StatusText(Direction::kDownload, resp->status, resp->body));
  }
  // An empty body still gives an (empty) file.
  auto finished = file.Open();
  // A failed close fails the attempt although all bytes were accepted, since the system may report
  // a write error only then.
  if (finished) finished = file.Close();
  if (!finished) {
    file.Remove();
    return Fail(i18n::T("restore.err_download_write", {{"Error", finished.error()}}));
  }
  return file.Digest();
}

Result<void> UploadOnce(const std::string& api_base_url, const PushAndWait& dashboard, std::int64_t backup_id,
                        const std::string& path, std::chrono::milliseconds stall, std::stop_token stop) {
  auto auth = RequestAuth(dashboard, Direction::kUpload, backup_id);
  if (!auth) return Fail(auth.error());
  // Opened anew for each attempt, so a retry sends from the first byte. The descriptor stays owned
  // here and is closed on each return.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FailErrno(errno, "open " + path);
  http::Headers headers{{"Content-Type", "application/octet-stream"}};
  std::string method = "PUT", url = auth->url;
  if (url.empty()) {
    method = "POST";
    url = fmt::format("{}/api/v1/agent/backups/{}/upload", api_base_url, backup_id);
    headers.emplace_back("Authorization", "Bearer " + auth->token);
  }
  http::Options options;
  options.stall_timeout = stall;
  options.max_body = kStatusBodyLimit;
  options.stop = stop;
  auto response = http::UploadFile(method, url, headers, fd.get(), options);
  if (!response) return Fail(response.error());
  // Only 200 counts as success; a 201 or 204 also fails the attempt.
  if (response->status != 200) return Fail(StatusText(Direction::kUpload, response->status, response->body));
  return {};
}

}  // namespace

Result<Auth> ParseAuth(const nlohmann::json& reply, Direction direction) {
  const Words& w = WordsFor(direction);
  if (!reply.is_object()) return Fail(i18n::T(w.malformed, {{"Type", std::string(reply.type_name())}}));
  // A member that is missing or not a string reads as empty, where a direct conversion would
  // throw. A reply with a null URL and a valid token therefore falls back to the token.
  auto text = [&](const char* key) -> std::string {
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Auth auth;
  auth.url = text(w.url_field);
  if (!auth.url.empty()) return auth;
  auth.token = text(w.token_field);
  if (!auth.token.empty()) return auth;
  return Fail(MissingTokenText(direction));
}

Result<Auth> RequestAuth(const PushAndWait& dashboard, Direction direction, std::int64_t backup_id) {
  const Words& w = WordsFor(direction);
  auto reply = dashboard(w.event, nlohmann::json{{"backup_id", backup_id}}, kAuthTimeout);
  // A failed request and an unusable reply end in the same wrapped error, so callers see one kind
  // of message for either.
  auto auth = reply ? ParseAuth(*reply, direction) : Result<Auth>(Fail(reply.error()));
  if (!auth) return Fail(i18n::T(w.auth_error, {{"Error", auth.error()}}));
  return auth;
}

Result<void> Upload(std::stop_token stop, const std::string& api_base_url, const PushAndWait& dashboard,
                    std::int64_t backup_id, const std::string& path, const retry::Policy& retry,
                    std::chrono::milliseconds stall) {
  return retry::Do(retry, stop,
                   [&](int) { return UploadOnce(api_base_url, dashboard, backup_id, path, stall, stop); });
}

Result<std::string> Download(std::stop_token stop, const std::string& api_base_url, const PushAndWait& dashboard,
                             std::int64_t backup_id, const std::string& path, std::uint64_t expected_size,
                             const retry::Policy& retry, std::chrono::milliseconds stall) {
  std::string digest;
  // The digest is assigned only on success, so it belongs to the attempt whose file remains.
  auto done = retry::Do(retry, stop, [&](int) -> Result<void> {
    auto got = DownloadOnce(api_base_url, dashboard, backup_id, path, expected_size, stall, stop);
    if (!got) return Fail(got.error());
    digest = std::move(*got);
    return {};
  });
  if (!done) return Fail(done.error());
  return digest;
}

// For 100,000,000 bytes the extra is 1,000,000 plus 1,048,576, giving 102,048,576.
std::uint64_t DownloadLimit(std::uint64_t expected_size) {
  constexpr std::uint64_t kMargin = 1 << 20;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = expected_size / 100 + kMargin;
  // Compared before adding, so a huge announced size yields the largest value instead of wrapping
  // round to a small limit.
  return expected_size > max - extra ? max : expected_size + extra;
}

}  // namespace ostrel::transfer
