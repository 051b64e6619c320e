#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "crypt/crypt.h"
#include "db/dump/dump.h"
#include "i18n/i18n.h"
#include "manifest/signed.h"
#include "platform/base/bytes.h"
#include "platform/base/fs.h"
#include "platform/base/pipe.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "zip/zip.h"

namespace ostrel::backup {
namespace {

// Bytes held between the compressor and the encryptor, and between the
// archiver and the compressor: enough to keep both sides busy, small enough
// to keep memory flat.
constexpr std::size_t kHandOffBytes = 2 << 20;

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

ostrel::Result<Result> runStream(Reader& source, const Options& opts, const std::function<void()>& abort,
                                 manifest::Kind kind) {
  const auto start = std::chrono::steady_clock::now();
  // Backups are made by the service user alone, in its own directory.
  fs::UniqueFd fd(::open(opts.OutPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return FailErrno(errno, "open " + opts.OutPath);

  // file <- tee(hash, count) <- encrypt <- pipe <- compress <- source. A
  // chunk the file refused reaches neither the hash nor the count.
  FdWriter file(fd.get(), opts.OutPath);
  HashWriter hash;
  CountWriter count;
  TeeWriter beside(hash, count);
  TeeWriter sink(file, beside);

  // A stop fails the compressor's next read, and ends a source that is
  // producing nothing (a dump waiting for a lock) at once.
  StopReader stoppable(source, opts.Stop);
  // The manifest's scanner gets what the compressor reads and works on a
  // task of its own, beside compression and encryption.
  std::optional<manifest::Scanner> scanner;
  std::optional<TaskWriter> scan_task;
  std::optional<TeeReader> scanned;
  if (opts.SealManifest) {
    scanner.emplace(kind);
    scan_task.emplace(*scanner, kHandOffBytes);
    scanned.emplace(stoppable, *scan_task);
  }
  Reader& plain = scanned ? static_cast<Reader&>(*scanned) : static_cast<Reader&>(stoppable);
  manifest::Content content;
  std::string sealed, seal_error;
  Pipe pipe(kHandOffBytes);
  RunProducer compressor(pipe, [&](Writer& out) -> ostrel::Result<void> {
    if (auto r = zip::CompressStream(opts.Compression, plain, out); !r) return r;
    if (!opts.SealManifest) return {};
    // The scanner never fails: closing only waits for it to catch up.
    (void)scan_task->Close();
    content = scanner->Finish();
    auto made = opts.SealManifest(content);
    if (!made) {
      seal_error = made.error().message();
      return {};
    }
    sealed = std::move(*made);
    // gzip backups stay one member: their manifest lives in the record only.
    if (opts.Compression != zip::Compression::kZstd) return {};
    return zip::WriteSkippableFrame(out, manifest::kFrameVariant, AsBytes(sealed));
  });
  std::stop_callback on_stop(opts.Stop, [&] {
    if (abort) abort();
  });

  ostrel::Result<void> stage;
  // A full disk is named as such whatever stage reworded the write error.
  const auto disk_full = [&](const Error& cause) {
    const std::string dir = fs::DirName(opts.OutPath);
    const std::uint64_t written = count.count();
    struct stat st {};
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    fd.reset();
    if (regular) (void)fs::RemoveFile(opts.OutPath);  // best effort: the caller removes it again
    const auto free = fs::FreeBytes(dir);
    return Fail(Error(i18n::T("backup.err_disk_full",
                              {{"Dir", dir},
                               {"Free", FormatBytes(free ? static_cast<std::int64_t>(*free) : 0)},
                               {"Written", FormatBytes(static_cast<std::int64_t>(written))},
                               {"Error", cause}}),
                      {}, ENOSPC));
  };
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
    compressor.Abandon(stage.error());
    if (abort) abort();
    compressor.Join();
    if (fs::IsNoSpace(file.failed_errno())) return disk_full(stage.error());
    return Fail(stage.error());
  }
  compressor.Join();
  if (opts.Stop.stop_requested()) return Fail(i18n::T("backup.err_stopped"));

  Result res;
  res.Path = opts.OutPath;
  res.SHA256 = hash.Digest();
  res.SizeBytes = static_cast<std::int64_t>(count.count());
  res.Duration = std::chrono::steady_clock::now() - start;
  res.Content = std::move(content);
  res.Manifest = std::move(sealed);
  res.ManifestError = std::move(seal_error);
  return res;
}

}  // namespace internal

// ---------------------------------------------------------------- sources

namespace {

ostrel::Result<Result> run(dump::Stream& stream, const Options& opts, manifest::Kind kind) {
  auto res = internal::runStream(stream, opts, [&] { stream.SignalKill(); }, kind);
  if (!res) {
    stream.KillAll();
    return Fail(res.error());
  }
  if (auto w = stream.Wait(); !w) return Fail(i18n::T("backup.err_dump", {{"Error", w.error()}}));
  return res;
}

// Tells opts.OnLowSpace when the free space where the output goes is below
// `estimate` (not asked when nobody listens).
void CheckSpace(const Options& opts, const std::function<ostrel::Result<std::int64_t>()>& estimate) {
  if (!opts.OnLowSpace) return;
  const std::string dir = fs::DirName(opts.OutPath);
  auto free = fs::FreeBytes(dir);
  if (!free) return;
  auto size = estimate();
  if (!size || *size <= 0 || *free >= static_cast<std::uint64_t>(*size)) return;
  opts.OnLowSpace(SpaceShortfall{dir, *free, *size});
}

}  // namespace

ostrel::Result<Result> RunPostgres(const std::vector<std::string>& excluded, const db::Config& conf,
                                   const Options& opts) {
  if (auto v = opts.validate(); !v) return Fail(v.error());
  CheckSpace(opts, [&] { return dump::PostgresDatabaseSize(conf); });
  auto stream = dump::PostgresDump(excluded, conf);
  if (!stream) return Fail(stream.error());
  return run(**stream, opts, manifest::Kind::kPostgres);
}

ostrel::Result<Result> RunMySQL(const std::vector<std::string>& excluded, const db::Config& conf,
                                const Options& opts) {
  if (auto v = opts.validate(); !v) return Fail(v.error());
  CheckSpace(opts, [&] { return dump::MySQLDatabaseSize(conf); });
  auto stream = dump::MySQLDump(excluded, conf, opts.OnTableLocks);
  if (!stream) return Fail(stream.error());
  return run(**stream, opts, manifest::Kind::kMySQL);
}

ostrel::Result<Result> RunFolder(const FolderOptions& folder, const Options& opts) {
  if (auto v = opts.validate(); !v) return Fail(v.error());
  struct stat st {};
  if (::stat(folder.Path.c_str(), &st) != 0) return FailErrno(errno, "stat " + folder.Path);
  if (!S_ISDIR(st.st_mode)) return Fail(i18n::T("backup.err_not_a_directory", {{"Path", folder.Path}}));
  CheckSpace(opts, [&]() -> ostrel::Result<std::int64_t> {
    auto e = EstimateFolder(folder.Path, folder.FollowSymlinks, folder.Exclusions, folder.AgentDirs);
    if (!e.Status) return Fail(e.Status.error());
    return e.TotalBytes;
  });

  Pipe pipe(kHandOffBytes);
  std::atomic<std::int64_t> files{0};
  RunProducer archiver(pipe, [&](Writer& out) {
    return internal::writeTar(out, folder.Path, folder.FollowSymlinks, folder.Exclusions, files, folder.AgentDirs);
  });
  auto res = internal::runStream(pipe.reader(), opts, [&] { archiver.Abandon(Error("backup aborted")); },
                                 manifest::Kind::kFolder);
  if (!res) {
    archiver.Abandon(res.error());
    archiver.Join();
    return Fail(res.error());
  }
  archiver.Join();
  res->FilesCount = files.load();
  return res;
}

}  // namespace ostrel::backup
