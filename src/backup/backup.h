// The backup pipeline: one pass from a source (a database dump or a folder
// archive) through compression and optional age encryption into one local
// file, with the SHA-256 digest and the byte count taken on the very bytes
// that land in the file.
//
// A write refused because the disk is full fails the backup with a message
// naming the directory and the space left, and the partial file is removed
// at once, so what the caller writes next (markers, logs) finds room.
//
// The plain data is never written to disk and never held whole in memory:
// the source, the compressor and the encryptor are stream stages joined by
// bounded in-memory pipes, and compression runs on its own task (with zstd's
// worker threads) while encryption, hashing and writing run on the caller's.
// A dump that ends with an error fails the backup even though its partial
// output was already written, so a truncated dump is never reported as a
// good backup.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/dump/dump.h"
#include "manifest/content.h"
#include "platform/base/error.h"
#include "platform/base/stream.h"
#include "zip/zip.h"

namespace ostrel::backup {

// The free space of the output's file system fell short of the source's size
// estimate (told before the source is read).
struct SpaceShortfall {
  std::string Dir;              // the directory of OutPath
  std::uint64_t FreeBytes = 0;  // what the service user may still write there
  std::int64_t EstimateBytes = 0;  // a database's size on its server, a folder's file sizes
};

struct Options {
  std::string OutPath;
  zip::Compression Compression = zip::Compression::kZstd;
  bool Encrypt = false;
  std::string AgeRecipient;
  std::vector<std::string> ExtraRecipients;
  // A request ends the backup early (the source is stopped, the backup
  // fails); never requested by default.
  std::stop_token Stop{};
  // Told, before a MySQL dump starts, why it locks its tables.
  dump::MySQLLockingNotice OnTableLocks{};
  // Told when the free space where OutPath lies is below the source's size
  // estimate. The estimate (a query, or a walk of the folder) is only made
  // when this is set; one that cannot be made is skipped.
  std::function<void(const SpaceShortfall&)> OnLowSpace{};
  // When set, the plain stream is read once more on its way to the
  // compressor (table row counts, the folder's listing, its own digest) and,
  // at its end, this turns what was found into a sealed manifest. A zstd
  // backup carries the text in a skippable frame after its data; every
  // backup returns it in Result::Manifest. A failure leaves the backup
  // without a manifest (Result::ManifestError), never fails it.
  std::function<ostrel::Result<std::string>(const manifest::Content&)> SealManifest{};

  // Fails when Encrypt is set without AgeRecipient.
  ostrel::Result<void> validate() const;
  // AgeRecipient, then each non-empty extra recipient not already listed.
  std::vector<std::string> recipients() const;
};

struct FolderOptions {
  std::string Path;
  bool FollowSymlinks = false;
  std::vector<std::string> Exclusions;
  // Directories never archived: the agent's own data directory. Matched by
  // device and inode wherever they appear below Path (a Path inside one
  // fails the backup), and a followed link to a file inside one is skipped.
  std::vector<std::string> AgentDirs{};
};

struct Result {
  std::string Path;
  std::string SHA256;  // "sha256:" + 64 lower-case hex digits of the file
  std::int64_t SizeBytes = 0;
  std::int64_t FilesCount = 0;  // folder backups only
  std::chrono::nanoseconds Duration{0};
  // With Options::SealManifest: what the plain stream held, and its sealed
  // manifest (empty, with the reason in ManifestError, when sealing failed).
  manifest::Content Content;
  std::string Manifest;
  std::string ManifestError;
};

ostrel::Result<Result> RunPostgres(const std::vector<std::string>& excluded, const db::Config& conf,
                                   const Options& opts);
ostrel::Result<Result> RunMySQL(const std::vector<std::string>& excluded, const db::Config& conf,
                                const Options& opts);
ostrel::Result<Result> RunFolder(const FolderOptions& folder, const Options& opts);

// What a folder backup would read: the total size and number of regular
// files, with the archive's walk and exclusions. On a walk error the counts
// so far come back together with the error.
struct FolderEstimate {
  std::int64_t TotalBytes = 0;
  std::int64_t FilesCount = 0;
  ostrel::Result<void> Status;
};
FolderEstimate EstimateFolder(const std::string& path, bool followSymlinks,
                              const std::vector<std::string>& exclusions,
                              const std::vector<std::string>& agentDirs = {});

// Building blocks, exposed for tests and the pipeline benchmark.
namespace internal {

// The stream stage: source -> compressor -> [encryptor] -> file, hashed and
// counted beside the file. `abort` is called on failure before the stage
// waits for its compressor task, to make the source stop (kill a dump, close
// an archiver's pipe) so the task cannot stay blocked on it.
// `kind` tells the manifest's scanner what the plain stream is (unknown:
// found from its first bytes).
ostrel::Result<Result> runStream(Reader& source, const Options& opts, const std::function<void()>& abort = {},
                                 manifest::Kind kind = manifest::Kind::kUnknown);

// Writes the tar archive of `path` into `out` and closes the archive (not
// `out`); `files` counts the regular files whose content was archived.
// `agentDirs` as FolderOptions::AgentDirs. The walk holds directories open
// and reads every entry through its directory's descriptor; an entry that is
// replaced between its status and its opening (another file, a link) fails
// the backup with backup.err_changed, as a file changing size does.
ostrel::Result<void> writeTar(Writer& out, const std::string& path, bool followSymlinks,
                              const std::vector<std::string>& exclusions, std::atomic<std::int64_t>& files,
                              const std::vector<std::string>& agentDirs = {});

// Test seam: when set, the walk calls it with an entry's relative name after
// reading the entry's status and before opening it. Set it only while no
// backup runs.
extern std::function<void(const std::string& rel)> walkHookForTests;

// The exclusion test of one relative name ("a/b/c") against the patterns.
bool excluded(std::string_view rel, const std::vector<std::string>& patterns);

// Lexical path cleaning: repeated separators, "." and ".." elements and a
// trailing separator removed.
std::string CleanPath(std::string_view path);

}  // namespace internal
}  // namespace ostrel::backup
