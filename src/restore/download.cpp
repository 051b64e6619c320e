// Fetching a backup file through the dashboard into a temporary file, then
// the local stages.
#include <unistd.h>

#include "config/config.h"
#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/scope.h"
#include "restore/restore.h"
#include "transfer/transfer.h"

namespace ostrel::restore {

// On success the caller owns the file at the returned path and must remove it, as Execute does
// after the restore.
ostrel::Result<std::string> Download(std::stop_token stop, const config::AgentConfig& config,
                                     const PushAndWait& dashboard, std::int64_t backupID,
                                     const retry::Sleeper& sleep, std::uint64_t expected_size) {
  auto path = config.TempFilePath("ostrel-restore", backupID);
  if (!path) return Fail(path.error());
  transfer::RetryPolicy policy;
  policy.sleep = sleep;
  policy.stop = stop;
  auto fetched = transfer::Download(config.APIBaseURL, dashboard, backupID, *path, expected_size, policy);
  if (!fetched) return Fail(fetched.error());
  return *path;
}

// Takes options by value, so the changes below stay out of the caller's copy. SourcePath and Stop
// are overwritten, while the protected directories are added to those already given.
ostrel::Result<Result> Execute(std::stop_token stop, const config::AgentConfig& config, const PushAndWait& dashboard,
                               const Progress& progress, std::int64_t backupID, Options options,
                               const retry::Sleeper& sleep) {
  if (progress) progress(5, i18n::T("restore.stage_download"));
  auto path = Download(stop, config, dashboard, backupID, sleep, options.ExpectedSize);
  if (!path) return Fail(i18n::T("restore.err_download", {{"Error", path.error()}}));
  options.SourcePath = *path;
  options.Stop = stop;
  for (auto& dir : AgentDirectories(config)) options.Extract.ProtectedDirs.push_back(std::move(dir));
  // The result is held until the file is gone; a failed removal is ignored and does not replace
  // the outcome of the restore.
  auto res = Run(AgentIdentity(config), progress, options);
  (void)fs::RemoveFile(*path);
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
  // Covers every return from here on, a failed download included. It refers to path, so it must be
  // declared after it.
  ScopeExit remove([&] { (void)fs::RemoveFile(*path); });
  // The same attempts and waits as a download through the dashboard.
  const transfer::RetryPolicy policy;
  // Each attempt is given the same target path. A sleeper passed by the caller replaces the one
  // tied to the stop token.
  auto fetched = retry::Do(
      policy.attempts, policy.first_wait, [&](int) { return download(stop, found->first, *path); }, nullptr,
      sleep ? sleep : retry::UntilStopped(stop));
  if (!fetched) return Fail(i18n::T("restore.err_download", {{"Error", fetched.error()}}));

  // Built afresh: encryption, compression and folder mode come from the entry that find returned,
  // not from the caller.
  Options o;
  o.SourcePath = *path;
  o.Stop = stop;
  o.Encrypted = found->second.Encrypted;
  o.Compression = zip::ParseCompression(found->second.Compression);
  // The same outputPath is a directory for a folder backup and a file path otherwise.
  if (found->second.Folder) {
    o.Folder = true;
    o.OutputDir = outputPath;
    o.Extract = DefaultFolderExtract();
  } else {
    o.OutputPath = outputPath;
  }
  // Must follow the folder branch, whose assignment to o.Extract would wipe the protected
  // directories.
  o.Extract.ProtectedDirs = AgentDirectories(config);
  // Run finishes before the scope guard removes the file it reads.
  return Run(AgentIdentity(config), progress, o);
}

}  // namespace ostrel::restore
