// Pieces of the restore package that its tests and fuzz targets reach
// directly; not part of the package's interface.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "restore/restore.h"

namespace ostrel::restore::internal {

// One attempt of Download, and its first step: the download authorisation
// (a URL as given, or a token for the agent's own download address).
ostrel::Result<std::string> attemptDownload(std::stop_token stop, const config::AgentConfig& config,
                                            const PushAndWait& dashboard, std::int64_t backupID,
                                            std::uint64_t expected_size = 0);
struct DownloadAuth {
  std::string token;
  std::string url;
};
ostrel::Result<DownloadAuth> requestDownloadAuth(const PushAndWait& dashboard, std::int64_t backupID);

// root joined with an archive name and cleaned; it must be root itself or
// below it, else the unsafe-path error. An absolute name is taken relative
// to root.
ostrel::Result<std::string> safeJoin(const std::string& root, const std::string& name);

// Applies the header's time and owner, as the options ask, to `name` inside
// the directory `dirfd` (the directory itself when name is empty), never
// following a symbolic link. Failures are ignored.
void applyMetadata(int dirfd, const std::string& name, const tar::Header& header, const ExtractOptions& options);

}  // namespace ostrel::restore::internal
