/*
 * Finds stored backups, brings one to a local file and starts the restore on it. The dashboard
 * store passes its settings to the catalog and transfer functions, while the bucket store reads
 * object keys and holds what it finds against the local record. RestoreOptions turns a catalog
 * entry into the options Restore takes. Restore then fetches into a temporary file, adds that
 * file's path and digest to the options and runs the local stages.
 */
#include "storage/storage.h"

#include "config/config.h"
#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/scope.h"

namespace ostrel::storage {

DashboardStore::DashboardStore(std::string api_base_url, transfer::PushAndWait dashboard, retry::Policy retry,
                               std::chrono::milliseconds stall)
    : api_base_url_(std::move(api_base_url)),
      dashboard_(std::move(dashboard)),
      retry_(std::move(retry)),
      stall_(stall) {}

// The stop token is unnamed and unused, so a stop request does not cut this listing short, nor the
// lookup in Find that relies on it.
Result<std::vector<catalog::Entry>> DashboardStore::List(std::stop_token, const catalog::Filter& filter) const {
  return catalog::List(dashboard_, filter.Database, filter.SinceDays);
}

// Lists with an empty filter and scans for the number. The first match wins, and it can be moved
// out because the list is local.
Result<catalog::Entry> DashboardStore::Find(std::stop_token stop, std::int64_t backup_id) const {
  auto entries = List(std::move(stop), {});
  if (!entries) return Fail(entries.error());
  for (auto& e : *entries) {
    if (e.BackupID == backup_id) return std::move(e);
  }
  return Fail(i18n::T("restore.not_found_error", {{"BackupID", backup_id}}), catalog::kNotFound);
}

Result<std::string> DashboardStore::Fetch(std::stop_token stop, const catalog::Entry& entry,
                                          const std::string& path) const {
  // A zero or negative size becomes 0, which the download takes as unknown and so applies no size
  // limit.
  const std::uint64_t size = entry.SizeBytes > 0 ? static_cast<std::uint64_t>(entry.SizeBytes) : 0;
  return transfer::Download(std::move(stop), api_base_url_, dashboard_, entry.BackupID, path, size, retry_, stall_);
}

Result<void> DashboardStore::Upload(std::stop_token stop, std::int64_t backup_id, const std::string& path) const {
  return transfer::Upload(std::move(stop), api_base_url_, dashboard_, backup_id, path, retry_, stall_);
}

BucketStore::BucketStore(s3store::Client bucket, std::int64_t agent_id, catalog::Record record, log::Logger logger,
                         retry::Policy retry)
    : bucket_(std::move(bucket)),
      agent_id_(agent_id),
      record_(std::move(record)),
      logger_(std::move(logger)),
      retry_(std::move(retry)) {}

Result<std::vector<catalog::Entry>> BucketStore::List(std::stop_token stop, const catalog::Filter& filter) const {
  auto entries = catalog::ListFromStorage(std::move(stop), bucket_, agent_id_, filter.Database, filter.SinceDays);
  if (!entries) return entries;
  // Recorded checksums where the key agrees with the record; a listed entry
  // that disagrees stays without one, and Fetch refuses it.
  for (auto& e : *entries) (void)catalog::CheckAgainstRecord(record_, e);
  return entries;
}

Result<catalog::Entry> BucketStore::Find(std::stop_token stop, std::int64_t backup_id) const {
  auto found = catalog::FindInStorage(std::move(stop), bucket_, agent_id_, backup_id);
  if (!found) return Fail(found.error());
  // Keeping the object key in the entry lets a later Fetch go straight to the object without a
  // second lookup.
  found->second.Location = std::move(found->first);
  auto recorded = catalog::CheckAgainstRecord(record_, found->second);
  if (!recorded) return Fail(recorded.error());
  // No record for this backup is not an error here: it is logged and the entry is still returned.
  // A failed check has already returned above.
  if (!*recorded) logger_.Warn(i18n::T("catalog.log_unchecked"), {{"backup_id", backup_id}});
  return std::move(found->second);
}

Result<std::string> BucketStore::Fetch(std::stop_token stop, const catalog::Entry& entry,
                                       const std::string& path) const {
  // The entry the restore acts on must be what the record says, recorded
  // checksum included, for the restore to check the file against it.
  catalog::Entry held = entry;
  if (auto r = catalog::CheckAgainstRecord(record_, held, catalog::ChecksumRule::kRequired); !r) return Fail(r.error());
  std::string key = entry.Location;
  // This lookup stands outside the retry loop, so its failure ends the fetch at once.
  if (key.empty()) {
    auto found = Find(stop, entry.BackupID);
    if (!found) return Fail(found.error());
    key = std::move(found->Location);
  }
  std::string digest;
  // The digest is set only by an attempt that succeeded, so it describes the file that attempt
  // left at the path.
  auto done = retry::Do(retry_, stop, [&](int) -> Result<void> {
    auto got = bucket_.Download(stop, key, path);
    if (!got) return Fail(got.error());
    digest = std::move(*got);
    return {};
  });
  if (!done) return Fail(done.error());
  return digest;
}

restore::Options RestoreOptions(const catalog::Entry& entry, const std::string& output) {
  restore::Options o;
  o.Checksum = entry.Checksum;
  o.Compression = zip::ParseCompression(entry.Compression);
  o.Encrypted = entry.Encrypted;
  o.ExpectedSize = entry.SizeBytes > 0 ? static_cast<std::uint64_t>(entry.SizeBytes) : 0;
  if (entry.IsFolder) {
    o.Folder = true;
    o.OutputDir = output;
    // Restore later appends the agent's own directories to these folder options.
    o.Extract = restore::DefaultFolderExtract();
  } else {
    o.OutputPath = output;
  }
  return o;
}

// Options are taken by value because the source path, digest, stop token and protected directories
// are filled in here, whatever the caller put in the first three.
Result<restore::Result> Restore(std::stop_token stop, const Store& store, const config::AgentConfig& config,
                                const catalog::Entry& entry, restore::Options options,
                                const restore::Progress& progress) {
  if (progress) progress(5, i18n::T("restore.stage_download"));
  auto path = config.TempFilePath("ostrel-restore", entry.BackupID);
  if (!path) return Fail(path.error());
  // Set up before the fetch, so each later return removes the file, including the last one, where
  // the stages have finished before the guard runs.
  ScopeExit remove([&] { (void)fs::RemoveFile(*path); });
  auto fetched = store.Fetch(stop, entry, *path);
  if (!fetched) {
    // A full disk gets its own error. The partial file is deleted before that error is built, and
    // the guard's second removal ignores its result.
    if (fs::IsNoSpace(fetched.error())) {
      (void)fs::RemoveFile(*path);
      return Fail(restore::DiskFullError(*path, fetched.error()));
    }
    return Fail(i18n::T("restore.err_download", {{"Error", fetched.error()}}));
  }
  options.SourcePath = *path;
  options.SourceDigest = std::move(*fetched);
  options.Stop = stop;
  // Appended to the list, so directories the caller already protected stay protected.
  for (auto& dir : restore::AgentDirectories(config)) options.Extract.ProtectedDirs.push_back(std::move(dir));
  return restore::Run(restore::AgentIdentity(config), progress, options);
}

}  // namespace ostrel::storage
