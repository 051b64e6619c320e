/*
 * Fetches a new executable over HTTP, checks its digest and the version it prints, and swaps it in
 * with two renames. The steps share no state but a file path: Download returns it, and the caller
 * hands it to VerifyChecksum, VerifyVersion and Apply in that order. The digest has to come before
 * the version check, because that one executes the file. Download removes its file when it fails,
 * whereas the later steps leave it in place, so removing a rejected file falls to the caller.
 */
#include "selfupdate/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/scope.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "platform/http/http.h"
#include "platform/process/process.h"
#include "selfupdate/internal.h"

namespace ostrel::selfupdate {
namespace {

// The version command prints one short line; anything longer is cut here.
constexpr std::size_t kVersionOutputLimit = 4096;

Error DownloadError(const Error& cause) { return Error(i18n::T("selfupdate.err_download", {{"Error", cause}})); }

// Writes into the file and refuses to go past the size cap.
class CappedFileWriter final : public Writer {
 public:
  CappedFileWriter(int fd, std::string what) : out_(fd, std::move(what)) {}
  Result<void> Write(Bytes data) override {
    // written_ never passes the cap, so the subtraction cannot wrap, as adding the two sizes
    // might. With 12 bytes left, a chunk of 13 is refused whole and none of it is written.
    if (data.size() > kMaxDownloadBytes - written_) {
      return Fail(fmt::format("the file is larger than {} bytes", kMaxDownloadBytes));
    }
    written_ += data.size();
    return out_.Write(data);
  }
  // Does nothing because Download owns the descriptor and still has to chmod and sync through it.
  Result<void> Close() override { return {}; }
  std::uint64_t written() const { return written_; }

 private:
  FdWriter out_;
  std::uint64_t written_ = 0;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Result<std::string> Download(std::stop_token stop, const std::string& url, const std::string& dir) {
  // The file is made before the request so that the body streams straight to
  // disk; every failure below removes it.
  std::string path = fs::JoinPath(dir, std::string(kTempPrefix) + "XXXXXX");
  // mkostemp fills in the X's inside `path` itself, so from here on it holds the real name.
  fs::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return Fail(DownloadError(Error::FromErrno(errno, "create a file in " + dir)));
  ScopeExit remove([&] { ::unlink(path.c_str()); });

  http::Options options;
  options.timeout = kDownloadTimeout;
  options.stop = stop;
  options.follow_redirects = true;  // the signed order's checksum vouches for the file
  CappedFileWriter sink(fd.get(), path);
  auto got = http::Download(url, {}, sink, options);
  if (!got) return Fail(DownloadError(got.error()));
  if (got->status != 200) return Fail(i18n::T("selfupdate.err_download_status", {{"Status", got->status}}));
  // A negative length means none was announced; testing the sign first also keeps the cast from
  // making it a huge number. With 1000 announced and 900 written, the call fails.
  if (got->content_length >= 0 && static_cast<std::uint64_t>(got->content_length) != sink.written()) {
    return Fail(DownloadError(Error(fmt::format("received {} of {} bytes", sink.written(), got->content_length))));
  }
  // mkostemp creates the file as 0600, and VerifyVersion needs the execute bit.
  if (::fchmod(fd.get(), 0755) != 0) return Fail(DownloadError(Error::FromErrno(errno, "chmod " + path)));
  if (::fsync(fd.get()) != 0) return Fail(DownloadError(Error::FromErrno(errno, "sync " + path)));
  // Closed before returning, since Linux refuses to run a file that is still open for writing.
  if (auto closed = fd.Close(); !closed) return Fail(DownloadError(closed.error()));
  remove.Dismiss();
  return path;
}

Result<void> VerifyChecksum(const std::string& path, const std::string& expected) {
  auto digest = HashFile(path);
  if (!digest) return Fail(i18n::T("selfupdate.err_checksum_read", {{"Error", digest.error()}}));
  // HashFile writes "sha256:" and 64 lower-case hex digits.
  const std::string got = digest->substr(digest->find(':') + 1);
  // The prefix is cut from the computed digest only, so an `expected` that carries "sha256:" does
  // not match.
  if (got != Lower(Trim(expected))) {
    return Fail(i18n::T("selfupdate.err_checksum_mismatch", {{"Expected", expected}, {"Got", got}}));
  }
  return {};
}

Result<void> VerifyVersion(const std::string& path, const std::string& expected) {
  return internal::VerifyVersionWithin(path, expected, kVersionTimeout);
}

Result<void> internal::VerifyVersionWithin(const std::string& path, const std::string& expected,
                                           std::chrono::milliseconds limit) {
  process::Command cmd;
  cmd.program = path;
  cmd.args = {"version"};
  cmd.env = process::CurrentEnvironment();
  cmd.stdout_mode = process::Output::kCapture;
  cmd.stderr_mode = process::ErrorOutput::kNull;
  cmd.capture_limit = kVersionOutputLimit;
  cmd.timeout = limit;
  auto ran = process::Run(cmd);
  if (!ran.status) return Fail(i18n::T("selfupdate.err_version_check", {{"Error", ran.status.error()}}));
  const std::string got(Trim(ran.output));
  // Only surrounding whitespace is forgiven: "1.4.0\n" matches "1.4.0", "v1.4.0" does not.
  if (got != expected) {
    return Fail(i18n::T("selfupdate.err_version_mismatch", {{"Expected", expected}, {"Got", got}}));
  }
  return {};
}

Result<void> Apply(const std::string& installed, const std::string& fresh) {
  const std::string backup = installed + ".old";
  ::unlink(backup.c_str());
  bool backed_up = false;
  if (::rename(installed.c_str(), backup.c_str()) == 0) {
    // Stays false when nothing was installed yet (ENOENT), so a failed swap has nothing to put
    // back.
    backed_up = true;
  } else if (errno != ENOENT) {
    const Error cause = Error::FromErrno(errno, "rename " + installed);
    return Fail(i18n::T("selfupdate.err_apply", {{"Error", cause}}));
  }
  // rename cannot cross file systems, so `fresh` must be on the same one as `installed`.
  if (::rename(fresh.c_str(), installed.c_str()) == 0) {
    (void)fs::SyncDir(fs::DirName(installed));
    return {};
  }
  // Taken before the rollback, whose own rename may overwrite errno.
  std::string cause = Error::FromErrno(errno, "rename " + fresh).message();
  if (backed_up && ::rename(backup.c_str(), installed.c_str()) != 0) {
    // The installed path is empty now: say so, the operator has to act.
    const Error undo = Error::FromErrno(errno, "rename " + backup);
    cause += "; " + i18n::T("selfupdate.err_rollback", {{"Error", undo}});
  }
  return Fail(i18n::T("selfupdate.err_apply", {{"Error", cause}}));
}

}  // namespace ostrel::selfupdate
