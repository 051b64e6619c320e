#include "storage/storage.h"

#include "config/config.h"
#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/scope.h"

namespace ostrel::storage {

DashboardStore::DashboardStore(std::string api_base_url, transfer::PushAndWait dashboard, retry::Policy retry)
    : api_base_url_(std::move(api_base_url)), dashboard_(std::move(dashboard)), retry_(std::move(retry)) {}

Result<std::vector<catalog::Entry>> DashboardStore::List(std::stop_token, const catalog::Filter& filter) const {
  return catalog::List(dashboard_, filter.Database, filter.SinceDays);
}

Result<catalog::Entry> DashboardStore::Find(std::stop_token stop, std::int64_t backup_id) const {
  auto entries = List(std::move(stop), {});
  if (!entries) return Fail(entries.error());
  for (auto& e : *entries) {
    if (e.BackupID == backup_id) return std::move(e);
  }
  return Fail(i18n::T("catalog.err_not_found", {{"BackupID", backup_id}}), catalog::kNotFound);
}

Result<void> DashboardStore::Fetch(std::stop_token stop, const catalog::Entry& entry, const std::string& path) const {
  const std::uint64_t size = entry.SizeBytes > 0 ? static_cast<std::uint64_t>(entry.SizeBytes) : 0;
  return transfer::Download(std::move(stop), api_base_url_, dashboard_, entry.BackupID, path, size, retry_);
}

Result<void> DashboardStore::Upload(std::stop_token stop, std::int64_t backup_id, const std::string& path) const {
  return transfer::Upload(std::move(stop), api_base_url_, dashboard_, backup_id, path, retry_);
}

BucketStore::BucketStore(s3store::Client bucket, std::int64_t agent_id, retry::Policy retry)
    : bucket_(std::move(bucket)), agent_id_(agent_id), retry_(std::move(retry)) {}

Result<std::vector<catalog::Entry>> BucketStore::List(std::stop_token stop, const catalog::Filter& filter) const {
  return catalog::ListFromStorage(std::move(stop), bucket_, agent_id_, filter.Database, filter.SinceDays);
}

Result<catalog::Entry> BucketStore::Find(std::stop_token stop, std::int64_t backup_id) const {
  auto found = catalog::FindInStorage(std::move(stop), bucket_, agent_id_, backup_id);
  if (!found) return Fail(found.error());
  found->second.Location = std::move(found->first);
  return std::move(found->second);
}

Result<void> BucketStore::Fetch(std::stop_token stop, const catalog::Entry& entry, const std::string& path) const {
  std::string key = entry.Location;
  if (key.empty()) {
    auto found = Find(stop, entry.BackupID);
    if (!found) return Fail(found.error());
    key = std::move(found->Location);
  }
  return retry::Do(retry_, stop, [&](int) { return bucket_.Download(stop, key, path); });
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
    o.Extract = restore::DefaultFolderExtract();
  } else {
    o.OutputPath = output;
  }
  return o;
}

Result<restore::Result> Restore(std::stop_token stop, const Store& store, const config::AgentConfig& config,
                                const catalog::Entry& entry, restore::Options options,
                                const restore::Progress& progress) {
  if (progress) progress(5, i18n::T("restore.stage_download"));
  auto path = config.TempFilePath("ostrel-restore", entry.BackupID);
  if (!path) return Fail(path.error());
  ScopeExit remove([&] { (void)fs::RemoveFile(*path); });
  if (auto fetched = store.Fetch(stop, entry, *path); !fetched) {
    if (fs::IsNoSpace(fetched.error())) {
      (void)fs::RemoveFile(*path);
      return Fail(restore::DiskFullError(*path, fetched.error()));
    }
    return Fail(i18n::T("restore.err_download", {{"Error", fetched.error()}}));
  }
  options.SourcePath = *path;
  options.Stop = stop;
  for (auto& dir : restore::AgentDirectories(config)) options.Extract.ProtectedDirs.push_back(std::move(dir));
  return restore::Run(restore::AgentIdentity(config), progress, options);
}

}  // namespace ostrel::storage
