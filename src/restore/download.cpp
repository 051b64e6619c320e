// Fetching a backup file through the dashboard: an authorisation, then one
// streamed HTTP GET into a temporary file, retried as a whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "config/config.h"
#include "i18n/i18n.h"
#include "platform/http/http.h"
#include "restore/internal.h"
#include "restore/restore.h"

namespace ostrel::restore {

using internal::attemptDownload;
using internal::requestDownloadAuth;
using internal::DownloadAuth;
namespace {

constexpr int kAttempts = 4;
constexpr auto kFirstWait = std::chrono::seconds(2);
constexpr auto kAuthTimeout = std::chrono::seconds(15);
constexpr auto kTransferLimit = std::chrono::seconds(900);
constexpr std::size_t kStatusBodyLimit = 4096;

// The downloaded body's file, created at the first byte (so a refused
// request leaves nothing behind) and remembered for clean-up.
class LazyFile final : public Writer {
 public:
  // `limit` 0: no limit.
  LazyFile(std::string path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  ~LazyFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ostrel::Result<void> Open() {
    if (fd_ >= 0) return {};
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Remember(Error::FromErrno(errno, "open " + path_));
    return {};
  }
  ostrel::Result<void> Write(Bytes data) override {
    if (limit_ != 0 && data.size() > limit_ - written_) {
      return Remember(Error(i18n::T("restore.err_download_too_large", {{"Limit", limit_}})));
    }
    written_ += data.size();
    if (auto r = Open(); !r) return r;
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Remember(Error::FromErrno(errno, "write " + path_));
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  }
  ostrel::Result<void> Close() override {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      return Remember(Error::FromErrno(errno, "close " + path_));
    }
    fd_ = -1;
    return {};
  }
  bool created() const { return fd_ >= 0; }
  const std::optional<Error>& error() const { return error_; }
  void Remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  ostrel::Result<void> Remember(Error e) {
    error_ = e;
    return Fail(std::move(e));
  }
  std::string path_;
  std::uint64_t limit_ = 0;
  std::uint64_t written_ = 0;
  int fd_ = -1;
  std::optional<Error> error_;
};

// Sleeps for `d` unless `stop` is requested first.
void InterruptibleSleep(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

ostrel::Result<internal::DownloadAuth> internal::requestDownloadAuth(const PushAndWait& dashboard, std::int64_t backupID) {
  auto wrap = [](const Error& e) { return Fail(i18n::T("restore.err_download_token", {{"Error", e}})); };
  auto reply = dashboard("request_download_token", nlohmann::json{{"backup_id", backupID}}, kAuthTimeout);
  if (!reply) return wrap(reply.error());
  if (!reply->is_object()) {
    return wrap(Error(i18n::T("restore.err_transfer_auth_malformed", {{"Type", std::string(reply->type_name())}})));
  }
  DownloadAuth auth;
  auto text = [&](const char* key) -> std::string {
    auto it = reply->find(key);
    return it != reply->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auth.url = text("download_url");
  if (!auth.url.empty()) return auth;
  auth.token = text("download_token");
  if (!auth.token.empty()) return auth;
  return wrap(Error(i18n::T("restore.err_missing_download_token")));
}

std::uint64_t DownloadLimit(std::uint64_t expected_size) {
  constexpr std::uint64_t kMargin = 1 << 20;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = expected_size / 100 + kMargin;
  return expected_size > max - extra ? max : expected_size + extra;
}

ostrel::Result<std::string> internal::attemptDownload(std::stop_token stop, const config::AgentConfig& config,
                                            const PushAndWait& dashboard, std::int64_t backupID,
                                            std::uint64_t expected_size) {
  auto auth = requestDownloadAuth(dashboard, backupID);
  if (!auth) return Fail(auth.error());
  std::string url = auth->url;
  http::Headers headers;
  if (url.empty()) {
    url = fmt::format("{}/api/v1/agent/backups/{}/download", config.APIBaseURL, backupID);
    headers.emplace_back("Authorization", "Bearer " + auth->token);
  }
  auto path = config.TempFilePath("ostrel-restore", backupID);
  if (!path) return Fail(path.error());

  LazyFile file(*path, expected_size == 0 ? 0 : DownloadLimit(expected_size));
  http::Options opts;
  opts.timeout = kTransferLimit;
  opts.max_body = kStatusBodyLimit;
  opts.stop = stop;
  auto resp = http::Download(url, headers, file, opts);
  if (!resp) {
    if (file.error() || file.created()) {
      file.Remove();
      return Fail(i18n::T("restore.err_download_write", {{"Error", file.error() ? *file.error() : resp.error()}}));
    }
    return Fail(resp.error());
  }
  if (resp->status != 200) {
    file.Remove();
    std::string body = resp->body.substr(0, kStatusBodyLimit);
    return Fail(i18n::T("restore.err_download_status", {{"Status", resp->status}, {"Body", body}}));
  }
  // An empty body still gives an (empty) file.
  if (auto r = file.Open(); !r) {
    file.Remove();
    return Fail(i18n::T("restore.err_download_write", {{"Error", r.error()}}));
  }
  if (auto r = file.Close(); !r) {
    file.Remove();
    return Fail(i18n::T("restore.err_download_write", {{"Error", r.error()}}));
  }
  return *path;
}

ostrel::Result<std::string> Download(std::stop_token stop, const config::AgentConfig& config,
                                     const PushAndWait& dashboard, std::int64_t backupID,
                                     const retry::Sleeper& sleep, std::uint64_t expected_size) {
  std::string path;
  auto r = retry::Do(
      kAttempts, kFirstWait,
      [&](int) -> ostrel::Result<void> {
        auto p = attemptDownload(stop, config, dashboard, backupID, expected_size);
        if (!p) return Fail(p.error());
        path = *p;
        return {};
      },
      nullptr, sleep ? sleep : retry::Sleeper([stop](std::chrono::nanoseconds d) { InterruptibleSleep(stop, d); }));
  if (!r) return Fail(r.error());
  return path;
}

ostrel::Result<Result> Execute(std::stop_token stop, const config::AgentConfig& config, const PushAndWait& dashboard,
                               const Progress& progress, std::int64_t backupID, Options options,
                               const retry::Sleeper& sleep) {
  if (progress) progress(5, i18n::T("restore.stage_download"));
  auto path = Download(stop, config, dashboard, backupID, sleep, options.ExpectedSize);
  if (!path) return Fail(i18n::T("restore.err_download", {{"Error", path.error()}}));
  options.SourcePath = *path;
  auto res = Run(config, progress, options);
  ::unlink(path->c_str());
  return res;
}

ostrel::Result<Result> ExecuteFromStorage(std::stop_token stop, const config::AgentConfig& config,
                                          const FindInStorage& find, const BucketDownload& download,
                                          std::int64_t agentID, std::int64_t backupID, const std::string& outputPath,
                                          const Progress& progress, const retry::Sleeper& sleep) {
  if (progress) progress(5, i18n::T("restore.stage_download"));
  auto found = find(agentID, backupID);
  if (!found) return Fail(i18n::T("restore.err_download", {{"Error", found.error()}}));
  auto path = config.TempFilePath("ostrel-restore", backupID);
  if (!path) return Fail(path.error());
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{*path};
  auto fetched = retry::Do(
      kAttempts, kFirstWait, [&](int) { return download(stop, found->first, *path); }, nullptr,
      sleep ? sleep : retry::Sleeper([stop](std::chrono::nanoseconds d) { InterruptibleSleep(stop, d); }));
  if (!fetched) return Fail(i18n::T("restore.err_download", {{"Error", fetched.error()}}));

  Options o;
  o.SourcePath = *path;
  o.Encrypted = found->second.Encrypted;
  o.Compression = found->second.Compression;
  if (found->second.Folder) {
    o.Folder = true;
    o.OutputDir = outputPath;
    o.Extract = DefaultFolderExtract();
  } else {
    o.OutputPath = outputPath;
  }
  return Run(config, progress, o);
}

}  // namespace ostrel::restore
