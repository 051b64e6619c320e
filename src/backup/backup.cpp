#include "backup/backup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "crypt/crypt.h"
#include "db/dump/dump.h"
#include "i18n/i18n.h"
#include "platform/process/pipe.h"
#include "zip/zip.h"

namespace ostrel::backup {
namespace {

// Bytes held between the compressor and the encryptor, and between the
// archiver and the compressor: enough to keep both sides busy, small enough
// to keep memory flat.
constexpr std::size_t kHandOffBytes = 2 << 20;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(Bytes data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out = "sha256:";
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Adds each chunk's length to a counter; always takes the whole chunk.
class countingWriter final : public Writer {
 public:
  ostrel::Result<void> Write(Bytes data) override {
    n.fetch_add(static_cast<std::int64_t>(data.size()), std::memory_order_relaxed);
    return {};
  }
  ostrel::Result<void> Close() override { return {}; }
  std::atomic<std::int64_t> n{0};
};

// The sink beside the file: each chunk goes to the file, then to the hasher,
// then to the counter; a chunk the file refused goes no further.
class FanOut final : public Writer {
 public:
  FanOut(int fd, const std::string& path, Sha256& hash, countingWriter& count)
      : fd_(fd), path_(path), hash_(hash), count_(count) {}
  ostrel::Result<void> Write(Bytes data) override {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FailErrno(errno, "write " + path_);
      }
      off += static_cast<std::size_t>(n);
    }
    hash_.Update(data);
    return count_.Write(data);
  }
  ostrel::Result<void> Close() override { return {}; }

 private:
  int fd_;
  const std::string& path_;
  Sha256& hash_;
  countingWriter& count_;
};

}  // namespace

// ---------------------------------------------------------------- Options

ostrel::Result<void> Options::validate() const {
  if (Encrypt && AgeRecipient.empty()) return Fail(i18n::T("backup.err_encryption_key_missing"));
  return {};
}

std::vector<std::string> Options::recipients() const {
  std::vector<std::string> out{AgeRecipient};
  for (const auto& r : ExtraRecipients) {
    if (r.empty() || std::find(out.begin(), out.end(), r) != out.end()) continue;
    out.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------- stream stage

namespace internal {

ostrel::Result<Result> runStream(Reader& source, const Options& opts, const std::function<void()>& abort) {
  const auto start = std::chrono::steady_clock::now();
  int fd = ::open(opts.OutPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return FailErrno(errno, "open " + opts.OutPath);
  struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
  } closer{fd};

  Sha256 hash;
  countingWriter count;
  FanOut sink(fd, opts.OutPath, hash, count);

  process::Pipe pipe(kHandOffBytes);
  std::jthread compressor([&] {
    auto r = opts.Compression == "gzip" ? zip::GzipStream(source, pipe.writer())
                                        : zip::ZstdStream(source, pipe.writer());
    if (!r) {
      pipe.writer().CloseWithError(r.error());
    } else {
      (void)pipe.writer().Close();
    }
  });

  ostrel::Result<void> stage;
  if (opts.Encrypt) {
    if (auto r = crypt::EncryptStreamToRecipient(pipe.reader(), sink, opts.recipients()); !r) {
      stage = Fail(i18n::T("backup.err_encryption", {{"Error", r.error()}}));
    }
  } else {
    if (auto r = Copy(pipe.reader(), sink); !r) stage = Fail(i18n::T("backup.err_write", {{"Error", r.error()}}));
  }
  if (!stage) {
    // Stop the compressor at its next write and the source at its next
    // read, then wait for the task before the pipe goes away.
    pipe.reader().CloseWithError(stage.error());
    if (abort) abort();
    compressor.join();
    return Fail(stage.error());
  }
  compressor.join();

  Result res;
  res.Path = opts.OutPath;
  res.SHA256 = hash.HexDigest();
  res.SizeBytes = count.n.load();
  res.Duration = std::chrono::steady_clock::now() - start;
  return res;
}

}  // namespace internal

// ---------------------------------------------------------------- sources

namespace {

ostrel::Result<Result> run(dump::Stream& stream, const Options& opts) {
  auto res = internal::runStream(stream, opts, [&] { stream.SignalKill(); });
  if (!res) {
    stream.KillAll();
    return Fail(res.error());
  }
  if (auto w = stream.Wait(); !w) return Fail(i18n::T("backup.err_dump", {{"Error", w.error()}}));
  return res;
}

}  // namespace

ostrel::Result<Result> RunPostgres(const std::vector<std::string>& excluded, const db::Config& conf,
                                   const Options& opts) {
  if (auto v = opts.validate(); !v) return Fail(v.error());
  auto stream = dump::PostgresDump(excluded, conf);
  if (!stream) return Fail(stream.error());
  return run(**stream, opts);
}

ostrel::Result<Result> RunMySQL(const std::vector<std::string>& excluded, const db::Config& conf,
                                const Options& opts) {
  if (auto v = opts.validate(); !v) return Fail(v.error());
  auto stream = dump::MySQLDump(excluded, conf);
  if (!stream) return Fail(stream.error());
  return run(**stream, opts);
}

ostrel::Result<Result> RunFolder(const FolderOptions& folder, const Options& opts) {
  if (auto v = opts.validate(); !v) return Fail(v.error());
  struct stat st {};
  if (::stat(folder.Path.c_str(), &st) != 0) return FailErrno(errno, "stat " + folder.Path);
  if (!S_ISDIR(st.st_mode)) return Fail(i18n::T("backup.err_not_a_directory", {{"Path", folder.Path}}));

  process::Pipe pipe(kHandOffBytes);
  std::atomic<std::int64_t> files{0};
  std::jthread archiver([&] {
    auto r = internal::writeTar(pipe.writer(), folder.Path, folder.FollowSymlinks, folder.Exclusions, files,
                                folder.AgentDirs);
    if (!r) {
      pipe.writer().CloseWithError(r.error());
    } else {
      (void)pipe.writer().Close();
    }
  });
  auto res = internal::runStream(pipe.reader(), opts,
                                 [&] { pipe.reader().CloseWithError(Error("backup aborted")); });
  if (!res) {
    pipe.reader().CloseWithError(res.error());
    archiver.join();
    return Fail(res.error());
  }
  archiver.join();
  res->FilesCount = files.load();
  return res;
}

}  // namespace ostrel::backup
